#pragma once

#include <cstddef>

// Text that a device or hidapi hands over, made safe to show on a terminal.
// Any USB device can claim the tally device's IDs, and its strings reach the
// terminal of whoever runs tally-check: a control character in them could
// clear the screen, retitle the window or draw lines that pass for
// tally-check's own, and an invisible or reordering character could make
// the line read as something else. So each of these escapes, visibly and in
// one form:
//   \xHH    a control character (C0, DEL and C1), or a byte that is no part
//           of well-formed UTF-8 (two lower-case hex digits);
//   \x{H}   a wide value that is no Unicode scalar value (a lone surrogate,
//           anything above U+10FFFF, a negative wchar_t); a format character
//           (Unicode's Cf: bidirectional controls, zero-width characters,
//           U+FEFF), the line or paragraph separator, or any other default
//           ignorable one (the Hangul fillers, the variation selectors,
//           U+034F), which shows nothing; a combining mark with no character
//           of the text before it to carry it (at the start, or after an
//           escape) or at the end, where it would draw over tally-check's own
//           text; and, for a terminal that does not take UTF-8, every
//           character from U+00A0 up, whose UTF-8 bytes such a terminal would
//           read as C1 controls (lower-case hex).
// The classes come from Unicode's character database, in the table that
// scripts/unicode-tables generates (check/unicode_tables.inc).
// All else, printable text of any script and emoji included, stays as it
// is, the backslash too. The output is UTF-8 (ASCII for a terminal that
// takes no UTF-8), cut to fit: an escape or a character goes in whole or not
// at all, a cut text ends in the mark "...", and out is always terminated.

// How the text must be shown.
struct printable_form {
    bool utf8 = true; // the terminal takes UTF-8
    // The most terminal columns the text may fill, its cut mark included;
    // 0 for as many as out holds. A character whose East_Asian_Width is
    // wide or full-width, the emoji shown as emoji among them, counts two,
    // as terminals draw it; an escape one for each of its letters.
    std::size_t columns = 0;
};

// The columns a device's string may fill: three of them and the rest of the
// listing stay within a line that a terminal can show whole.
inline constexpr std::size_t device_string_columns = 64;

// Whether this process's terminal takes UTF-8, by its locale: sets LC_CTYPE
// from the environment, as the terminal's user has set it, and reads its
// character set. True on Windows, whose console maps each byte through its
// code page to a character before anything can read it as a control.
bool terminal_takes_utf8() noexcept;

// hidapi's wide strings: UTF-16 where wchar_t has 16 bits (Windows), whose
// surrogate pairs are joined; UTF-32 elsewhere. Empty for null.
void printable_from_wide(wchar_t const* text, char* out, std::size_t size, printable_form form = {}) noexcept;

// UTF-8 text, such as hidapi's paths. Empty for null.
void printable_from_utf8(char const* text, char* out, std::size_t size, printable_form form = {}) noexcept;
