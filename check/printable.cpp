#include "printable.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// wchar_t is signed on Linux and 16 bits on Windows: a code unit as a number.
using unsigned_wide = std::make_unsigned_t<wchar_t>;

constexpr std::uint32_t last_code_point = 0x10FFFF;

bool is_surrogate(std::uint32_t code) { return code >= 0xD800 && code < 0xE000; }

bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

// Appends whole pieces while they fit, leaving out terminated throughout.
class printable_out {
public:
    printable_out(char* out, std::size_t size) : out_(out), size_(size) { out_[0] = '\0'; }

    // false once a piece did not fit: nothing after it goes in either.
    bool put(char const* piece, std::size_t length)
    {
        if (full_ || used_ + length >= size_) {
            full_ = true;
            return false;
        }
        std::memcpy(out_ + used_, piece, length);
        used_ += length;
        out_[used_] = '\0';
        return true;
    }

    bool escaped_byte(unsigned byte)
    {
        char piece[8] = {};
        int const length = std::snprintf(piece, sizeof piece, "\\x%02x", byte);
        return put(piece, static_cast<std::size_t>(length));
    }

    bool code_point(std::uint32_t code)
    {
        if (is_control(code)) {
            return escaped_byte(code);
        }
        if (code > last_code_point || is_surrogate(code)) {
            char piece[16] = {};
            int const length =
                std::snprintf(piece, sizeof piece, "\\x{%lx}", static_cast<unsigned long>(code));
            return put(piece, static_cast<std::size_t>(length));
        }
        char bytes[4] = {};
        std::size_t count = 0;
        if (code < 0x80) {
            bytes[count++] = static_cast<char>(code);
        } else if (code < 0x800) {
            bytes[count++] = static_cast<char>(0xC0 | (code >> 6));
            bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes[count++] = static_cast<char>(0xE0 | (code >> 12));
            bytes[count++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes[count++] = static_cast<char>(0xF0 | (code >> 18));
            bytes[count++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        return put(bytes, count);
    }

private:
    char* out_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool full_ = false;
};

// The well-formed UTF-8 sequence at text (RFC 3629: no overlong form, no
// surrogate, nothing above U+10FFFF): its length and code point, or 0.
std::size_t utf8_sequence(unsigned char const* text, std::uint32_t& code)
{
    unsigned const lead = text[0];
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC0 && lead < 0xE0) {
        length = 2;
        least = 0x80;
        code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        least = 0x800;
        code = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        least = 0x10000;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A terminating zero is no continuation byte, so this stops there.
        if ((text[i] & 0xC0U) != 0x80) {
            return 0;
        }
        code = (code << 6) | (text[i] & 0x3FU);
    }
    if (code < least || code > last_code_point || is_surrogate(code)) {
        return 0;
    }
    return length;
}

} // namespace

void printable_from_wide(wchar_t const* text, char* out, std::size_t size) noexcept
{
    if (size == 0) {
        return;
    }
    printable_out printable(out, size);
    if (text == nullptr) {
        return;
    }
    for (; *text != L'\0'; ++text) {
        auto code = static_cast<std::uint32_t>(static_cast<unsigned_wide>(*text));
        // In UTF-16 a high surrogate and a low one after it are one
        // character; in UTF-32 a surrogate value is never part of one.
        if constexpr (sizeof(wchar_t) == 2) {
            if (code >= 0xD800 && code < 0xDC00) {
                auto const low = static_cast<std::uint32_t>(static_cast<unsigned_wide>(text[1]));
                if (low >= 0xDC00 && low < 0xE000) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    ++text;
                }
            }
        }
        if (!printable.code_point(code)) {
            return;
        }
    }
}

void printable_from_utf8(char const* text, char* out, std::size_t size) noexcept
{
    if (size == 0) {
        return;
    }
    printable_out printable(out, size);
    if (text == nullptr) {
        return;
    }
    auto const* bytes = reinterpret_cast<unsigned char const*>(text);
    while (*bytes != 0) {
        std::uint32_t code = 0;
        std::size_t const length = utf8_sequence(bytes, code);
        bool const fits = length == 0 ? printable.escaped_byte(*bytes) : printable.code_point(code);
        if (!fits) {
            return;
        }
        bytes += length == 0 ? 1 : length;
    }
}
