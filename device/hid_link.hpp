#pragma once

#include "tally_report.hpp"

#include <hidapi.h>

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
