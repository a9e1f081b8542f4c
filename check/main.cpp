// tally-check: tells whether tally-send can reach its device from this
// login, and if not, why and what to do. It lists the attached tally
// devices in hidapi's order, marks the one tally-send opens (the first),
// and opens each one as this user, writing nothing to any of them.
//
// Exit status 0: the device tally-send opens opens for this user. 1: there
// is no tally device, hidapi cannot start, or the first device does not
// open. 2: a usage error.

#include "check_link.hpp"
#include "hid_link.hpp"
#include "printable.hpp"
#ifdef __linux__
#include "linux_access.hpp"
#endif

#include <array>
#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

void print_help() noexcept
{
    (void)std::printf(
        "usage: tally-check\n"
        "Lists the attached tally devices (USB %04X:%04X), marks the one that tally-send\n"
        "opens, and opens each one as you, sending nothing. For one that does not open it\n"
        "says why, as far as it can tell, and what to do.\n"
        "Exit status: 0 when tally-send's device opens for you, 1 when it does not or\n"
        "there is none, 2 for a usage error.\n",
        tally_vendor_id, tally_product_id);
}

// A device's string, printable and within its columns, or what stands for it
// where hidapi gives none.
void print_string(char const* before, wchar_t const* text, char const* none, bool utf8,
                  std::size_t columns = device_string_columns) noexcept
{
    static std::array<char, 1400> shown{};
    printable_from_wide(text, shown.data(), shown.size(), {.utf8 = utf8, .columns = columns});
    if (shown[0] == '\0') {
        (void)std::printf("%s%s", before, none);
    } else {
        (void)std::printf("%s\"%s\"", before, shown.data());
    }
}

void print_device(hid_device_info const& device, bool first, bool utf8) noexcept
{
    std::array<char, 512> path{};
    printable_from_utf8(device.path, path.data(), path.size(), {.utf8 = utf8, .columns = 0});
    (void)std::printf("  %s ", device.path == nullptr ? "(no path)" : path.data());
    print_string(" ", device.product_string, "(no product string)", utf8);
    print_string(" by ", device.manufacturer_string, "(no manufacturer string)", utf8);
    // Whole, as tally-serve's --serial takes it; and the port, which
    // --port takes, where the path is not already that.
    print_string(", serial ", device.serial_number, "(none given)", utf8, 0);
    std::array<char, 1400> port{};
    if (device.path != nullptr && tally_device_port(device.path, port.data(), port.size()) &&
        std::strcmp(port.data(), device.path) != 0) {
        std::array<char, 1400> shown{};
        printable_from_utf8(port.data(), shown.data(), shown.size(), {.utf8 = utf8, .columns = 0});
        (void)std::printf(", port %s", shown.data());
    }
    (void)std::printf(", interface %d%s\n", device.interface_number,
                      first ? "   <- tally-send opens this one" : "");
}

// Tries one device; true when it opens.
bool check_device(hid_device_info const& device, bool utf8) noexcept
{
    if (device.path == nullptr) {
        // hidapi promises no path, and without one there is nothing to open.
        (void)std::printf("    cannot open: hidapi gives no path to open it by\n");
        return false;
    }
    std::array<char, 512> error{};
    if (try_open_tally_device(device.path, error.data(), error.size(), {.utf8 = utf8, .columns = 0})) {
        (void)std::printf("    opens for you\n");
        return true;
    }
    if (error[0] != '\0') {
        (void)std::printf("    cannot open: %s\n", error.data());
    } else {
        (void)std::printf("    cannot open (hidapi gives no reason)\n");
    }
#ifdef __linux__
    explain_access(device.path, error[0] != '\0', {.utf8 = utf8, .columns = 0});
#endif
    return false;
}

// The listing and the open tests; returns the exit status.
int check_devices(hid_device_info const* devices, bool utf8) noexcept
{
    int count = 0;
    for (hid_device_info const* device = devices; device != nullptr; device = device->next) {
        ++count;
    }
    if (count == 0) {
        (void)std::printf("no tally device (%04X:%04X) found\n", tally_vendor_id, tally_product_id);
#ifdef __linux__
        explain_absence();
#endif
        return 1;
    }
    (void)std::printf("%d tally device%s (%04X:%04X):\n", count, count == 1 ? "" : "s",
                      tally_vendor_id, tally_product_id);
    bool first_opens = false;
    for (hid_device_info const* device = devices; device != nullptr; device = device->next) {
        print_device(*device, device == devices, utf8);
        bool const opens = check_device(*device, utf8);
        first_opens = first_opens || (device == devices && opens);
    }
    (void)std::printf(first_opens ? "tally-send can reach its device from this login\n"
                                  : "tally-send cannot reach its device from this login\n");
    return first_opens ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help();
        return 0;
    }
    if (argc != 1) {
        (void)std::fputs("usage: tally-check (or tally-check --help)\n", stderr);
        return 2;
    }
    // Before hidapi starts: its hidraw back end converts the devices' strings
    // in the locale this sets.
    bool const utf8 = terminal_takes_utf8();
#ifdef __linux__
    // The kernel hands hidraw's strings over as UTF-8, which the back end
    // turns into wide ones by the locale: in one that is not UTF-8 (C, as
    // cron, services and ssh often have), every string beyond ASCII would
    // come out empty. The terminal's form is settled above; the strings are
    // read as UTF-8, and shown for the terminal. Where C.UTF-8 is missing,
    // the locale stays as it is.
    if (!utf8) {
        (void)std::setlocale(LC_CTYPE, "C.UTF-8");
    }
#endif
    if (!start_hidapi()) {
        (void)std::printf("hidapi could not start, so no device can be reached\n");
        return 1;
    }
    hid_device_info* const devices = list_tally_devices();
    int const status = check_devices(devices, utf8);
    free_tally_devices(devices);
    stop_hidapi();
    return status;
}
