// tally-serve's main, linked against the recording stand-in for hidapi,
// fed through a pipe that then ends: which calls a run makes, what it says
// and how it ends. Each case's input is written at once, so the run reads
// it as one burst, of which only the newest state is written. Runs wherever
// the tests run, under Wine too.

#include "child_launcher.hpp"
#include "process.hpp"
#include "recording_log.hpp"
#include "serve_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string const a = "1 2 3 4 5 6 7 8 300 -1 x\n";
std::string const b = "0\t0 0 0 0 0 0 0 255 0 1\r\n";
std::string const c = "9 9 9 9 9 9 9 9 9 9 9";


// Standard error as the child's C run time writes these lines.
std::string said(std::vector<std::string> const& lines)
{
    std::string text;
    for (auto const& line : lines) {
        text += line + platform_newline;
    }
    return text;
}

std::string many(std::string const& line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += line;
    }
    return text;
}

std::string const tsl_slot_wrong = "tally-serve: --tsl-slot takes SLOT=ADDRESS, SLOT=ADDRESS@SCREEN or SLOT=none: a slot"
                                   " 1 to 11, an address and a screen 0 to 65534";
std::string const usage = "usage: tally-serve [--udp ADDRESS:PORT]... [--tcp ADDRESS:PORT]... [--allow ADDRESS]..."
                          " [--dark-after SECONDS] [--serial SERIAL | --port PORT] (or tally-serve --help)";

struct pipe_case {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
    std::vector<std::string> calls;
    int status;
    std::vector<std::string> err;
};

