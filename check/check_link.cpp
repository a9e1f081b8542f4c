/*
 * Wraps the hidapi calls tally-check makes, and turns the reason for a failed open into printable
 * text, or into an empty one when it would tell the user nothing.
 */
#include "check_link.hpp"

#include "hid_link.hpp"
#include "printable.hpp"

#include <cstring>

bool start_hidapi() noexcept { return hid_init() == 0; }

void stop_hidapi() noexcept { hid_exit(); }

hid_device_info* list_tally_devices() noexcept
{
    return hid_enumerate(tally_vendor_id, tally_product_id);
}

void free_tally_devices(hid_device_info* devices) noexcept
{
    if (devices != nullptr) {
        hid_free_enumeration(devices);
    }
}

namespace {

// Texts that say nothing about why an open failed.
bool says_something(char const* text)
{
    return text[0] != '\0' && std::strcmp(text, "Success") != 0 &&
           std::strcmp(text, "hid_error is not implemented yet") != 0;
}

} // namespace

bool try_open_tally_device(char const* path, char* error, std::size_t size, printable_form form) noexcept
{
    error[0] = '\0';
    hid_device* const device = hid_open_path(path);
    if (device != nullptr) {
        hid_close(device);
        return true;
    }
    // With no handle to ask, the reason for a failed open is kept under a null device; it is read
    // before another hidapi call can replace it.
    printable_from_wide(hid_error(nullptr), error, size, form);
    if (!says_something(error)) {
        error[0] = '\0';
    }
    return false;
}
