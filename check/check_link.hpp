#pragma once

#include "printable.hpp"

#include <hidapi.h>

#include <cstddef>

// tally-check's own hidapi calls: it lists the tally devices and opens each
// one as this user, then closes it again at once. Nothing is ever written to
// a device. Resources nest as tally-send's do: start_hidapi to stop_hidapi,
// and inside it list_tally_devices to free_tally_devices.

// hid_init; true when it returned 0.
bool start_hidapi() noexcept;
void stop_hidapi() noexcept;

// Every attached device with the tally device's vendor and product IDs, in
// hidapi's order: the first is the one hid_open, and so tally-send, opens.
// Null when there is none. A non-null list goes to free_tally_devices.
hid_device_info* list_tally_devices() noexcept;
void free_tally_devices(hid_device_info* devices) noexcept;

// Opens the device at path and closes it at once. On failure, error holds
// hidapi's own text for it, made printable (it can carry the path), or is
// empty where hidapi gives none worth showing (the libusb back end answers
// every call with the same placeholder).
bool try_open_tally_device(char const* path, char* error, std::size_t size, printable_form form) noexcept;
