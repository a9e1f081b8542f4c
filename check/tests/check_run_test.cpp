// tally-check's real main, linked against the recording stand-in for hidapi:
// which calls a run makes, in what order, how it ends, and what it tells.

#include "process.hpp"
#include "recording_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct check_case {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> calls;
    int status;
    std::vector<std::string> out_has; // lines or parts of lines, each once
    std::vector<std::string> out_lacks;
    bool usage_on_stderr = false;
};

std::string const start = "hid_init";
std::string const list = "hid_enumerate 16d0 080e";
std::string const open0 = "hid_open_path /dev/recorded-hidraw0";
std::string const open1 = "hid_open_path /dev/recorded-hidraw1";
std::string const close = "hid_close handle";
std::string const close1 = "hid_close handle1"; // the second device's handle
std::string const error = "hid_error null";
std::string const release = "hid_free_enumeration list";
std::string const stop = "hid_exit";
std::string const marked = "   <- tally-send opens this one";
std::string const first_line =
    "  /dev/recorded-hidraw0  \"Recorded Tally\" by \"Recorded Maker\", serial \"R\xc3\xa9" "c0\", interface 0" +
    marked;
std::string const second_line =
    "  /dev/recorded-hidraw1  \"Recorded Tally\" by \"Recorded Maker\", serial \"R\xc3\xa9" "c0\", interface 1";

// On Windows a device's port is its path, and is not shown twice.
#ifdef _WIN32
std::string const libusb_port;
#else
std::string const libusb_port = ", port 1-1.2";
#endif

