#include "tsl.hpp"

namespace {

std::uint16_t u16(std::uint8_t const* p) noexcept
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::size_t tsl50_header = 6;  // PBC, VER, FLAGS, SCREEN
constexpr std::size_t tsl50_message = 6; // INDEX, CONTROL, LENGTH

// The tally of a 5.0 CONTROL word: its three fields' colours together, so
// that program (red) and preview (green) at once read as amber.
std::uint8_t tsl50_number(std::uint16_t control) noexcept
{
    return static_cast<std::uint8_t>((control & 3) | ((control >> 2) & 3) | ((control >> 4) & 3));
}

// The 5.0 stream splitter's phases.
enum phase : std::uint8_t {
    hunting,      // outside a packet, looking for DLE
    hunting_dle,  // outside, a DLE just seen
    body,         // inside a packet
    body_dle,     // inside, a DLE just seen
    lost,         // outside, after bytes that were no packet's: said once
    lost_dle,
};

} // namespace

char const* tsl_fault_text(tsl_fault fault) noexcept
{
    switch (fault) {
    case tsl_fault::none:
        return "no fault";
    case tsl_fault::frame_length:
        return "not a whole number of 18-byte frames";
    case tsl_fault::no_address_bit:
        return "a frame whose first byte lacks bit 7";
    case tsl_fault::short_packet:
        return "a packet cut short";
    case tsl_fault::wrong_count:
        return "a byte count (PBC) that is not the packet's";
    case tsl_fault::message_overrun:
        return "a message that runs past its packet";
    case tsl_fault::unknown_version:
        return "a version other than 5.00";
    case tsl_fault::bad_escape:
        return "a DLE followed by neither DLE nor STX";
    case tsl_fault::cut_short:
        return "a packet cut short by the next one's start";
    case tsl_fault::stray_bytes:
        return "bytes outside a packet";
    }
    return "a fault";
}

tsl_fault read_tsl31_frame(std::uint8_t const* frame, tsl_message& out) noexcept
{
    if ((frame[0] & 0x80) == 0) {
        return tsl_fault::no_address_bit;
    }
    out = tsl_message{};
    out.address = static_cast<std::uint16_t>(frame[0] & 0x7F);
    out.number = static_cast<std::uint8_t>(frame[1] & 3);
    return tsl_fault::none;
}

tsl_fault check_tsl31_datagram(std::size_t size) noexcept
{
    return size == 0 || size % tsl31_frame_size != 0 ? tsl_fault::frame_length : tsl_fault::none;
}

tsl_stream_step split_tsl31_bytes(tsl31_stream& stream, std::uint8_t const* data, std::size_t size) noexcept
{
    std::size_t used = 0;
    while (used < size) {
        std::uint8_t const byte = data[used++];
        if (stream.length == 0 && (byte & 0x80) == 0) {
            return {.used = used, .event = tsl_stream_event::fault, .fault = tsl_fault::no_address_bit};
        }
        stream.frame[stream.length++] = byte;
        if (stream.length == tsl31_frame_size) {
            stream.length = 0;
            return {.used = used, .event = tsl_stream_event::packet, .fault = tsl_fault::none};
        }
    }
    return {.used = used, .event = tsl_stream_event::more, .fault = tsl_fault::none};
}

tsl_fault open_tsl50_packet(std::uint8_t const* data, std::size_t size, tsl50_packet& out) noexcept
{
    if (size < 2) {
        return tsl_fault::short_packet;
    }
    std::size_t const count = u16(data);
    if (count + 2 > size) {
        return tsl_fault::short_packet;
    }
    if (count + 2 != size) {
        return tsl_fault::wrong_count;
    }
    if (size < tsl50_header) {
        return tsl_fault::short_packet;
    }
    if (data[2] != 0) {
        return tsl_fault::unknown_version;
    }
    out = tsl50_packet{};
    out.data = data;
    out.size = size;
    out.at = tsl50_header;
    out.screen = u16(data + 4);
    out.utf16 = (data[3] & 1) != 0;
    out.screen_control = (data[3] & 2) != 0;
    if (out.screen_control) {
        // Its format is not defined: nothing of it is read.
        out.at = size;
        return tsl_fault::none;
    }
    for (std::size_t at = tsl50_header; at < size;) {
        if (size - at < tsl50_message) {
            return tsl_fault::message_overrun;
        }
        std::size_t const length = u16(data + at + 4);
        if (size - at - tsl50_message < length) {
            return tsl_fault::message_overrun;
        }
        at += tsl50_message + length;
    }
    return tsl_fault::none;
}

