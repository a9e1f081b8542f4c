// libFuzzer target: the line splitter and parser against a model built the
// plain way, on a stream cut into pieces of a size the input's first byte
// gives. The model splits the whole stream at its newlines, then each line
// at spaces and tabs into strings, which tally-send's conversion reads as
// it reads arguments.

#include "tally_line.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct seen {
    bool overlong;
    std::string text;
    bool operator==(seen const&) const = default;
};

std::vector<seen> model_lines(std::string const& stream)
{
    std::vector<seen> lines;
    std::size_t start = 0;
    while (start < stream.size()) {
        std::size_t const end = stream.find('\n', start);
        std::size_t const stop = end == std::string::npos ? stream.size() : end;
        std::string const line = stream.substr(start, stop - start);
        if (line.size() > tally_line_max) {
            lines.push_back({true, ""});
        } else if (end != std::string::npos || !line.empty()) {
            lines.push_back({false, line});
        }
        start = stop + 1;
    }
    return lines;
}

void check_parse(std::string const& line)
{
    std::string text = line;
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    std::vector<std::string> values;
    std::string value;
    for (char const c : text + " ") {
        if (c == ' ' || c == '\t') {
            if (!value.empty()) {
                values.push_back(value);
            }
            value.clear();
        } else {
            value += c;
        }
    }
    tally_line const parsed = parse_tally_line(line);
    if (parsed.values != values.size()) {
        std::abort();
    }
    tally_line_kind const kind = values.empty()                      ? tally_line_kind::blank
                                 : values.size() == tally_value_count ? tally_line_kind::report
                                                                      : tally_line_kind::count;
    if (parsed.kind != kind) {
        std::abort();
    }
    if (kind == tally_line_kind::report) {
        std::array<char const*, tally_value_count> texts{};
        for (std::size_t k = 0; k < tally_value_count; ++k) {
            texts[k] = values[k].c_str(); // an argument ends at its first NUL
        }
        if (parsed.report != make_tally_report(texts)) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::size_t const piece = 1 + data[0];
    std::string const stream(reinterpret_cast<char const*>(data) + 1, size - 1);
    tally_line_splitter splitter;
    std::vector<seen> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        char const* bytes = stream.data() + at;
        std::size_t left = std::min(piece, stream.size() - at);
        while (left > 0) {
            tally_split_step const step = split_tally_bytes(splitter, bytes, left);
            if (step.used == 0 || step.used > left) {
                std::abort();
            }
            bytes += step.used;
            left -= step.used;
            if (step.event == tally_split_event::line) {
                got.push_back({false, std::string(splitter.text.data(), splitter.length)});
            } else if (step.event == tally_split_event::overlong) {
                got.push_back({true, ""});
            }
        }
    }
    if (finish_tally_bytes(splitter)) {
        got.push_back({false, std::string(splitter.text.data(), splitter.length)});
    }
    if (got != model_lines(stream)) {
        std::abort();
    }
    for (seen const& line : got) {
        if (!line.overlong) {
            check_parse(line.text);
        }
    }
    return 0;
}
