#include "check_link.hpp"

#include "hid_link.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

bool start_hidapi() noexcept { return hid_init() == 0; }

void stop_hidapi() noexcept { hid_exit(); }

hid_device_info* list_tally_devices() noexcept
{
    return hid_enumerate(tally_vendor_id, tally_product_id);
}

void free_tally_devices(hid_device_info* devices) noexcept
{
    if (devices != nullptr) {
        hid_free_enumeration(devices);
    }
}

namespace {

// wchar_t is signed on Linux and 16 bits on Windows: a code unit as a number.
using unsigned_wide = std::make_unsigned_t<wchar_t>;

// Texts that say nothing about why an open failed.
bool says_something(char const* text)
{
    return text[0] != '\0' && std::strcmp(text, "Success") != 0 &&
           std::strcmp(text, "hid_error is not implemented yet") != 0;
}

} // namespace

bool try_open_tally_device(char const* path, char* error, std::size_t size) noexcept
{
    error[0] = '\0';
    hid_device* const device = hid_open_path(path);
    if (device != nullptr) {
        hid_close(device);
        return true;
    }
    utf8_from_wide(hid_error(nullptr), error, size);
    if (!says_something(error)) {
        error[0] = '\0';
    }
    return false;
}

void utf8_from_wide(wchar_t const* text, char* out, std::size_t size) noexcept
{
    std::size_t used = 0;
    out[0] = '\0';
    if (text == nullptr || size == 0) {
        return;
    }
    for (; *text != L'\0'; ++text) {
        auto code = static_cast<std::uint32_t>(static_cast<unsigned_wide>(*text));
        // wchar_t is UTF-16 on Windows: join a surrogate pair.
        if (code >= 0xD800 && code < 0xDC00 && text[1] != L'\0') {
            auto const low = static_cast<std::uint32_t>(static_cast<unsigned_wide>(text[1]));
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++text;
            }
        }
        unsigned char bytes[4] = {};
        std::size_t count = 0;
        if (code < 0x80) {
            bytes[count++] = static_cast<unsigned char>(code);
        } else if (code < 0x800) {
            bytes[count++] = static_cast<unsigned char>(0xC0 | (code >> 6));
            bytes[count++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes[count++] = static_cast<unsigned char>(0xE0 | (code >> 12));
            bytes[count++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            bytes[count++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else {
            bytes[count++] = static_cast<unsigned char>(0xF0 | ((code >> 18) & 0x07));
            bytes[count++] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            bytes[count++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            bytes[count++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        }
        if (used + count >= size) {
            break;
        }
        std::memcpy(out + used, bytes, count);
        used += count;
    }
    out[used] = '\0';
}
