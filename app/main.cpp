// tally-send: sends one tally report to the first attached tally device.
//
// Exit status 0 means the device was opened and hidapi took the whole report;
// 1 means a wrong argument count, no usable hidapi, no tally device, or a
// failed write. The usage line is the only text this program ever writes.

#include "hid_link.hpp"
#include "tally_report.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

constexpr int expected_argc = 1 + static_cast<int>(tally_value_count);

// The run fails with status 1 whether or not the line could be written, so
// the results of writing it have nothing to change.
void print_usage() noexcept
{
    (void)std::fputs("I need 11 args, 8 tallys, talent, 2 GPIs\n", stdout);
    (void)std::fflush(stdout);
}

std::span<char const* const, tally_value_count> value_texts(char** argv) noexcept
{
    return std::span<char const* const, tally_value_count>{argv + 1, tally_value_count};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != expected_argc) {
        print_usage();
        return EXIT_FAILURE;
    }
    hid_device* const device = open_tally_device();
    if (device == nullptr) {
        return EXIT_FAILURE;
    }
    tally_report const report = make_tally_report(value_texts(argv));
    bool const written = write_tally_report(device, report);
    close_tally_device(device);
    return written ? EXIT_SUCCESS : EXIT_FAILURE;
}
