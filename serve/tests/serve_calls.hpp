#pragma once
// The hidapi calls that tally-serve's tests expect of the recording
// stand-in, shared by the pipe, live and Windows tests: the writes of the
// three states they send, as the stand-in logs them, and the calls that
// open and close the device.

#include <string>
#include <vector>

inline std::string const a_write = "hid_write handle 12 00 01 02 03 04 05 06 07 08 2c ff 00";
inline std::string const b_write = "hid_write handle 12 00 00 00 00 00 00 00 00 00 ff 00 01";
inline std::string const c_write = "hid_write handle 12 00 09 09 09 09 09 09 09 09 09 09 09";

// The device is chosen from the listing, which is freed before its path is
// opened.
inline std::vector<std::string> const opens{"hid_init", "hid_enumerate 16d0 080e", "hid_free_enumeration list",
                                            "hid_open_path /dev/recorded-hidraw0"};
// The same open failing: hidapi given back.
inline std::vector<std::string> const no_open{"hid_init", "hid_enumerate 16d0 080e", "hid_free_enumeration list",
                                              "hid_open_path /dev/recorded-hidraw0", "hid_exit"};
inline std::vector<std::string> const closes{"hid_close handle", "hid_exit"};

// The groups' calls one after another, as one run makes them.
inline std::vector<std::string> joined(std::vector<std::vector<std::string>> const& groups)
{
    std::vector<std::string> all;
    for (auto const& group : groups) {
        all.insert(all.end(), group.begin(), group.end());
    }
    return all;
}
