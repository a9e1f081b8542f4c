#include "printable.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#ifndef _WIN32
#include <clocale>
#include <langinfo.h>
#endif

namespace {

// wchar_t is signed on Linux and 16 bits on Windows: a code unit as a number.
using unsigned_wide = std::make_unsigned_t<wchar_t>;

constexpr std::uint32_t last_code_point = 0x10FFFF;

bool is_surrogate(std::uint32_t code) { return code >= 0xD800 && code < 0xE000; }

bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

struct code_range {
    std::uint32_t first;
    std::uint32_t last;
};

#include "unicode_tables.inc"

// ranges is sorted and its rows apart.
template <std::size_t count>
bool in_ranges(std::uint32_t code, code_range const (&ranges)[count])
{
    std::size_t low = 0;
    std::size_t high = count;
    while (low < high) {
        std::size_t const middle = low + (high - low) / 2;
        if (code < ranges[middle].first) {
            high = middle;
        } else if (code > ranges[middle].last) {
            low = middle + 1;
        } else {
            return true;
        }
    }
    return false;
}

constexpr char cut_mark[] = "...";
constexpr std::size_t cut_mark_length = sizeof cut_mark - 1;

// Appends whole pieces while they fit, leaving out terminated throughout.
// When one does not, the text goes back to the last place where the cut mark
// still fits after it, and ends there in the mark.
class printable_out {
public:
    printable_out(char* out, std::size_t size, printable_form form) : out_(out), size_(size), form_(form)
    {
        out_[0] = '\0';
        mark_at_ = mark_fits() ? 0 : none;
    }

    // false once a piece did not fit: nothing after it goes in either.
    bool put(char const* piece, std::size_t length, std::size_t columns)
    {
        if (full_) {
            return false;
        }
        if (used_ + length >= size_ || (form_.columns != 0 && columns_ + columns > form_.columns)) {
            cut();
            return false;
        }
        std::memcpy(out_ + used_, piece, length);
        used_ += length;
        columns_ += columns;
        after_character_ = false;
        out_[used_] = '\0';
        if (mark_fits()) {
            mark_at_ = used_;
        }
        return true;
    }

    bool escaped_byte(unsigned byte)
    {
        char piece[8] = {};
        int const length = std::snprintf(piece, sizeof piece, "\\x%02x", byte);
        return put(piece, static_cast<std::size_t>(length), static_cast<std::size_t>(length));
    }

    bool escaped_code(std::uint32_t code)
    {
        char piece[16] = {};
        int const length = std::snprintf(piece, sizeof piece, "\\x{%lx}", static_cast<unsigned long>(code));
        return put(piece, static_cast<std::size_t>(length), static_cast<std::size_t>(length));
    }

    // last: no character follows code in the text.
    bool code_point(std::uint32_t code, bool last)
    {
        if (is_control(code)) {
            return escaped_byte(code);
        }
        // A combining mark draws over the character before it: it must
        // have one of the text's own, and must not be the last, whose
        // neighbour on the line is tally-check's own text.
        bool const loose_mark = in_ranges(code, marks) && (!after_character_ || last);
        if (code > last_code_point || is_surrogate(code) || in_ranges(code, unseen) || loose_mark ||
            (code >= 0x80 && !form_.utf8)) {
            return escaped_code(code);
        }
        std::size_t const columns = in_ranges(code, wide_forms) ? 2 : 1;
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
        bool const fits = put(bytes, count, columns);
        after_character_ = fits;
        return fits;
    }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    [[nodiscard]] bool mark_fits() const
    {
        return used_ + cut_mark_length < size_ &&
               (form_.columns == 0 || columns_ + cut_mark_length <= form_.columns);
    }

    void cut()
    {
        full_ = true;
        if (mark_at_ == none) {
            return;
        }
        used_ = mark_at_;
        std::memcpy(out_ + used_, cut_mark, cut_mark_length);
        used_ += cut_mark_length;
        out_[used_] = '\0';
    }

    char* out_;
    std::size_t size_;
    printable_form form_;
    std::size_t used_ = 0;
    std::size_t columns_ = 0;
    std::size_t mark_at_ = none;
    bool full_ = false;
    bool after_character_ = false; // the last piece put is a character shown as it is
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

bool terminal_takes_utf8() noexcept
{
#ifdef _WIN32
    return true;
#else
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        return false;
    }
    char const* const codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
#endif
}

void printable_from_wide(wchar_t const* text, char* out, std::size_t size, printable_form form) noexcept
{
    if (size == 0) {
        return;
    }
    printable_out printable(out, size, form);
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
        if (!printable.code_point(code, text[1] == L'\0')) {
            return;
        }
    }
}

void printable_from_utf8(char const* text, char* out, std::size_t size, printable_form form) noexcept
{
    if (size == 0) {
        return;
    }
    printable_out printable(out, size, form);
    if (text == nullptr) {
        return;
    }
    auto const* bytes = reinterpret_cast<unsigned char const*>(text);
    while (*bytes != 0) {
        std::uint32_t code = 0;
        std::size_t const length = utf8_sequence(bytes, code);
        bool const fits =
            length == 0 ? printable.escaped_byte(*bytes) : printable.code_point(code, bytes[length] == 0);
        if (!fits) {
            return;
        }
        bytes += length == 0 ? 1 : length;
    }
}