std::vector<check_case> const check_cases{
    {"OneDeviceOpens", {}, {}, {start, list, open0, close, release, stop}, 0,
     {"1 tally device (16D0:080E):", first_line, "    opens for you",
      "tally-send can reach its device from this login"}, {"cannot"}},
    {"TwoDevicesBothListedFirstMarked", {}, {"RECORDING_HIDAPI_DEVICES=2"},
     {start, list, open0, close, open1, close1, release, stop}, 0,
     {"2 tally devices (16D0:080E):", first_line, second_line, marked}, {}},
    {"FirstDoesNotOpen", {}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_OPEN_PATH=first",
                              "RECORDING_HIDAPI_ERROR=Failed to open: Permission denied"},
     {start, list, open0, error, open1, close1, release, stop}, 1,
     {"    cannot open: Failed to open: Permission denied", "    opens for you",
      "tally-send cannot reach its device from this login"}, {}},
    {"OnlyTheSecondDoesNotOpen", {}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_OPEN_PATH=second"},
     {start, list, open0, close, open1, error, release, stop}, 0,
     {"tally-send can reach its device from this login"}, {}},
    {"PlaceholderErrorIsNotShown", {}, {"RECORDING_HIDAPI_OPEN_PATH=all",
                                        "RECORDING_HIDAPI_ERROR=hid_error is not implemented yet"},
     {start, list, open0, error, release, stop}, 1, {"    cannot open (hidapi gives no reason)"},
     {"not implemented"}},
    {"MissingStringsAreNamed", {}, {"RECORDING_HIDAPI_STRINGS=none"},
     {start, list, open0, close, release, stop}, 0,
     {"  /dev/recorded-hidraw0  (no product string) by (no manufacturer string), serial (none given), "
      "interface 0" + marked}, {"\"\""}},
    // Whatever a device claims to be, no control character reaches the
    // terminal: each shows as an escape, as does a value that is no
    // character, and none breaks the line.
    {"DeviceStringsEscaped", {}, {"RECORDING_HIDAPI_STRINGS=controls"},
     {start, list, open0, close, release, stop}, 0,
     {"  /dev/recorded-hidraw0  \"Tally\\x1b[2J\\x07\\x9b31m\\x0d\\x0atally-send can reach\" by "
      "\"\\x1b]0;owned\\x07Maker\", serial \"R\\x{d800}\\x7f\", interface 0" + marked,
      "tally-send can reach its device from this login"},
     {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\xed\xa0\x80"}},
    {"ErrorTextEscaped", {}, {"RECORDING_HIDAPI_OPEN_PATH=all",
                              "RECORDING_HIDAPI_ERROR=Failed to open '/dev/x\x1b]0;owned\x07': Permission denied"},
     {start, list, open0, error, release, stop}, 1,
     {"    cannot open: Failed to open '/dev/x\\x1b]0;owned\\x07': Permission denied"}, {"\x1b", "\x07"}},
#ifdef __linux__
    // Where hidapi gives no reason, tally-check opens the node itself.
    {"NoReasonTheSystemSays", {}, {"RECORDING_HIDAPI_OPEN_PATH=all",
                                   "RECORDING_HIDAPI_ERROR=hid_error is not implemented yet"},
     {start, list, open0, error, release, stop}, 1,
     {"    cannot open (hidapi gives no reason)",
      "    cannot open /dev/recorded-hidraw0: No such file or directory", "    /dev/recorded-hidraw0 is gone"},
     {}},
    {"NoReasonTheNodeOpens", {}, {"RECORDING_HIDAPI_PATH=/dev/null", "RECORDING_HIDAPI_OPEN_PATH=all",
                                  "RECORDING_HIDAPI_ERROR=hid_error is not implemented yet"},
     {start, list, "hid_open_path /dev/null", error, release, stop}, 1,
     {"    cannot open (hidapi gives no reason)",
      "    /dev/null opens for reading and writing, so access is not what stops it",
      "    fix: access is not what stops it: replug the device, and check that no other program holds it, such "
      "as a running tally-serve",
      "tally-send cannot reach its device from this login"},
     {"cannot open /dev/null"}},
    // Where hidapi gives its reason, tally-check opens the node all the
    // same, and names no error twice.
    {"HidapiGaveAReasonTheNodeOpens", {}, {"RECORDING_HIDAPI_PATH=/dev/null", "RECORDING_HIDAPI_OPEN_PATH=all",
                                           "RECORDING_HIDAPI_ERROR=Permission denied"},
     {start, list, "hid_open_path /dev/null", error, release, stop}, 1,
     {"    cannot open: Permission denied", "    /dev/null opens for reading and writing, so access is not what stops it"},
     {"cannot open /dev/null"}},
    // The node comes from hidapi's path, and is shown as the path is.
    {"NodeEscaped", {}, {"RECORDING_HIDAPI_PATH=/dev/x\x1b]0;owned\x07", "RECORDING_HIDAPI_OPEN_PATH=all",
                         "RECORDING_HIDAPI_ERROR=hid_error is not implemented yet"},
     {start, list, "hid_open_path /dev/x\x1b]0;owned\x07", error, release, stop}, 1,
     {"    cannot open /dev/x\\x1b]0;owned\\x07: No such file or directory", "    /dev/x\\x1b]0;owned\\x07 is gone"},
     {"\x1b", "\x07"}},
#endif
#ifndef _WIN32
    // A terminal that takes no UTF-8 reads UTF-8's bytes as C1 controls.
    {"NotUtf8LocaleEscapesAbove7f", {}, {"LC_ALL=C"}, {start, list, open0, close, release, stop}, 0,
     {"  /dev/recorded-hidraw0  \"Recorded Tally\" by \"Recorded Maker\", serial \"R\\x{e9}c0\", interface 0" + marked},
     {"\xc3"}},
    // hidapi's hidraw back end reads the kernel's UTF-8 strings by the
    // locale, in which C makes any beyond ASCII empty: they are read as
    // UTF-8 whatever the terminal takes, and shown for the terminal.
    {"NotUtf8LocaleStringsStillRead", {}, {"LC_ALL=C", "RECORDING_HIDAPI_STRINGS=converted"},
     {start, list, open0, close, release, stop}, 0,
     {"  /dev/recorded-hidraw0  \"Recorded Tally\" by \"Recorded Maker\", serial \"R\\x{e9}c0\", interface 0" + marked},
     {"\xc3", "(none given)"}},
#endif
    // Invisible and reordering characters are escaped, and a string longer
    // than its columns is cut, with a mark.
    {"UnseenCharactersAndLongStrings", {}, {"RECORDING_HIDAPI_STRINGS=unseen"},
     {start, list, open0, close, release, stop}, 0,
     {"  /dev/recorded-hidraw0  \"Tally\\x{202e}\\x{2028}\\x{200b}\\x{feff}" + std::string(24, 'x') +
      "...\" by \"Recorded Maker\", serial \"R\xc3\xa9" "c0\", interface 0" + marked},
     {"\xe2\x80", "\xef\xbb\xbf"}},
    // What tally-serve's --serial and --port take: a serial number whole,
    // however long, and the USB port where the path tells it (libusb's
    // paths begin with it) and is not the path itself.
    {"SerialWholeAndPortForTallyServe", {}, {"RECORDING_HIDAPI_SERIALS=" + std::string(100, 's'),
                                             "RECORDING_HIDAPI_PATHS=1-1.2:1.0"},
     {start, list, "hid_open_path 1-1.2:1.0", close, release, stop}, 0,
     {"  1-1.2:1.0  \"Recorded Tally\" by \"Recorded Maker\", serial \"" + std::string(100, 's') +
      "\"" + libusb_port + ", interface 0" + marked},
     {"..."}},
    // hidapi promises no path: a device without one does not open, and
    // nothing is asked of it.
    {"NoPath", {}, {"RECORDING_HIDAPI_PATH=none"}, {start, list, release, stop}, 1,
     {"  (no path)  \"Recorded Tally\" by \"Recorded Maker\", serial \"R\xc3\xa9" "c0\", interface 0" + marked,
      "    cannot open: hidapi gives no path to open it by", "tally-send cannot reach its device from this login"},
     {"is gone", "/sys"}},
    {"NoDevice", {}, {"RECORDING_HIDAPI_DEVICES=0"}, {start, list, stop}, 1,
     {"no tally device (16D0:080E) found"}, {"opens"}},
    {"HidapiDoesNotStart", {}, {"RECORDING_HIDAPI_INIT=-1"}, {start}, 1,
     {"hidapi could not start, so no device can be reached"}, {}},
    {"Help", {"--help"}, {}, {}, 0, {"usage: tally-check", "there is none, 2 for a usage error."}, {}},
    {"UnknownOption", {"--list"}, {}, {}, 2, {}, {"usage"}, true},
    {"HelpAndMore", {"--help", "x"}, {}, {}, 2, {}, {"usage"}, true},
};

void PrintTo(check_case const& c, std::ostream* os) { *os << c.name; }

// How often needle stands in haystack.
int count_of(std::string const& haystack, std::string const& needle)
{
    int count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class CheckRun : public testing::TestWithParam<check_case> {
protected:
    recording_log log_{std::string("check-") + GetParam().name};
};

TEST_P(CheckRun, MakesTheseCallsTellsThisAndEndsSo)
{
    check_case const& c = GetParam();
    // A UTF-8 terminal, unless the case says otherwise.
    std::vector<std::string> env{"LC_ALL=C.UTF-8"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    env.push_back(log_.env());
    process_result const result = run_process(TALLY_CHECK_RECORDED, c.args, env);
    EXPECT_EQ(log_.calls(), c.calls);
    EXPECT_EQ(result.status, c.status);
    for (auto const& part : c.out_has) {
        EXPECT_EQ(count_of(result.out, part + platform_newline), 1) << "once: " << part << "\n" << result.out;
    }
    for (auto const& part : c.out_lacks) {
        EXPECT_EQ(count_of(result.out, part), 0) << "never: " << part << "\n" << result.out;
    }
    if (c.usage_on_stderr) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string("usage: tally-check (or tally-check --help)") + platform_newline);
    } else {
        EXPECT_EQ(result.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckRun, testing::ValuesIn(check_cases),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
