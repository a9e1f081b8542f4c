#pragma once

#include <cstddef>

// Text that a device or hidapi hands over, made safe to show on a terminal.
// Any USB device can claim the tally device's IDs, and its strings reach the
// terminal of whoever runs tally-check: a control character in them could
// clear the screen, retitle the window or draw lines that pass for
// tally-check's own. So each of these escapes, visibly and in one form:
//   \xHH    a control character (C0, DEL and C1), or a byte that is no part
//           of well-formed UTF-8 (two lower-case hex digits);
//   \x{H}   a wide value that is no Unicode scalar value: a lone surrogate,
//           anything above U+10FFFF, a negative wchar_t (lower-case hex).
// All else, printable text of any script and emoji included, stays as it
// is, the backslash too. The output is UTF-8, cut to fit: an escape or a
// character goes in whole or not at all, and out is always terminated.

// hidapi's wide strings: UTF-16 where wchar_t has 16 bits (Windows), whose
// surrogate pairs are joined; UTF-32 elsewhere. Empty for null.
void printable_from_wide(wchar_t const* text, char* out, std::size_t size) noexcept;

// UTF-8 text, such as hidapi's paths. Empty for null.
void printable_from_utf8(char const* text, char* out, std::size_t size) noexcept;
