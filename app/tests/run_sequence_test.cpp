// The real main, linked against the recording stand-in for hidapi: checks
// which hidapi calls a run makes, in what order, and how it ends.

#include "process.hpp"
#include "recording_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The last three test the conversion to a byte: 300 keeps its low eight bits (300 - 256 = 44,
// 0x2c), -1 becomes ff, and x, which is no number, becomes 00.
std::vector<std::string> const eleven{"1", "2", "3", "4", "5", "6", "7", "8", "300", "-1", "x"};
// The 12 is the length: a leading 00, then one byte for each of the eleven values.
std::string const full_write = "hid_write handle 12 00 01 02 03 04 05 06 07 08 2c ff 00";

// env holds settings added to the child's environment; calls is the whole log expected, so an
// empty one means hidapi was never reached.
struct run_case {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> calls;
    int status;
    std::string out;
};

std::string const usage = std::string("I need 11 args, 8 tallys, talent, 2 GPIs") + platform_newline;

// The failed writes expect this list too: the device is closed and hidapi ended whatever hid_write
// returned.
std::vector<std::string> const full_run{
    "hid_init", "hid_open 16d0 080e null", full_write, "hid_close handle", "hid_exit"};

// Copies eleven, full_run and usage as it is built, so these must stay defined above it. A write
// result of 11 falls one short of the report's 12 bytes and must fail; 65 covers them and must
// pass.
std::vector<run_case> const run_cases{
    {"FullRun", eleven, {}, full_run, 0, ""},
    {"InitFails", eleven, {"RECORDING_HIDAPI_INIT=-1"}, {"hid_init"}, 1, ""},
    {"OpenFails", eleven, {"RECORDING_HIDAPI_OPEN=fail"},
     {"hid_init", "hid_open 16d0 080e null", "hid_exit"}, 1, ""},
    {"WriteFails", eleven, {"RECORDING_HIDAPI_WRITE=-1"}, full_run, 1, ""},
    {"WriteShort", eleven, {"RECORDING_HIDAPI_WRITE=11"}, full_run, 1, ""},
    {"WriteNothing", eleven, {"RECORDING_HIDAPI_WRITE=0"}, full_run, 1, ""},
    // Some back ends report the report padded to the device's length.
    {"WritePadded", eleven, {"RECORDING_HIDAPI_WRITE=65"}, full_run, 0, ""},
    {"ExitFailsAfterWrite", eleven, {"RECORDING_HIDAPI_EXIT=-1"}, full_run, 0, ""},
    {"NoArguments", {}, {}, {}, 1, usage},
    {"OneArgument", {"-h"}, {}, {}, 1, usage},
    {"TenArguments", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, {}, {}, 1, usage},
    {"TwelveArguments", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, {}, {}, 1,
     usage},
};

void PrintTo(run_case const& c, std::ostream* os) { *os << c.name; }

class RunSequence : public testing::TestWithParam<run_case> {
protected:
    // googletest sets the parameter before it builds the fixture, so GetParam works in this
    // initialiser.
    recording_log log_{GetParam().name};
};

TEST_P(RunSequence, MakesExactlyTheseCallsAndEndsSo)
{
    run_case const& c = GetParam();
    std::vector<std::string> env = c.env;
    // Added last, after the case's own settings; the log is read only once run_process has
    // returned.
    env.push_back(log_.env());
    process_result const result = run_process(TALLY_SEND_RECORDED, c.args, env);
    EXPECT_EQ(log_.calls(), c.calls);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RunSequence, testing::ValuesIn(run_cases),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
