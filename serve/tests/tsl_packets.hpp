#pragma once

// TSL UMD packets as senders build them, written from the protocol's
// published layout (not from any sender's code): for the decoder's tables
// and for the running tally-serve's tests.

#include <cstdint>
#include <string>
#include <vector>

namespace tsl_packets {

using bytes = std::vector<std::uint8_t>;

// 3.1: 0x80 + address, the control byte, 16 characters of text padded
// with spaces.
inline bytes frame31(unsigned address, std::uint8_t control, std::string const& text = "CAM")
{
    bytes frame{static_cast<std::uint8_t>(0x80 + address), control};
    for (std::size_t i = 0; i < 16; ++i) {
        frame.push_back(static_cast<std::uint8_t>(i < text.size() ? text[i] : ' '));
    }
    return frame;
}

inline void put16(bytes& out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// 5.0's CONTROL word from its fields' colours (0 off, 1 red, 2 green,
// 3 amber) and brightness.
inline unsigned control50(unsigned right, unsigned text, unsigned left, unsigned brightness = 3)
{
    return right | (text << 2) | (left << 4) | (brightness << 6);
}

struct message50 {
    unsigned index;
    unsigned control;
    std::string text = "CAM";
    bool utf16 = false; // the text as UTF-16LE, two bytes a character
};

// PBC, VER, FLAGS, SCREEN, then INDEX, CONTROL, LENGTH and text for each
// message; 16-bit fields little-endian, PBC the count of what follows it.
inline bytes packet50(unsigned screen, std::vector<message50> const& messages, unsigned flags = 0, unsigned version = 0)
{
    bytes body;
    body.push_back(static_cast<std::uint8_t>(version));
    body.push_back(static_cast<std::uint8_t>(flags));
    put16(body, screen);
    for (message50 const& m : messages) {
        put16(body, m.index);
        put16(body, m.control);
        bytes text;
        for (char const c : m.text) {
            text.push_back(static_cast<std::uint8_t>(c));
            if (m.utf16) {
                text.push_back(0);
            }
        }
        put16(body, static_cast<unsigned>(text.size()));
        body.insert(body.end(), text.begin(), text.end());
    }
    // PBC put in front of the whole body: appending the body to PBC's two
    // pushed bytes is read by GCC 12 at -O3 (scripts/build's Release, which
    // the stages then build the tests with) as a copy out of bounds.
    unsigned const count = static_cast<unsigned>(body.size());
    body.insert(body.begin(), {static_cast<std::uint8_t>(count & 0xff), static_cast<std::uint8_t>(count >> 8)});
    return body;
}

// The stream wrapper: DLE/STX, then the packet with each DLE doubled.
inline bytes wrap50(bytes const& packet)
{
    bytes out{0xFE, 0x02};
    for (std::uint8_t const b : packet) {
        out.push_back(b);
        if (b == 0xFE) {
            out.push_back(0xFE);
        }
    }
    return out;
}

inline bytes join(std::vector<bytes> const& parts)
{
    bytes out;
    for (bytes const& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// As the bytes a socket sends.
inline std::string text_of(bytes const& b)
{
    return {b.begin(), b.end()};
}

} // namespace tsl_packets
