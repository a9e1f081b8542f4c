#include "tally_report.hpp"

namespace {

// Tested on unsigned char values, so a byte of 0x80 or above is neither,
// whatever the signedness of char and whatever the locale.
constexpr bool is_c_space(unsigned char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_decimal_digit(unsigned char c) noexcept
{
    return c >= '0' && c <= '9';
}

} // namespace

std::uint8_t tally_value_byte(char const* text) noexcept
{
    auto const* p = reinterpret_cast<unsigned char const*>(text);
    while (is_c_space(*p)) {
        ++p;
    }
    bool const negative = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    // Arithmetic modulo 256 all the way: the low byte of a sum or product
    // depends only on the low bytes of its operands, so no length of digits
    // can overflow and the result is the true value's low byte.
    std::uint8_t value = 0;
    while (is_decimal_digit(*p)) {
        value = static_cast<std::uint8_t>(value * 10U + (*p - '0'));
        ++p;
    }
    return negative ? static_cast<std::uint8_t>(0U - value) : value;
}

tally_report make_tally_report(std::span<char const* const, tally_value_count> texts) noexcept
{
    tally_report report{}; // byte 0, the report ID, stays 0
    for (std::size_t k = 0; k < tally_value_count; ++k) {
        report[1 + k] = tally_value_byte(texts[k]);
    }
    return report;
}
