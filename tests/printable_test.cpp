// What tally-check shows of a device's strings and of hidapi's texts: the
// printable part as it is, every control character and every value that is
// no Unicode character as a visible escape, cut whole.

#include "printable.hpp"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr bool utf16 = sizeof(wchar_t) == 2;

// One character as hidapi's wide strings hold it: a surrogate pair where
// wchar_t has 16 bits.
std::wstring wide(char32_t code)
{
    if (utf16 && code >= 0x10000) {
        char32_t const above = code - 0x10000;
        return {static_cast<wchar_t>(0xD800 + (above >> 10)), static_cast<wchar_t>(0xDC00 + (above & 0x3FF))};
    }
    return {static_cast<wchar_t>(code)};
}

struct wide_case {
    char const* name;
    std::wstring text;
    std::string shown;
};

std::vector<wide_case> const wide_cases{
    {"Ascii", L"Virtual tally device", "Virtual tally device"},
    {"AccentsAndScripts", L"R\u00e9gie \u00c5\u00df \u65e5\u672c \u0416", "R\xc3\xa9gie \xc3\x85\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xd0\x96"},
    {"EmojiBeyondThePlane", L"on air " + wide(0x1F534), "on air \xf0\x9f\x94\xb4"},
    {"LastCodePoint", wide(0x10FFFF), "\xf4\x8f\xbf\xbf"},
    {"EscClearScreenBell", L"Tally\x1b[2J\x07 device", "Tally\\x1b[2J\\x07 device"},
    {"TitleSequence", L"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    {"LineBreaksAndTab", L"a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
    {"FirstAndLastC0", L"\x01 \x1f", "\\x01 \\x1f"},
    {"Delete", L"x\x7fy", "x\\x7fy"},
    {"C1FirstCsiLast", L"\x80\x9b\x9f", "\\x80\\x9b\\x9f"},
    {"JustPastC1", L"\xa0\xa9", "\xc2\xa0\xc2\xa9"},
    {"LoneHighSurrogate", L"a\xd800z", "a\\x{d800}z"},
    {"LoneLowSurrogate", L"a\xdfffz", "a\\x{dfff}z"},
    {"HighSurrogateAtTheEnd", L"a\xdbff", "a\\x{dbff}"},
    // Two surrogates in a row are one character in UTF-16 only.
    {"SurrogatePair", L"\xd83d\xdd34", utf16 ? "\xf0\x9f\x94\xb4" : "\\x{d83d}\\x{dd34}"},
    {"SurrogatesReversed", L"\xdd34\xd83d", "\\x{dd34}\\x{d83d}"},
    {"ReplacementCharacterStays", L"\xfffd", "\xef\xbf\xbd"},
    {"BackslashStays", L"C:\\tally\\x1b", "C:\\tally\\x1b"},
    {"Empty", L"", ""},
};

void PrintTo(wide_case const& c, std::ostream* os) { *os << c.name; }

class PrintableWide : public testing::TestWithParam<wide_case> {};

TEST_P(PrintableWide, ShowsThis)
{
    char out[256] = {};
    printable_from_wide(GetParam().text.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintableWide, testing::ValuesIn(wide_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// Values that a 32-bit wchar_t holds and UTF-16 cannot.
TEST(PrintableWide, ValuesBeyondUnicode)
{
#if WCHAR_MAX > 0xFFFF
    wchar_t const text[] = {L'a', static_cast<wchar_t>(0x110000), L'b', static_cast<wchar_t>(0x7fffffff),
                            static_cast<wchar_t>(-1), 0};
    char out[64] = {};
    printable_from_wide(text, out, sizeof out);
    EXPECT_STREQ(out, "a\\x{110000}b\\x{7fffffff}\\x{ffffffff}");
#else
    GTEST_SKIP() << "wchar_t has 16 bits here";
#endif
}

struct utf8_case {
    char const* name;
    char const* text;
    char const* shown;
};

std::vector<utf8_case> const utf8_cases{
    {"HidrawPath", "/dev/hidraw0", "/dev/hidraw0"},
    {"WindowsPath", "\\\\?\\hid#vid_16d0&pid_080e#7&1a2b", "\\\\?\\hid#vid_16d0&pid_080e#7&1a2b"},
    {"WellFormedKept", "R\xc3\xa9gie \xe6\x97\xa5 \xf0\x9f\x94\xb4", "R\xc3\xa9gie \xe6\x97\xa5 \xf0\x9f\x94\xb4"},
    {"Controls", "Tally\x1b[2J\x07", "Tally\\x1b[2J\\x07"},
    {"C1AsUtf8", "\xc2\x9b" "1m", "\\x9b" "1m"},
    {"StrayContinuation", "a\x80z", "a\\x80z"},
    {"BytesNeverInUtf8", "\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
    {"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
    {"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"EncodedSurrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"AboveLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"CutShortAtTheEnd", "ab\xe6\x97", "ab\\xe6\\x97"},
    {"CutShortBeforeAscii", "\xe6z", "\\xe6z"},
    {"Empty", "", ""},
};

void PrintTo(utf8_case const& c, std::ostream* os) { *os << c.name; }

class PrintableUtf8 : public testing::TestWithParam<utf8_case> {};

TEST_P(PrintableUtf8, ShowsThis)
{
    char out[256] = {};
    printable_from_utf8(GetParam().text, out, sizeof out);
    EXPECT_STREQ(out, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintableUtf8, testing::ValuesIn(utf8_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// An escape or a character goes in whole or not at all, and nothing after
// one that did not fit: the output never ends in half of either.
struct cut_case {
    char const* name;
    std::size_t size;
    char const* shown;
};

std::vector<cut_case> const cut_cases{
    {"NoRoomAtAll", 1, ""},
    {"AsciiOnly", 3, "ab"},
    {"NotHalfAnEscape", 6, "ab"},
    {"TheWholeEscape", 7, "ab\\x1b"},
    {"NotHalfACharacter", 8, "ab\\x1b"},
    {"TheWholeCharacter", 9, "ab\\x1b\xc3\xa9"},
    {"NotHalfAWideEscape", 16, "ab\\x1b\xc3\xa9"},
    {"Everything", 64, "ab\\x1b\xc3\xa9\\x{d800}z"},
};

void PrintTo(cut_case const& c, std::ostream* os) { *os << c.name; }

class PrintableCut : public testing::TestWithParam<cut_case> {};

TEST_P(PrintableCut, KeepsWholePiecesOnly)
{
    std::string out(GetParam().size, '#');
    printable_from_wide(L"ab\x1b\u00e9\xd800z", out.data(), out.size());
    EXPECT_STREQ(out.c_str(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintableCut, testing::ValuesIn(cut_cases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Printable, NullIsEmptyAndSizeZeroTouchesNothing)
{
    char out[8] = "x";
    printable_from_wide(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
    printable_from_utf8(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
    out[0] = 'x';
    printable_from_wide(L"abc", out, 0);
    printable_from_utf8("abc", out, 0);
    EXPECT_EQ(out[0], 'x');
}

} // namespace
