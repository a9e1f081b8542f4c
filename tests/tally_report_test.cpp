#include "tally_report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

struct byte_case {
    std::string text;
    std::uint8_t byte;
};

void PrintTo(byte_case const& c, std::ostream* os)
{
    *os << '"';
    for (unsigned char ch : c.text) {
        if (ch >= 0x20 && ch < 0x7F) {
            *os << ch;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            *os << hex;
        }
    }
    *os << '"';
}

class TallyValueByte : public testing::TestWithParam<byte_case> {};

TEST_P(TallyValueByte, ReadsTextAsAtoiLowByte)
{
    EXPECT_EQ(tally_value_byte(GetParam().text.c_str()), GetParam().byte);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, TallyValueByte, testing::Values(
    byte_case{"0", 0x00},
    byte_case{"255", 0xFF},
    byte_case{"256", 0x00},
    byte_case{"300", 0x2C},
    byte_case{"-1", 0xFF},
    byte_case{"-128", 0x80},
    byte_case{"-129", 0x7F},
    byte_case{"+5", 0x05},
    byte_case{"   7", 0x07},
    byte_case{"12abc", 0x0C},
    byte_case{"3.9", 0x03},
    byte_case{"010", 0x0A},
    byte_case{"0x10", 0x00},
    byte_case{"abc", 0x00},
    byte_case{"", 0x00}));

INSTANTIATE_TEST_SUITE_P(SignsAndWhiteSpace, TallyValueByte, testing::Values(
    byte_case{" \t\n\v\f\r42", 42},
    byte_case{"\t-2", 0xFE},
    byte_case{"-0", 0x00},
    byte_case{"+", 0x00},
    byte_case{"-", 0x00},
    byte_case{"+-5", 0x00},
    byte_case{"--5", 0x00},
    byte_case{"- 5", 0x00},
    byte_case{"5 6", 0x05},
    byte_case{"-h", 0x00},
    byte_case{"0000000000000000000000000000077", 77}));

// Bytes of 0x80 and above are neither white space nor digits, in any locale.
INSTANTIATE_TEST_SUITE_P(HighBytes, TallyValueByte, testing::Values(
    byte_case{"\xA0" "5", 0x00},
    byte_case{"\x85" "5", 0x00},
    byte_case{"\xFF", 0x00},
    byte_case{"9\xB9", 0x09},
    byte_case{"\xEF\xBC\x95", 0x00},
    byte_case{"-\xB2", 0x00}));

// Beyond an int, the value is still taken modulo 256 (atoi itself is
// undefined there).
INSTANTIATE_TEST_SUITE_P(OutsideIntRange, TallyValueByte, testing::Values(
    byte_case{"2147483647", 0xFF},
    byte_case{"-2147483648", 0x00},
    byte_case{"2147483648", 0x00},
    byte_case{"2147483649", 0x01},
    byte_case{"-2147483649", 0xFF},
    byte_case{"4294967297", 0x01},
    byte_case{"-4294967297", 0xFF},
    byte_case{"18446744073709551615", 0xFF},
    byte_case{"18446744073709551617", 0x01},
    // 10^40 + 300: 10^40 is a multiple of 256, so this is 300 modulo 256.
    byte_case{"10000000000000000000000000000000000000300", 0x2C},
    byte_case{"-10000000000000000000000000000000000000300", 0xD4}));

TEST(TallyValueByteVersusAtoi, AgreesOnEveryIntOfAWideRange)
{
    char text[16];
    for (int value = -300000; value <= 300000; ++value) {
        std::snprintf(text, sizeof text, "%d", value);
        ASSERT_EQ(tally_value_byte(text), static_cast<std::uint8_t>(std::atoi(text))) << text;
    }
}

TEST(TallyValueByteVersusAtoi, AgreesOnRandomIntsInVariedSpellings)
{
    std::mt19937 rng(20261220);
    std::uniform_int_distribution<int> any_int(INT_MIN, INT_MAX);
    std::uniform_int_distribution<int> pick(0, 5);
    static constexpr std::array<char const*, 6> leads{"", " ", "\t", "\n \r", "\v\f", "   "};
    static constexpr std::array<char const*, 6> tails{"", "abc", " 9", ".5", "x", "\xC3\xA9"};
    for (int i = 0; i < 200000; ++i) {
        int const value = any_int(rng);
        long long const magnitude = value < 0 ? -static_cast<long long>(value) : value;
        char const* const sign = value < 0 ? "-" : (pick(rng) == 0 ? "+" : "");
        std::string const text = std::string(leads[pick(rng)]) + sign +
                                 std::string(pick(rng) == 0 ? pick(rng) : 0, '0') +
                                 std::to_string(magnitude) + tails[pick(rng)];
        ASSERT_EQ(tally_value_byte(text.c_str()), static_cast<std::uint8_t>(std::atoi(text.c_str()))) << text;
    }
}

TEST(MakeTallyReport, PutsReportIdZeroThenEachValueInArgumentOrder)
{
    std::array<char const*, tally_value_count> const texts{
        "1", "2", "3", "4", "5", "6", "7", "8", "200", "-1", "256"};
    tally_report const expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 200, 255, 0};
    EXPECT_EQ(make_tally_report(texts), expected);
}

TEST(MakeTallyReport, KeepsReportIdZeroWhateverTheValues)
{
    std::array<char const*, tally_value_count> texts{};
    texts.fill("0");
    EXPECT_EQ(make_tally_report(texts), tally_report{});
    texts.fill("-256");
    EXPECT_EQ(make_tally_report(texts)[0], 0);
    texts.fill("255");
    tally_report const all_ff = make_tally_report(texts);
    EXPECT_EQ(all_ff[0], 0);
    for (std::size_t k = 1; k < tally_report_size; ++k) {
        EXPECT_EQ(all_ff[k], 0xFF) << "byte " << k;
    }
}

} // namespace
