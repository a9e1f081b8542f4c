// The real tally-send as a process: a wrong argument count never reaches
// hidapi, whatever is attached.

#include "process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// args leaves out the program's own name, so main sees an argc one higher: ten values give 11,
// where it wants 12.
struct count_case {
    char const* name;
    std::vector<std::string> args;
};

// googletest finds this by argument lookup and names the case in a failure.
void PrintTo(count_case const& c, std::ostream* os) { *os << c.name; }

class WrongCount : public testing::TestWithParam<count_case> {};

TEST_P(WrongCount, PrintsTheUsageLineAndFails)
{
    process_result const result = run_process(TALLY_SEND, GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, std::string("I need 11 args, 8 tallys, talent, 2 GPIs") + platform_newline);
    EXPECT_EQ(result.err, "");
}

// Ten and Twelve stand on either side of the accepted eleven, so an off-by-one in main's test
// fails here.
INSTANTIATE_TEST_SUITE_P(Counts, WrongCount, testing::Values(
    count_case{"None", {}},
    count_case{"One", {"5"}},
    count_case{"HelpSwitch", {"-h"}},
    count_case{"Ten", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    count_case{"Twelve", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
