// libFuzzer target: tally-serve's TSL decoder on any bytes. The first byte
// picks the version and the size of the reads a stream is cut into; the
// rest is the stream, and also one datagram. What a stream yields must not
// depend on how it was cut (each read whole against byte by byte), every
// packet it yields must read as a datagram does, and a packet changes no
// slot that follows no address and sets only bytes of the map.

#include "tsl.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct event {
    tsl_stream_event kind;
    tsl_fault fault;
    std::vector<std::uint8_t> packet;
    bool operator==(event const&) const = default;
};

tsl50_stream stream50;

std::vector<event> split(bool v31, std::uint8_t const* data, std::size_t size, std::size_t piece)
{
    std::vector<event> events;
    stream50 = tsl50_stream{};
    tsl31_stream stream31{};
    for (std::size_t at = 0; at < size; at += piece) {
        std::uint8_t const* bytes = data + at;
        std::size_t left = std::min(piece, size - at);
        while (left > 0) {
            tsl_stream_step const step =
                v31 ? split_tsl31_bytes(stream31, bytes, left) : split_tsl50_bytes(stream50, bytes, left);
            if (step.used == 0 || step.used > left) {
                std::abort();
            }
            bytes += step.used;
            left -= step.used;
            if (step.event == tsl_stream_event::packet) {
                std::uint8_t const* p = v31 ? stream31.frame : stream50.packet;
                std::size_t const n = v31 ? tsl31_frame_size : stream50.length;
                events.push_back({step.event, step.fault, std::vector<std::uint8_t>(p, p + n)});
            } else if (step.event == tsl_stream_event::fault) {
                events.push_back({step.event, step.fault, {}});
                if (v31) {
                    return events; // the connection is closed there
                }
            }
        }
    }
    return events;
}

void take(tsl_version version, std::uint8_t const* data, std::size_t size)
{
    tsl_map map = default_tsl_map();
    map.bytes[0] = 10;
    map.bytes[1] = 11;
    map.bytes[2] = 12;
    map.bytes[3] = 13;
    tsl_memory memory{};
    std::uint8_t values[tally_value_count]{};
    tsl_taken const taken = take_tsl_packet(version, data, size, map, memory, values, [](tsl_note, tsl_message const&) {});
    for (std::size_t slot = 0; slot < tally_value_count; ++slot) {
        bool const changed = (taken.changed & (1u << slot)) != 0;
        if (changed && (slot >= 8 || taken.fault != tsl_fault::none || values[slot] < 10 || values[slot] > 13)) {
            std::abort();
        }
        if (!changed && values[slot] != 0) {
            std::abort();
        }
    }
}

std::uint8_t unwrapped[tsl50_packet_most];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    bool const v31 = (data[0] & 0x80) != 0;
    std::size_t const piece = 1 + (data[0] & 0x7F);
    std::uint8_t const* const stream = data + 1;
    std::size_t const length = size - 1;
    std::vector<event> const whole = split(v31, stream, length, piece);
    if (whole != split(v31, stream, length, 1)) {
        std::abort();
    }
    tsl_version const version = v31 ? tsl_version::v31 : tsl_version::v50;
    for (event const& e : whole) {
        if (e.kind != tsl_stream_event::packet) {
            continue;
        }
        take(version, e.packet.data(), e.packet.size());
        if (!v31 && e.packet.size() != 0x02FEu + 2) {
            // Wrapped again, it reads as a datagram to the same packet.
            std::vector<std::uint8_t> wrapped{tsl50_dle, tsl50_stx};
            for (std::uint8_t const b : e.packet) {
                wrapped.push_back(b);
                if (b == tsl50_dle) {
                    wrapped.push_back(b);
                }
            }
            std::size_t n = 0;
            if (unwrap_tsl50_datagram(wrapped.data(), wrapped.size(), unwrapped, n) != tsl_fault::none ||
                std::vector<std::uint8_t>(unwrapped, unwrapped + n) != e.packet) {
                std::abort();
            }
        }
    }
    // The same bytes as one datagram.
    if (v31) {
        if (check_tsl31_datagram(length) == tsl_fault::none) {
            for (std::size_t at = 0; at < length; at += tsl31_frame_size) {
                take(version, stream + at, tsl31_frame_size);
            }
        }
    } else {
        std::size_t n = 0;
        if (unwrap_tsl50_datagram(stream, length, unwrapped, n) == tsl_fault::none) {
            take(version, unwrapped, n);
        }
    }
    return 0;
}
