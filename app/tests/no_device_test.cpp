// Eleven values and no tally device: status 1 and nothing printed. Exits 77
// (skipped) when a tally device really is attached, since the run would then
// rightly succeed.
//
// Under Wine this proves less than it seems: Wine's cfgmgr32.dll lacks
// CM_Get_Device_Interface_PropertyW (8.0) or does not implement it (10.0),
// so the status 1 may come from hidapi's hid_init rather than hid_open. The
// Windows build's device path, no device included, is proven by the
// end-to-end cases under Wine in a guest (tests/vm/wine-e2e).

#include "hid_link.hpp"
#include "process.hpp"

#include <cstdio>

namespace {

bool tally_device_attached()
{
    if (hid_init() != 0) {
        return false;
    }
    hid_device_info* const found = hid_enumerate(tally_vendor_id, tally_product_id);
    bool const attached = found != nullptr;
    hid_free_enumeration(found);
    hid_exit();
    return attached;
}

} // namespace

int main()
{
    if (tally_device_attached()) {
        std::puts("a tally device is attached: skipped");
        return 77;
    }
    process_result const result =
        run_process(TALLY_SEND, {"1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"});
    if (result.status != 1 || !result.out.empty() || !result.err.empty()) {
        std::printf("expected status 1 and no output; got status %d, stdout \"%s\", stderr \"%s\"\n",
                    result.status, result.out.c_str(), result.err.c_str());
        return 1;
    }
    std::puts("no device: status 1, nothing printed");
    return 0;
}
