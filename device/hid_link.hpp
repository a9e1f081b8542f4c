#pragma once

#include "tally_report.hpp"

#include <hidapi.h>

#include <cstddef>
#include <cstdint>

// The tally device, fixed in the code: nothing of its identity can be set
// from outside.
inline constexpr std::uint16_t tally_vendor_id = 0x16D0;
inline constexpr std::uint16_t tally_product_id = 0x080E;

// Initialises hidapi and opens the first attached tally device. Returns null
// on failure, with hidapi's state already given back: the caller then has
// nothing to release. A non-null handle must go to close_tally_device.
hid_device* open_tally_device() noexcept;

// Hands the whole report, report ID first, to hidapi in one write. True only
// when hidapi took all of it; nothing is retried or read back.
bool write_tally_report(hid_device* device, tally_report const& report) noexcept;

// Closes the handle, then shuts hidapi down.
void close_tally_device(hid_device* device) noexcept;

// The USB port a tally device is attached at, from its hidapi path, into
// port: what stays the same when a device is unplugged and plugged back
// into the same port, where a hidraw node's name does not. On Linux the
// bus and the ports from the root hub on, as the kernel names the USB
// device ("1-1.2"): read from sysfs for a hidraw node, from the path itself
// on the libusb back end, whose paths begin with it. On Windows the path
// itself, which Windows makes from the port for a device without a serial
// number. False, port empty, where the path tells no port.
bool tally_device_port(char const* path, char* port, std::size_t size) noexcept;
