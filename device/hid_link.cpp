#include "hid_link.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

bool put_port(char const* text, std::size_t length, char* port, std::size_t size) noexcept
{
    if (length == 0 || length >= size) {
        return false;
    }
    std::memcpy(port, text, length);
    port[length] = '\0';
    return true;
}

#ifndef _WIN32
// "1-1.2" in "1-1.2:1.0": a bus, a dash, and ports joined by dots, before
// the colon of the configuration and interface. Its length, or 0.
std::size_t port_prefix(char const* text) noexcept
{
    char const* const colon = std::strchr(text, ':');
    if (colon == nullptr || colon == text) {
        return 0;
    }
    bool dash = false;
    for (char const* p = text; p < colon; ++p) {
        if (*p == '-' && !dash && p != text) {
            dash = true;
        } else if (!(*p >= '0' && *p <= '9') && !(*p == '.' && dash)) {
            return 0;
        }
    }
    return dash ? static_cast<std::size_t>(colon - text) : 0;
}
#endif

} // namespace

bool tally_device_port(char const* path, char* port, std::size_t size) noexcept
{
    if (size == 0) {
        return false;
    }
    port[0] = '\0';
    if (path == nullptr) {
        return false;
    }
#ifdef _WIN32
    return put_port(path, std::strlen(path), port, size);
#else
    constexpr char hidraw[] = "/dev/hidraw";
    if (std::strncmp(path, hidraw, sizeof hidraw - 1) != 0) {
        return put_port(path, port_prefix(path), port, size);
    }
    // /sys/class/hidraw/hidrawN/device is the HID device, whose parent is
    // the USB interface, "1-1.2:1.0".
    char link[64];
    int const made = std::snprintf(link, sizeof link, "/sys/class/hidraw/%s/device", path + 5);
    if (made <= 0 || static_cast<std::size_t>(made) >= sizeof link || std::strchr(path + 5, '/') != nullptr) {
        return false;
    }
    char* const real = realpath(link, nullptr);
    if (real == nullptr) {
        return false;
    }
    bool found = false;
    if (char* const hid = std::strrchr(real, '/'); hid != nullptr && hid != real) {
        *hid = '\0';
        char const* const interface = std::strrchr(real, '/');
        if (interface != nullptr) {
            found = put_port(interface + 1, port_prefix(interface + 1), port, size);
        }
    }
    std::free(real);
    return found;
#endif
}
