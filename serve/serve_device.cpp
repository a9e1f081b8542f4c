#include "serve_device.hpp"

#include "hid_link.hpp"
#include "printable.hpp"

#include <cstring>

namespace {

// hidapi paths are short on Linux; a Windows one names the device's
// instance and its interface class.
constexpr std::size_t most_path = 1024;

// The device's serial number as tally-check shows it on this terminal or
// on one without UTF-8: text is either of them. A device with an empty one
// has none.
bool serial_is(hid_device_info const& device, char const* text) noexcept
{
    if (device.serial_number == nullptr || device.serial_number[0] == L'\0') {
        return false;
    }
    static char shown[tally_name_size];
    for (bool const utf8 : {true, false}) {
        printable_from_wide(device.serial_number, shown, sizeof shown, {.utf8 = utf8, .columns = 0});
        if (std::strcmp(shown, text) == 0) {
            return true;
        }
    }
    return false;
}

bool port_is(hid_device_info const& device, char const* text) noexcept
{
    static char port[tally_name_size];
    return tally_device_port(device.path, port, sizeof port) && std::strcmp(port, text) == 0;
}

bool named(tally_choice const& choice, hid_device_info const& device) noexcept
{
    switch (choice.by) {
    case tally_known_by::first:
        return true;
    case tally_known_by::serial:
        return serial_is(device, choice.name);
    case tally_known_by::port:
        return port_is(device, choice.name);
    }
    return false;
}

// How the device will be known from now on: by its serial number where it
// has one, else by its port, else (a path that tells none) by the path.
void name_device(hid_device_info const& device, tally_choice& held) noexcept
{
    if (device.serial_number != nullptr && device.serial_number[0] != L'\0') {
        held.by = tally_known_by::serial;
        printable_from_wide(device.serial_number, held.name, sizeof held.name, {.utf8 = true, .columns = 0});
        return;
    }
    held.by = tally_known_by::port;
    if (!tally_device_port(device.path, held.name, sizeof held.name)) {
        printable_from_utf8(device.path, held.name, sizeof held.name, {.utf8 = true, .columns = 0});
    }
}

} // namespace

hid_device* open_chosen_device(tally_choice& choice) noexcept
{
    if (hid_init() != 0) {
        return nullptr;
    }
    static char path[most_path];
    static tally_choice held;
    bool found = false;
    hid_device_info* const listed = hid_enumerate(tally_vendor_id, tally_product_id);
    for (hid_device_info const* device = listed; device != nullptr; device = device->next) {
        if (named(choice, *device)) {
            found = device->path != nullptr && std::strlen(device->path) < sizeof path;
            if (found) {
                std::memcpy(path, device->path, std::strlen(device->path) + 1);
                held = choice;
                if (choice.by == tally_known_by::first) {
                    name_device(*device, held);
                }
            }
            break;
        }
    }
    if (listed != nullptr) {
        hid_free_enumeration(listed);
    }
    hid_device* const device = found ? hid_open_path(path) : nullptr;
    if (device == nullptr) {
        // Keep the nesting strict: hidapi's state was taken, so give it back.
        hid_exit();
        return nullptr;
    }
    choice = held;
    return device;
}

bool chosen_device_listed(tally_choice const& choice) noexcept
{
    hid_device_info* const listed = hid_enumerate(tally_vendor_id, tally_product_id);
    bool found = false;
    for (hid_device_info const* device = listed; device != nullptr && !found; device = device->next) {
        found = named(choice, *device);
    }
    if (listed != nullptr) {
        hid_free_enumeration(listed);
    }
    return found;
}
