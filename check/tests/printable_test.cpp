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
    bool utf8 = true; // the terminal takes UTF-8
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
    // Characters that show nothing, or move or reorder what follows.
    {"BidiOverride", L"abc\u202edef", "abc\\x{202e}def"},
    {"LineAndParagraphSeparators", L"a\u2028b\u2029c", "a\\x{2028}b\\x{2029}c"},
    {"ZeroWidthSpaceAndByteOrderMark", L"\u200b\ufeffx", "\\x{200b}\\x{feff}x"},
    {"TagCharacterBeyondThePlane", wide(0xE0041), "\\x{e0041}"},
    // Default ignorables show nothing: the Hangul fillers stand in for
    // spaces, a variation selector or the grapheme joiner for nothing.
    {"HangulFillers", L"Tally\u3164\u3164Co \u115f\u1160\uffa0", "Tally\\x{3164}\\x{3164}Co \\x{115f}\\x{1160}\\x{ffa0}"},
    {"VariationSelectorsAndGraphemeJoiner", L"a\ufe0f\u034fb" + wide(0xE0100), "a\\x{fe0f}\\x{34f}b\\x{e0100}"},
    // A combining mark draws over the character before it: at the start
    // or after an escape that is tally-check's own text, at the end the
    // quote that follows.
    {"CombiningMarkAtTheEnd", L"Tally\u0336", "Tally\\x{336}"},
    {"CombiningMarkAtTheStart", L"\u0336\u0301Tally", "\\x{336}\\x{301}Tally"},
    {"CombiningMarkAfterAnEscape", L"a\x1b\u0336b", "a\\x1b\\x{336}b"},
    {"CombiningMarksWithinStay", L"Re\u0301\u0336gie", "Re\xcc\x81\xcc\xb6gie"},
    // A terminal that takes no UTF-8 would read the bytes of U+00DB as ESC's
    // 8-bit form: there each character from U+00A0 up is escaped.
    {"NotUtf8EveryCharacterAbove7f", L"\u00db2J R\u00e9gie \u65e5" + wide(0x1F534), "\\x{db}2J R\\x{e9}gie \\x{65e5}\\x{1f534}", false},
    {"NotUtf8ControlsStayBytes", L"\x9b\x1b", "\\x9b\\x1b", false},
    {"Empty", L"", ""},
};

void PrintTo(wide_case const& c, std::ostream* os) { *os << c.name; }

class PrintableWide : public testing::TestWithParam<wide_case> {};

TEST_P(PrintableWide, ShowsThis)
{
    char out[256] = {};
    printable_from_wide(GetParam().text.c_str(), out, sizeof out, {GetParam().utf8, 0});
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
    bool utf8 = true;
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
    {"FormatCharacter", "a\xe2\x80\xaez", "a\\x{202e}z"},
    {"TrailingCombiningMark", "Tally\xcc\xb6", "Tally\\x{336}"},
    {"HangulFiller", "a\xe3\x85\xa4z", "a\\x{3164}z"},
    {"NotUtf8", "R\xc3\xa9" "c\xff", "R\\x{e9}c\\xff", false},
    {"Empty", "", ""},
};

void PrintTo(utf8_case const& c, std::ostream* os) { *os << c.name; }

class PrintableUtf8 : public testing::TestWithParam<utf8_case> {};

TEST_P(PrintableUtf8, ShowsThis)
{
    char out[256] = {};
    printable_from_utf8(GetParam().text, out, sizeof out, {GetParam().utf8, 0});
    EXPECT_STREQ(out, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintableUtf8, testing::ValuesIn(utf8_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// An escape or a character goes in whole or not at all, and nothing after
// one that did not fit: a cut text ends in "...", where out has room for it,
// and never in half of an escape or a character.
struct cut_case {
    char const* name;
    std::wstring text;
    std::size_t size;
    std::size_t columns;
    char const* shown;
};

// 2 + 4 + 1 + 8 + 1 columns, 2 + 4 + 2 + 8 + 1 bytes.
std::wstring const mixed = L"ab\x1b\u00e9\xd800z";
std::vector<cut_case> const cut_cases{
    {"NoRoomAtAll", mixed, 1, 0, ""},
    {"NoRoomForTheMark", mixed, 3, 0, "ab"},
    {"MarkInPlaceOfAnEscape", mixed, 7, 0, "ab..."},
    {"MarkAfterTheWholeEscape", mixed, 10, 0, "ab\\x1b..."},
    {"MarkAfterTheWholeCharacter", mixed, 17, 0, "ab\\x1b\xc3\xa9..."},
    {"EverythingJustFits", mixed, 18, 0, "ab\\x1b\xc3\xa9\\x{d800}z"},
    {"ColumnsCut", mixed, 64, 8, "ab..."},
    {"ColumnsJustShort", mixed, 64, 15, "ab\\x1b\xc3\xa9..."},
    {"ColumnsJustEnough", mixed, 64, 16, "ab\\x1b\xc3\xa9\\x{d800}z"},
    // Wide forms fill two columns each.
    {"WideFormsCountTwice", L"\u65e5\u672c\u8a9e\u65e5\u672c", 64, 9, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e..."},
    // Emoji shown as emoji are two columns each, as a terminal draws them:
    // a rocket, a check mark, a cross, a high voltage sign, a green circle.
    {"EmojiCountTwice", wide(0x1F680) + L"\u2705\u274c\u26a1" + wide(0x1F7E2), 64, 9,
     "\xf0\x9f\x9a\x80\xe2\x9c\x85\xe2\x9d\x8c..."},
    {"EmojiJustFit", wide(0x1F680) + L"\u2705\u274c\u26a1" + wide(0x1F7E2), 64, 10,
     "\xf0\x9f\x9a\x80\xe2\x9c\x85\xe2\x9d\x8c\xe2\x9a\xa1\xf0\x9f\x9f\xa2"},
    {"WideFormsJustFit", L"\u65e5\u672c\u8a9e\u65e5\u672c", 64, 10, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac"},
};

void PrintTo(cut_case const& c, std::ostream* os) { *os << c.name; }

class PrintableCut : public testing::TestWithParam<cut_case> {};

TEST_P(PrintableCut, KeepsWholePiecesAndMarksTheCut)
{
    std::string out(GetParam().size, '#');
    printable_from_wide(GetParam().text.c_str(), out.data(), out.size(), {true, GetParam().columns});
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
