#include "tally_line.hpp"

namespace {

constexpr bool is_separator(char c) noexcept
{
    return c == ' ' || c == '\t';
}

// Where the last line handed out ends, the next one starts.
void start_next_line(tally_line_splitter& splitter) noexcept
{
    if (splitter.returned) {
        splitter.returned = false;
        splitter.length = 0;
        ++splitter.number;
    }
}

} // namespace

tally_line parse_tally_line(std::string_view text) noexcept
{
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    if (text.size() > tally_line_max) {
        // Never the case for a splitter's line; refused rather than read
        // past the copy below.
        return {.kind = tally_line_kind::count, .values = 0, .report = {}};
    }
    // Each value NUL-ended in a copy, since tally_value_byte reads to a NUL
    // and would skip a following space as leading white space.
    std::array<char, tally_line_max + 1> copy{};
    std::array<char const*, tally_value_count> starts{};
    std::size_t values = 0;
    bool in_value = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (is_separator(c)) {
            in_value = false;
            continue; // copy[i] stays NUL
        }
        copy[i] = c;
        if (!in_value) {
            if (values < tally_value_count) {
                starts[values] = &copy[i];
            }
            ++values;
            in_value = true;
        }
    }
    if (values == 0) {
        return {.kind = tally_line_kind::blank, .values = 0, .report = {}};
    }
    if (values != tally_value_count) {
        return {.kind = tally_line_kind::count, .values = values, .report = {}};
    }
    return {.kind = tally_line_kind::report, .values = values, .report = make_tally_report(starts)};
}

tally_split_step split_tally_bytes(tally_line_splitter& splitter, char const* data, std::size_t size) noexcept
{
    start_next_line(splitter);
    for (std::size_t i = 0; i < size; ++i) {
        char const c = data[i];
        if (c == '\n') {
            if (splitter.overlong) {
                // The skipped line ends here; it was told when it passed
                // the limit.
                splitter.overlong = false;
                splitter.length = 0;
                ++splitter.number;
                continue;
            }
            splitter.returned = true;
            return {.used = i + 1, .event = tally_split_event::line};
        }
        if (splitter.overlong) {
            continue;
        }
        if (splitter.length == splitter.text.size()) {
            splitter.overlong = true;
            splitter.length = 0;
            return {.used = i + 1, .event = tally_split_event::overlong};
        }
        splitter.text[splitter.length++] = c;
    }
    return {.used = size, .event = tally_split_event::more};
}

bool finish_tally_bytes(tally_line_splitter& splitter) noexcept
{
    start_next_line(splitter);
    bool const last_line = !splitter.overlong && splitter.length > 0;
    splitter.overlong = false;
    // Handed out like any line: the next use starts afresh.
    splitter.returned = last_line;
    if (!last_line) {
        splitter.length = 0;
    }
    return last_line;
}
