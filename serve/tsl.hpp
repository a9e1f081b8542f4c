#pragma once

// TSL UMD, the tally protocol switchers and tally hubs send: versions 3.1
// and 5.0, read into messages (an address and its tally), and the map
// that turns a message into the values of the slots that follow its
// address. Pure: no I/O, no allocation, defined for every byte string.

#include "tally_report.hpp"

#include <cstddef>
#include <cstdint>

enum class tsl_version : std::uint8_t { v31, v50 };

// What is wrong with some input; none for good input.
enum class tsl_fault : std::uint8_t {
    none,
    frame_length,    // 3.1: a datagram not made of whole 18-byte frames
    no_address_bit,  // 3.1: a frame whose first byte lacks bit 7
    short_packet,    // 5.0: fewer bytes than a header, or than PBC and the header need
    wrong_count,     // 5.0: PBC is not the count of the bytes after it
    message_overrun, // 5.0: a message whose fields or text run past the packet
    unknown_version, // 5.0: VER is not 0 (5.00)
    bad_escape,      // 5.0 wrapped: a DLE followed by neither DLE nor STX
    cut_short,       // 5.0 stream: a new DLE/STX before the packet was whole
    stray_bytes,     // 5.0 stream: bytes outside a packet, skipped to the next DLE/STX
};

// What a fault is, as a phrase for a line.
char const* tsl_fault_text(tsl_fault fault) noexcept;

// One display's tally. number is the tally as a number, which the byte map
// turns into a value: for 3.1, tally 1 as 1 and tally 2 as 2 (both, 3);
// for 5.0, the colours of its three tally fields combined (red 1, green 2,
// amber 3).
inline constexpr std::uint16_t tsl_all = 0xFFFF; // 5.0's index or screen: every one
struct tsl_message {
    bool screened = false; // 5.0: screen names one; 3.1 has none
    std::uint16_t screen = 0;
    std::uint16_t address = 0; // 3.1's 0 to 126, 5.0's index
    std::uint8_t number = 0;   // 0 to 3
    bool control_data = false; // 5.0: CONTROL bit 15; not a tally
};

// --- 3.1 ------------------------------------------------------------------

inline constexpr std::size_t tsl31_frame_size = 18;

// One frame, tsl31_frame_size bytes: its address and tally bits. Only bits
// 0 and 1 of the control byte make the number; the brightness bits (some
// senders write them into 6 and 7) and tallies 3 and 4 are not read.
tsl_fault read_tsl31_frame(std::uint8_t const* frame, tsl_message& out) noexcept;

// A datagram: one frame or several joined. frame_length when its size is
// not a whole number of frames; each frame must then be read alone.
tsl_fault check_tsl31_datagram(std::size_t size) noexcept;

// A 3.1 byte stream (TCP, serial): frames back to back, nothing between.
// A frame is only ever found by counting, so one whose first byte lacks
// bit 7 means the count is lost: the stream cannot be trusted after it.
struct tsl31_stream {
    std::uint8_t frame[tsl31_frame_size]{};
    std::size_t length = 0;
};

enum class tsl_stream_event : std::uint8_t {
    more,   // every byte given was taken; nothing complete
    packet, // a whole frame or packet is in the stream's buffer
    fault,  // fault says what; for 3.1 the stream is lost
};

struct tsl_stream_step {
    std::size_t used; // bytes taken, up to and with the event
    tsl_stream_event event;
    tsl_fault fault;
};

tsl_stream_step split_tsl31_bytes(tsl31_stream& stream, std::uint8_t const* data, std::size_t size) noexcept;

// --- 5.0 ------------------------------------------------------------------

// PBC is 16 bits: a packet's largest size, its own two bytes with it.
inline constexpr std::size_t tsl50_packet_most = 2 + 0xFFFF;
inline constexpr std::uint8_t tsl50_dle = 0xFE;
inline constexpr std::uint8_t tsl50_stx = 0x02;

// A packet, unwrapped, checked whole before any of it is read, so that a
// fault anywhere takes nothing of it.
struct tsl50_packet {
    std::uint8_t const* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0; // the next message
    std::uint16_t screen = 0;
    bool utf16 = false;
    bool screen_control = false; // FLAGS bit 1: no display messages follow
};

tsl_fault open_tsl50_packet(std::uint8_t const* data, std::size_t size, tsl50_packet& out) noexcept;

// The next display message of an opened packet; false after the last.
bool next_tsl50_message(tsl50_packet& packet, tsl_message& out) noexcept;

