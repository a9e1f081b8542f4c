#include "hid_link.hpp"

hid_device* open_tally_device() noexcept
{
    if (hid_init() != 0) {
        return nullptr;
    }
    hid_device* const device = hid_open(tally_vendor_id, tally_product_id, nullptr);
    if (device == nullptr) {
        // Keep the nesting strict: hidapi's state was taken, so give it back.
        hid_exit();
    }
    return device;
}

bool write_tally_report(hid_device* device, tally_report const& report) noexcept
{
    // -1 is hidapi's error value. A short count means the device did not get
    // the whole report; a longer one is a back end padding to the report
    // length, and the report went out whole.
    int const written = hid_write(device, report.data(), report.size());
    return written >= static_cast<int>(report.size());
}

void close_tally_device(hid_device* device) noexcept
{
    hid_close(device);
    hid_exit();
}
