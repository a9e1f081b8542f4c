// The line parser against tally-send's conversion of the same texts as
// arguments, and the splitter on streams cut at every place.

#include "tally_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The report tally-send makes of these value texts as its arguments.
tally_report as_arguments(std::vector<std::string> const& values)
{
    std::array<char const*, tally_value_count> texts{};
    for (std::size_t k = 0; k < tally_value_count; ++k) {
        texts[k] = values[k].c_str();
    }
    return make_tally_report(texts);
}

std::string repeated(std::string const& text, std::size_t times)
{
    std::string all;
    for (std::size_t i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

struct parse_case {
    char const* name;
    std::string line;
    tally_line_kind kind;
    std::size_t values;
    std::vector<std::string> arguments; // for a report: the same values as tally-send's arguments
};

std::vector<std::string> const eleven{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
std::vector<std::string> const converted{"255", "256", "300", "-1", "-129", "+5", "12abc", "3.9",
                                         "0x10", "abc", "4294967297"};

std::vector<parse_case> const parse_cases{
    {"Eleven", "1 2 3 4 5 6 7 8 9 10 11", tally_line_kind::report, 11, eleven},
    {"AsTallySendConverts", "255 256 300 -1 -129 +5 12abc 3.9 0x10 abc 4294967297", tally_line_kind::report,
     11, converted},
    {"TabsAndRunsOfSpaces", "  1\t2 \t 3    4 5 6 7 8 9 10 11\t\t", tally_line_kind::report, 11, eleven},
    {"CrDropped", "1 2 3 4 5 6 7 8 9 10 11\r", tally_line_kind::report, 11, eleven},
    // Only one CR is the line's end; another is white space inside the
    // last value, which atoi skips before its digits.
    {"CrInsideAValue", "1 2 3 4 5 6 7 8 9 10 \r11", tally_line_kind::report, 11,
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "\r11"}},
    // A vertical tab is no separator: one value, read as atoi reads it.
    {"VerticalTabWithinValue", "1 2 3 4 5 6 7 8 9 10\v11", tally_line_kind::count, 10, {}},
    {"NulEndsItsValue", std::string("1 2 3 4 5 6 7 8 9 10 7\0" "9", 24), tally_line_kind::report, 11,
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "7"}},
    {"Empty", "", tally_line_kind::blank, 0, {}},
    {"SpacesOnly", " \t  \r", tally_line_kind::blank, 0, {}},
    {"Ten", "1 2 3 4 5 6 7 8 9 10", tally_line_kind::count, 10, {}},
    {"Twelve", "1 2 3 4 5 6 7 8 9 10 11 12", tally_line_kind::count, 12, {}},
    {"One", "x", tally_line_kind::count, 1, {}},
    {"ManyValues", repeated("1 ", 127) + "1", tally_line_kind::count, 128, {}},
    {"LongestLine", std::string(234, ' ') + "1 2 3 4 5 6 7 8 9 0 1", tally_line_kind::report, 11,
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "1"}},
};

void PrintTo(parse_case const& c, std::ostream* os) { *os << c.name; }

class ParseTallyLine : public testing::TestWithParam<parse_case> {};

TEST_P(ParseTallyLine, ReadsValuesAsTallySendReadsArguments)
{
    parse_case const& c = GetParam();
    tally_line const line = parse_tally_line(c.line);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.values, c.values);
    if (c.kind == tally_line_kind::report) {
        EXPECT_EQ(line.report, as_arguments(c.arguments));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTallyLine, testing::ValuesIn(parse_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// What a stream gives: each line as text, "!" for an over-long one told,
// with its number; the last line without newline taken at the end.
std::vector<std::string> split_all(std::string const& stream, std::size_t piece)
{
    tally_line_splitter splitter;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        char const* data = stream.data() + at;
        std::size_t size = std::min(piece, stream.size() - at);
        while (size > 0) {
            tally_split_step const step = split_tally_bytes(splitter, data, size);
            data += step.used;
            size -= step.used;
            std::string const number = std::to_string(splitter.number) + ":";
            if (step.event == tally_split_event::line) {
                got.push_back(number + std::string(splitter.text.data(), splitter.length));
            } else if (step.event == tally_split_event::overlong) {
                got.push_back(number + "!");
            }
        }
    }
    if (finish_tally_bytes(splitter)) {
        got.push_back(std::to_string(splitter.number) + ":" + std::string(splitter.text.data(), splitter.length));
    }
    return got;
}

struct split_case {
    char const* name;
    std::string stream;
    std::vector<std::string> lines;
};

std::string const longest(255, 'a');
std::string const too_long(256, 'b');

std::vector<split_case> const split_cases{
    {"Lines", "a\nb c\n\nd\n", {"1:a", "2:b c", "3:", "4:d"}},
    {"LastLineUnterminated", "a\nb", {"1:a", "2:b"}},
    {"NothingAfterLastNewline", "a\n", {"1:a"}},
    {"Empty", "", {}},
    {"CrKept", "a\r\nb\r\n", {"1:a\r", "2:b\r"}},
    {"LongestLineWhole", longest + "\nz\n", {"1:" + longest, "2:z"}},
    // Told once, when it passes the limit; the next line is whole.
    {"OverlongSkipped", "a\n" + too_long + "\nz\n", {"1:a", "2:!", "3:z"}},
    {"FloodTold", std::string(100000, 'f') + "\nz", {"1:!", "2:z"}},
    {"OverlongAtEndNotALine", "a\n" + too_long, {"1:a", "2:!"}},
};

void PrintTo(split_case const& c, std::ostream* os) { *os << c.name; }

class SplitTallyBytes : public testing::TestWithParam<split_case> {};

// Whatever pieces the stream comes in: byte by byte, as TCP may give it,
// and whole.
TEST_P(SplitTallyBytes, GivesEachLineWholeHoweverTheStreamIsCut)
{
    for (std::size_t const piece : {std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{1} << 20}) {
        EXPECT_EQ(split_all(GetParam().stream, piece), GetParam().lines) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitTallyBytes, testing::ValuesIn(split_cases),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
