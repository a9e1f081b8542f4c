#pragma once

#include <hidapi.h>

#include <cstddef>
#include <cstdint>

// Which tally device tally-serve holds, and how it knows that one again.
// A device is known by its serial number where it has one, as tally-check
// shows it (escapes and all, in either of its forms), and otherwise by the
// USB port it is attached at (tally_device_port): a hidraw node's name
// changes when the device is plugged in again, its port does not. Two
// instances, each choosing its device so, drive two controllers; one that
// chose none holds the first it opened and adopts no other after an
// unplug.

// Room for a name: a USB serial number of 126 UTF-16 units, each escaped
// in the longest form, or a Windows device path.
inline constexpr std::size_t tally_name_size = 1400;

enum class tally_known_by : std::uint8_t { first, serial, port };

struct tally_choice {
    tally_known_by by = tally_known_by::first; // first: none chosen yet
    char name[tally_name_size]{};              // the serial number or the port
};

// hid_init, then the first listed tally device that choice names (the
// first listed, for first), opened by its path; the listing is freed
// before the open, so that each resource nests in the one before. On
// success choice names the device opened, and the handle goes to
// close_tally_device; null when none opens, with hidapi's state given back.
hid_device* open_chosen_device(tally_choice& choice) noexcept;

// Whether the device that choice names is listed now. hidapi is started.
bool chosen_device_listed(tally_choice const& choice) noexcept;
