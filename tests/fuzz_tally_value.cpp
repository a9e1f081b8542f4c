// libFuzzer target: tally_value_byte against a model built another way.
//
// The model leans on 10^8 being a multiple of 256: a decimal number's value
// modulo 256 is that of its last eight digits alone, which strtol reads
// without overflow. Where the whole number fits in an int, atoi itself must
// agree as well.

#include "tally_report.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::uint8_t model_byte(std::string const& text)
{
    std::size_t const start = std::strspn(text.c_str(), " \t\n\v\f\r");
    std::size_t pos = start;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::size_t const digits = std::strspn(text.c_str() + pos, "0123456789");
    if (digits == 0) {
        return 0;
    }
    std::size_t const tail = digits > 8 ? digits - 8 : 0;
    std::string const last_eight = text.substr(pos + tail, digits - tail);
    long const low = std::strtol(last_eight.c_str(), nullptr, 10) % 256;
    return static_cast<std::uint8_t>(negative ? (256 - low) % 256 : low);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // A command-line argument ends at its first NUL.
    std::string const text(reinterpret_cast<char const*>(data), strnlen(reinterpret_cast<char const*>(data), size));
    std::uint8_t const byte = tally_value_byte(text.c_str());
    if (byte != model_byte(text)) {
        std::abort();
    }
    errno = 0;
    long const whole = std::strtol(text.c_str(), nullptr, 10);
    if (errno == 0 && whole >= INT_MIN && whole <= INT_MAX &&
        byte != static_cast<std::uint8_t>(std::atoi(text.c_str()))) {
        std::abort();
    }
    return 0;
}
