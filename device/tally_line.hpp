#pragma once

#include "tally_report.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// A line of input to tally-serve: the eleven values tally-send takes as
// arguments, separated by spaces or tabs, each converted as tally-send
// converts an argument. The longest line taken, in bytes before its
// newline; a longer one is refused whole.
inline constexpr std::size_t tally_line_max = 255;

enum class tally_line_kind : std::uint8_t {
    report, // eleven values: the report is set
    blank,  // nothing but spaces and tabs: ignored, no fault
    count,  // another count of values: values says how many
};

struct tally_line {
    tally_line_kind kind = tally_line_kind::blank;
    std::size_t values = 0;
    tally_report report{};
};

// Reads one line, its newline already taken off; one CR at its end is
// dropped, as nc and Windows end lines with CR LF. A value is a run of bytes
// other than space and tab, read as tally_value_byte reads an argument, so
// a NUL within it ends it there as it ends an argument. Pure; the line must
// be at most tally_line_max bytes (a longer one is the splitter's fault to
// report, never parsed).
tally_line parse_tally_line(std::string_view text) noexcept;

// Cuts a byte stream into lines in a buffer of its own, fixed in size: a
// line longer than tally_line_max is never held, only skipped to its
// newline. One splitter serves one stream (stdin, a connection, a
// datagram), so that lines of different streams never mix.
struct tally_line_splitter {
    std::array<char, tally_line_max> text{};
    std::size_t length = 0;
    unsigned long long number = 1; // the line in text, or just told over-long, from 1
    bool overlong = false;         // the line being read passed the limit
    bool returned = false;         // text holds a line already handed out
};

enum class tally_split_event : std::uint8_t {
    more,     // every byte given was taken; no line is complete
    line,     // a whole line is in text[0, length)
    overlong, // the line being read just passed the limit: it is skipped
};

struct tally_split_step {
    std::size_t used; // bytes of the input taken, up to and with the event
    tally_split_event event;
};

// Takes bytes until a line completes, the line being read passes the limit
// (told once a line), or the input runs out. A line's text stays in the
// splitter until the next call. Call again with the rest of the input
// (data + used) until the event is more.
tally_split_step split_tally_bytes(tally_line_splitter& splitter, char const* data, std::size_t size) noexcept;

// The end of the stream: true when a last line without its newline is in
// text[0, length), to be taken as a line. A skipped over-long line, or
// nothing, gives false. Nothing of the stream is held after it but that
// line.
bool finish_tally_bytes(tally_line_splitter& splitter) noexcept;