std::vector<pipe_case> const pipe_cases{
    // Lines read together: only the newest goes. A last line without its
    // newline still counts, whole only at the end of input, a read later.
    {"OneBurstTheNewestWritten", {}, {}, a + b + c + "\n", joined({opens, {c_write}, closes}), 0, {}},
    {"LastLineWithoutNewline", {}, {}, a + b + c, joined({opens, {b_write, c_write}, closes}), 0, {}},
    {"NoState", {}, {}, "", joined({opens, closes}), 0, {}},
    {"BlankLinesIgnored", {}, {}, "\n \t\n\r\n" + a + "\n", joined({opens, {a_write}, closes}), 0, {}},
    // A bad line sends nothing and keeps the state; the next good one goes.
    {"BadLinesBetween", {}, {},
     a + "1 2 3 4 5 6 7 8 9 10\n" + "1 2 3 4 5 6 7 8 9 10 11 12\r\n" + std::string(300, '7') + "\n" + "x\n" + b,
     joined({opens, {b_write}, closes}), 0,
     {"tally-serve: stdin line 2: 10 values, not 11; nothing sent",
      "tally-serve: stdin line 3: 12 values, not 11; nothing sent",
      "tally-serve: stdin line 4: line longer than 255 bytes; nothing sent",
      "tally-serve: stdin line 5: 1 value, not 11; nothing sent"}},
    // A bad last line leaves the state before it delivered.
    {"BadLastLine", {}, {}, a + "1 2", joined({opens, {a_write}, closes}), 0,
     {"tally-serve: stdin line 2: 2 values, not 11; nothing sent"}},
    // A feed wrong on every line: five said in full, then the last with a
    // count of the rest, so that a flood cannot bury what matters.
    {"RepeatedFaultsCounted", {}, {}, many("1 2\n", 12) + a, joined({opens, {a_write}, closes}), 0,
     {"tally-serve: stdin line 1: 2 values, not 11; nothing sent",
      "tally-serve: stdin line 2: 2 values, not 11; nothing sent",
      "tally-serve: stdin line 3: 2 values, not 11; nothing sent",
      "tally-serve: stdin line 4: 2 values, not 11; nothing sent",
      "tally-serve: stdin line 5: 2 values, not 11; nothing sent",
      "tally-serve: stdin line 12: 2 values, not 11; nothing sent (and 6 more like it)"}},
    // Control bytes of a line are never echoed.
    {"ControlBytesNotEchoed", {}, {}, "\x1b]0;x\x07 \x1b[2J\n", joined({opens, closes}), 0,
     {"tally-serve: stdin line 1: 2 values, not 11; nothing sent"}},
    {"NoDeviceNoState", {}, {"RECORDING_HIDAPI_OPEN=fail"}, "", no_open,
     0, {"tally-serve: no tally device; waiting for it"}},
    {"NoDeviceAtTheEnd", {}, {"RECORDING_HIDAPI_OPEN=fail"}, a, no_open, 1, {"tally-serve: no tally device; waiting for it"}},
    // A failed or short write is no delivery: the device is let go.
    {"LastWriteFails", {}, {"RECORDING_HIDAPI_WRITE_FAILS=1"}, a + b, joined({opens, {b_write}, closes}), 1,
     {"tally-serve: tally device gone; waiting for it"}},
    {"ShortWrite", {}, {"RECORDING_HIDAPI_WRITE=11"}, a, joined({opens, {a_write}, closes}), 1,
     {"tally-serve: tally device gone; waiting for it"}},
    // The whole report, padded by the back end, is delivered.
    {"PaddedWrite", {}, {"RECORDING_HIDAPI_WRITE=65"}, a, joined({opens, {a_write}, closes}), 0, {}},
    // The device chosen: by its serial number, and by its port, which on
    // Windows is its path.
    {"SerialChoosesItsDevice", {"--serial", "B"}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_SERIALS=A,B"}, a,
     {"hid_init", "hid_enumerate 16d0 080e", "hid_free_enumeration list", "hid_open_path /dev/recorded-hidraw1",
      "hid_write handle1" + a_write.substr(16), "hid_close handle1", "hid_exit"},
     0, {}},
#ifdef _WIN32
    {"PortIsThePath", {"--port", "/dev/recorded-hidraw1"}, {"RECORDING_HIDAPI_DEVICES=2"}, a,
#else
    {"PortChoosesItsDevice", {"--port", "1-2"}, {"RECORDING_HIDAPI_DEVICES=2", "RECORDING_HIDAPI_PATHS=1-1:1.0,1-2:1.0"}, a,
#endif
     {"hid_init", "hid_enumerate 16d0 080e", "hid_free_enumeration list",
#ifdef _WIN32
      "hid_open_path /dev/recorded-hidraw1",
#else
      "hid_open_path 1-2:1.0",
#endif
      "hid_write handle1" + a_write.substr(16), "hid_close handle1", "hid_exit"},
     0, {}},
    // Usage errors touch nothing, and name no text of the user's.
    {"UnknownOption", {"--bogus\x1b[2J"}, {}, "", {}, 2,
     {"tally-serve: argument 1 is no option of tally-serve's", usage}},
    {"StrayValue", {"1"}, {}, "", {}, 2, {"tally-serve: argument 1 is no option of tally-serve's", usage}},
    {"UdpWithoutPort", {"--udp", "127.0.0.1"}, {}, "", {}, 2,
     {"tally-serve: --udp takes ADDRESS:PORT, e.g. 127.0.0.1:5840 or [::1]:5840", usage}},
    {"TcpPortZero", {"--tcp", "[::1]:0"}, {}, "", {}, 2,
     {"tally-serve: --tcp takes ADDRESS:PORT, e.g. 127.0.0.1:5840 or [::1]:5840", usage}},
    {"TcpIpv6WithoutBrackets", {"--tcp", "::1:5840"}, {}, "", {}, 2,
     {"tally-serve: --tcp takes ADDRESS:PORT, e.g. 127.0.0.1:5840 or [::1]:5840", usage}},
    {"UdpHostName", {"--udp", "localhost:5840"}, {}, "", {}, 2,
     {"tally-serve: --udp takes ADDRESS:PORT, e.g. 127.0.0.1:5840 or [::1]:5840", usage}},
    {"UdpPortTooLarge", {"--udp", "127.0.0.1:65536"}, {}, "", {}, 2,
     {"tally-serve: --udp takes ADDRESS:PORT, e.g. 127.0.0.1:5840 or [::1]:5840", usage}},
    {"AllowWithPort", {"--allow", "127.0.0.1:5840"}, {}, "", {}, 2,
     {"tally-serve: --allow takes an IPv4 or IPv6 address, e.g. 192.0.2.7 or ::1", usage}},
    {"AllowMissing", {"--allow"}, {}, "", {}, 2, {"tally-serve: --allow needs a value", usage}},
    {"DarkZero", {"--dark-after", "0"}, {}, "", {}, 2,
     {"tally-serve: --dark-after takes whole seconds, 1 to 86400", usage}},
    {"DarkNotANumber", {"--dark-after", "5s"}, {}, "", {}, 2,
     {"tally-serve: --dark-after takes whole seconds, 1 to 86400", usage}},
    {"TslListenerWithoutPort", {"--tsl50-udp", "127.0.0.1"}, {}, "", {}, 2,
     {"tally-serve: --tsl50-udp takes ADDRESS:PORT, e.g. 127.0.0.1:8900 or [::1]:8900", usage}},
    {"TslSlotTwelve", {"--tsl-slot", "12=1"}, {}, "", {}, 2, {tsl_slot_wrong, usage}},
    {"TslSlotZero", {"--tsl-slot", "0=1"}, {}, "", {}, 2, {tsl_slot_wrong, usage}},
    {"TslSlotBroadcastAddress", {"--tsl-slot", "1=65535"}, {}, "", {}, 2, {tsl_slot_wrong, usage}},
    {"TslSlotEmptyScreen", {"--tsl-slot", "1=2@"}, {}, "", {}, 2, {tsl_slot_wrong, usage}},
    {"TslByteFour", {"--tsl-byte", "4=1"}, {}, "", {}, 2,
     {"tally-serve: --tsl-byte takes NUMBER=BYTE: a tally number 0 to 3, a byte 0 to 255", usage}},
    {"TslByte256", {"--tsl-byte", "1=256"}, {}, "", {}, 2,
     {"tally-serve: --tsl-byte takes NUMBER=BYTE: a tally number 0 to 3, a byte 0 to 255", usage}},
    // A map given well, and a line alone: the map changes nothing of it.
    {"TslMapLeavesLinesAlone", {"--tsl-slot", "9=3@2", "--tsl-slot", "1=none", "--tsl-byte", "1=255"}, {}, a,
     joined({opens, {a_write}, closes}), 0, {}},
    // One device an instance, named by something.
    {"SerialAndPort", {"--serial", "A", "--port", "1-1"}, {}, "", {}, 2,
     {"tally-serve: --serial and --port choose one device: give one of them, once", usage}},
    {"SerialTwice", {"--serial", "A", "--serial", "B"}, {}, "", {}, 2,
     {"tally-serve: --serial and --port choose one device: give one of them, once", usage}},
    {"SerialEmpty", {"--serial", ""}, {}, "", {}, 2,
     {"tally-serve: --serial takes a serial number as tally-check shows it, at most 1023 bytes", usage}},
    {"PortTooLong", {"--port", std::string(1024, '1')}, {}, "", {}, 2,
     {"tally-serve: --port takes a port as tally-check shows it, at most 1023 bytes", usage}},
    {"HelpAmongOthers", {"--help", "--udp", "127.0.0.1:5840"}, {}, "", {}, 2,
     {"tally-serve: argument 1 is no option of tally-serve's", usage}},
};

void PrintTo(pipe_case const& c, std::ostream* os) { *os << c.name; }

class ServePipe : public testing::TestWithParam<pipe_case> {
protected:
    recording_log log_{std::string("serve-") + GetParam().name};
};

TEST_P(ServePipe, WritesEachGoodLineAndEndsSo)
{
    pipe_case const& c = GetParam();
    std::vector<std::string> env = c.env;
    env.push_back(log_.env());
    process_result const result = run_process(TALLY_SERVE_RECORDED, c.args, env, &c.input);
    EXPECT_EQ(log_.calls(), c.calls);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, said(c.err));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServePipe, testing::ValuesIn(pipe_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// A long stream through a device as slow as its USB frame, or slower,
// each state a different report: the writes are states of the stream, in
// its order, none torn, and the last is the stream's last. How many are
// skipped depends on how the pipe's bytes fall into reads.
TEST(ServePipeStream, NewestStatesInOrderTheLastOneLast)
{
    for (char const* const write_ms : {"RECORDING_HIDAPI_WRITE_MS=1", "RECORDING_HIDAPI_WRITE_MS=20"}) {
        recording_log log(std::string("serve-stream-") + (write_ms + 26));
        std::string input;
        std::vector<std::string> states;
        for (int i = 0; i < 3000; ++i) {
            char line[64];
            char write[96];
            std::snprintf(line, sizeof line, "%d %d 0 0 0 0 0 0 0 0 %d\n", i % 256, i / 256, i % 7);
            std::snprintf(write, sizeof write, "hid_write handle 12 00 %02x %02x 00 00 00 00 00 00 00 00 %02x",
                          i % 256, i / 256, i % 7);
            input += line;
            states.emplace_back(write);
        }
        process_result const result = run_process(TALLY_SERVE_RECORDED, {}, {log.env(), write_ms}, &input);
        std::vector<std::string> const calls = log.calls();
        ASSERT_GE(calls.size(), opens.size() + 1 + closes.size()) << write_ms;
        std::vector<std::string> const writes(calls.begin() + static_cast<long>(opens.size()),
                                              calls.end() - static_cast<long>(closes.size()));
        auto next = states.begin();
        for (auto const& write : writes) {
            next = std::find(next, states.end(), write);
            ASSERT_NE(next, states.end()) << write_ms << ": " << write << " is no state of the stream, or out of order";
            ++next;
        }
        EXPECT_EQ(writes.back(), states.back()) << write_ms;
        EXPECT_EQ(result.status, 0) << write_ms;
        EXPECT_EQ(result.err, "") << write_ms;
    }
}

// Standard error as the journal's stream, by JOURNAL_STREAM naming its
// device and inode (a shell reads them from the very pipe it hands on):
// the lines carry no name of their own, the journal giving it, and the
// device held from the start is said. A JOURNAL_STREAM that names another
// file, as a program started from a service's shell and redirected
// inherits it, changes nothing.
TEST(ServeJournal, NoNameOfItsOwnAndTheDeviceFoundSaid)
{
#ifdef _WIN32
    GTEST_SKIP() << "no journal on Windows";
#else
    if (child_launcher[0] != nullptr) {
        // The shell is this machine's; the code under test is the same on
        // every architecture, and proven natively.
        GTEST_SKIP() << "run through an emulator: /bin/sh is not the build's";
    }
    struct journal_case {
        char const* name;
        char const* stream; // JOURNAL_STREAM: "err" for standard error's own
        std::vector<std::string> err;
    };
    std::vector<journal_case> const cases{
        {"Journal", "err", {"tally device found", "stdin line 1: 2 values, not 11; nothing sent"}},
        {"AnotherFile", "0:1", {"tally-serve: stdin line 1: 2 values, not 11; nothing sent"}},
        {"Garbled", "journal", {"tally-serve: stdin line 1: 2 values, not 11; nothing sent"}},
    };
    for (auto const& c : cases) {
        recording_log log(std::string("serve-journal-") + c.name);
        std::string const input = "1 2\n" + a;
        std::string const stream = c.stream == std::string("err") ? "$(stat -L -c %d:%i /proc/self/fd/2)" : c.stream;
        process_result const result =
            run_process("/bin/sh", {"-c", "export JOURNAL_STREAM=" + stream + "; exec \"$0\"", TALLY_SERVE_RECORDED},
                        {log.env()}, &input);
        EXPECT_EQ(log.calls(), joined({opens, {a_write}, closes})) << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.err, said(c.err)) << c.name;
    }
#endif
}

TEST(ServeOptions, HelpAndVersionOnStandardOutputTouchNothing)
{
    recording_log log("serve-help");
    for (char const* const option : {"--help", "--version"}) {
        process_result const result = run_process(TALLY_SERVE_RECORDED, {option}, {log.env()});
        EXPECT_EQ(result.status, 0) << option;
        EXPECT_NE(result.out.find("tally-serve"), std::string::npos) << option;
        EXPECT_EQ(result.err, "") << option;
    }
    EXPECT_EQ(log.calls(), std::vector<std::string>{});
}

} // namespace