// A datagram, plain or wrapped as a stream wraps it (DLE/STX first, each
// DLE doubled), unwrapped into out (room for tsl50_packet_most bytes). A
// plain packet whose PBC is 0x02FE also begins FE 02: a datagram whose
// size fits its PBC is taken as plain.
tsl_fault unwrap_tsl50_datagram(std::uint8_t const* data, std::size_t size, std::uint8_t* out,
                                std::size_t& out_size) noexcept;

// A 5.0 byte stream: each packet after DLE/STX, each DLE in it doubled;
// PBC counts the bytes as unwrapped. After a fault the stream finds its
// way back at the next DLE/STX.
struct tsl50_stream {
    std::uint8_t packet[tsl50_packet_most]{};
    std::size_t length = 0;
    std::uint8_t phase = 0; // the splitter's own
};

tsl_stream_step split_tsl50_bytes(tsl50_stream& stream, std::uint8_t const* data, std::size_t size) noexcept;

// --- the map --------------------------------------------------------------

// Which address a slot follows: none, or an address, on one screen of 5.0
// or (unscreened) on every screen and in 3.1.
struct tsl_follow {
    bool follows = false;
    bool screened = false;
    std::uint16_t screen = 0;
    std::uint16_t address = 0;
};

struct tsl_map {
    tsl_follow slots[tally_value_count]{};
    std::uint8_t bytes[4]{}; // the value each tally number becomes
};

// Tally slots 1 to 8 follow addresses 1 to 8 as sent on the wire, talent
// and the GPIs none; each number becomes the byte of the same number.
// constexpr, so that a run's state is made at build time, not at its start.
constexpr tsl_map default_tsl_map() noexcept
{
    tsl_map map{};
    for (std::size_t slot = 0; slot < 8; ++slot) {
        map.slots[slot].follows = true;
        map.slots[slot].address = static_cast<std::uint16_t>(slot + 1);
    }
    for (std::uint8_t number = 0; number < 4; ++number) {
        map.bytes[number] = number;
    }
    return map;
}

// What each slot last took from the address it follows: a message changes
// a slot only when its tally differs from that, so a sender's refresh
// costs nothing and never undoes a value a line set since.
struct tsl_memory {
    bool heard[tally_value_count]{};
    std::uint8_t number[tally_value_count]{};
};

// The slots a message changes, as bits (1 << slot index), their values
// set in values (report order, without the report ID). follows: some slot
// follows the message's address, changed or not.
struct tsl_apply {
    unsigned changed = 0;
    bool follows = false;
};

tsl_apply apply_tsl_message(tsl_map const& map, tsl_memory& memory, tsl_message const& message,
                            std::uint8_t (&values)[tally_value_count]) noexcept;

// --- a whole packet -------------------------------------------------------

// What a packet told beside its changes: a message the caller says a word
// of, to whom the decoder leaves the words.
enum class tsl_note : std::uint8_t {
    off_map,        // an address no slot follows: nothing changed
    control_data,   // a 5.0 message of control data: skipped by its length
    screen_control, // a 5.0 packet of screen control data: skipped whole
};

struct tsl_taken {
    tsl_fault fault = tsl_fault::none; // a fault takes nothing of the packet
    unsigned changed = 0;              // the slots changed, as apply_tsl_message's
};

// One 3.1 frame or one unwrapped 5.0 packet, checked, then each message
// applied in order; note(tsl_note, tsl_message const&) for each word.
template <typename Note>
tsl_taken take_tsl_packet(tsl_version version, std::uint8_t const* data, std::size_t size, tsl_map const& map,
                          tsl_memory& memory, std::uint8_t (&values)[tally_value_count], Note&& note) noexcept
{
    tsl_taken taken{};
    tsl_message message{};
    if (version == tsl_version::v31) {
        taken.fault = size == tsl31_frame_size ? read_tsl31_frame(data, message) : tsl_fault::frame_length;
        if (taken.fault == tsl_fault::none) {
            tsl_apply const applied = apply_tsl_message(map, memory, message, values);
            taken.changed = applied.changed;
            if (!applied.follows) {
                note(tsl_note::off_map, message);
            }
        }
        return taken;
    }
    tsl50_packet packet{};
    taken.fault = open_tsl50_packet(data, size, packet);
    if (taken.fault != tsl_fault::none) {
        return taken;
    }
    if (packet.screen_control) {
        message.screened = packet.screen != tsl_all;
        message.screen = packet.screen;
        note(tsl_note::screen_control, message);
    }
    while (next_tsl50_message(packet, message)) {
        if (message.control_data) {
            note(tsl_note::control_data, message);
            continue;
        }
        tsl_apply const applied = apply_tsl_message(map, memory, message, values);
        taken.changed |= applied.changed;
        if (!applied.follows) {
            note(tsl_note::off_map, message);
        }
    }
    return taken;
}