bool next_tsl50_message(tsl50_packet& packet, tsl_message& out) noexcept
{
    if (packet.at >= packet.size) {
        return false;
    }
    std::uint8_t const* const m = packet.data + packet.at;
    std::uint16_t const control = u16(m + 2);
    out = tsl_message{};
    out.screened = packet.screen != tsl_all;
    out.screen = packet.screen;
    out.address = u16(m);
    out.control_data = (control & 0x8000) != 0;
    out.number = out.control_data ? 0 : tsl50_number(control);
    packet.at += tsl50_message + u16(m + 4);
    return true;
}

tsl_fault unwrap_tsl50_datagram(std::uint8_t const* data, std::size_t size, std::uint8_t* out,
                                std::size_t& out_size) noexcept
{
    bool const wrapped = size >= 2 && data[0] == tsl50_dle && data[1] == tsl50_stx && size != 0x02FEu + 2;
    out_size = 0;
    if (!wrapped) {
        for (std::size_t i = 0; i < size && i < tsl50_packet_most; ++i) {
            out[out_size++] = data[i];
        }
        return size > tsl50_packet_most ? tsl_fault::wrong_count : tsl_fault::none;
    }
    for (std::size_t i = 2; i < size; ++i) {
        std::uint8_t const byte = data[i];
        if (byte == tsl50_dle) {
            if (i + 1 >= size || data[i + 1] != tsl50_dle) {
                return tsl_fault::bad_escape;
            }
            ++i;
        }
        if (out_size == tsl50_packet_most) {
            return tsl_fault::wrong_count;
        }
        out[out_size++] = byte;
    }
    return tsl_fault::none;
}

tsl_stream_step split_tsl50_bytes(tsl50_stream& stream, std::uint8_t const* data, std::size_t size) noexcept
{
    std::size_t used = 0;
    while (used < size) {
        std::uint8_t const byte = data[used++];
        switch (stream.phase) {
        case hunting:
        case lost:
            if (byte == tsl50_dle) {
                stream.phase = stream.phase == hunting ? hunting_dle : lost_dle;
            } else if (stream.phase == hunting) {
                stream.phase = lost;
                return {.used = used, .event = tsl_stream_event::fault, .fault = tsl_fault::stray_bytes};
            }
            break;
        case hunting_dle:
        case lost_dle:
            if (byte == tsl50_stx) {
                stream.phase = body;
                stream.length = 0;
            } else if (stream.phase == hunting_dle) {
                stream.phase = lost;
                return {.used = used, .event = tsl_stream_event::fault, .fault = tsl_fault::stray_bytes};
            } else {
                stream.phase = byte == tsl50_dle ? lost_dle : lost;
            }
            break;
        case body:
        case body_dle:
            if (stream.phase == body && byte == tsl50_dle) {
                stream.phase = body_dle;
                break;
            }
            if (stream.phase == body_dle) {
                if (byte == tsl50_stx) {
                    stream.length = 0;
                    stream.phase = body;
                    return {.used = used, .event = tsl_stream_event::fault, .fault = tsl_fault::cut_short};
                }
                if (byte != tsl50_dle) {
                    stream.phase = lost;
                    return {.used = used, .event = tsl_stream_event::fault, .fault = tsl_fault::bad_escape};
                }
                stream.phase = body;
            }
            stream.packet[stream.length++] = byte;
            // Whole once it holds PBC's count after PBC; PBC's 16 bits
            // bound it within the buffer.
            if (stream.length >= 2 && stream.length == 2u + u16(stream.packet)) {
                stream.phase = hunting;
                return {.used = used, .event = tsl_stream_event::packet, .fault = tsl_fault::none};
            }
            break;
        default:
            stream.phase = hunting;
            break;
        }
    }
    return {.used = used, .event = tsl_stream_event::more, .fault = tsl_fault::none};
}

tsl_apply apply_tsl_message(tsl_map const& map, tsl_memory& memory, tsl_message const& message,
                            std::uint8_t (&values)[tally_value_count]) noexcept
{
    tsl_apply result{};
    if (message.control_data) {
        return result;
    }
    // 5.0's index 0xFFFF: every slot that follows an address (3.1's
    // addresses stop at 127).
    bool const every_address = message.address == tsl_all;
    for (std::size_t slot = 0; slot < tally_value_count; ++slot) {
        tsl_follow const& f = map.slots[slot];
        if (!f.follows) {
            continue;
        }
        if (f.screened && message.screened && f.screen != message.screen) {
            continue;
        }
        if (f.screened && !message.screened && message.screen != tsl_all) {
            continue; // a 3.1 message: no screen at all
        }
        if (f.address != message.address && !every_address) {
            continue;
        }
        result.follows = true;
        if (memory.heard[slot] && memory.number[slot] == message.number) {
            continue;
        }
        memory.heard[slot] = true;
        memory.number[slot] = message.number;
        values[slot] = map.bytes[message.number & 3];
        result.changed |= 1u << slot;
    }
    return result;
}
