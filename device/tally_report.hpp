#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The one output report the tally device takes: report ID 0 (its reports are
// not numbered) followed by eight tally values, one talent value and two GPI
// values, one byte each, in command-line order.
inline constexpr std::size_t tally_value_count = 11;
inline constexpr std::size_t tally_report_size = 1 + tally_value_count;

using tally_report = std::array<std::uint8_t, tally_report_size>;

// The byte a value text stands for, read as atoi reads it: leading white
// space, one optional sign, decimal digits up to the first non-digit, and the
// value kept modulo 256 in two's complement. Defined for every byte string,
// including numbers far outside the range of an int; text without leading
// digits is 0. Never reads past the terminating NUL.
std::uint8_t tally_value_byte(char const* text) noexcept;

// Builds the report from the eleven value texts, in order. Pure: every byte
// of the result is set, and nothing can fail.
tally_report make_tally_report(std::span<char const* const, tally_value_count> texts) noexcept;
