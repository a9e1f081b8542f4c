// tally-serve: holds the first tally device for as long as it runs, and
// writes it one report for each line of eleven values that comes, from
// standard input and from the UDP and TCP listeners it is given, in the
// order the lines come. When the device goes, it waits for it and writes it
// the last state again when it is back.
//
// Nothing but --help's and --version's text is written to standard output.
// Standard error gets one line for each refused line or peer and for each
// change of the device.
// Exit status: 0 on SIGTERM or SIGINT (Ctrl-C, Ctrl-Break), and at the end
// of standard input with no listener when the last state reached the
// device or none was given; 1 when it did not, or a listener cannot be
// made; 2 for a usage error.

#include "hid_link.hpp"
#include "serve_net.hpp"
#include "serve_options.hpp"
#include "tally_line.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The device is opened again at most this often while it is away, and
// probed this often while it is held and the input is silent.
constexpr int device_period_ms = 250;
// Input reports the probe reads (and drops) at most per period: a device
// that sends more does no harm, its reports only stay queued.
constexpr int probe_reads = 4;

// One line to standard error, prefixed, written in one go so that lines
// never mix with another writer's, and flushed: Windows' C run time may
// buffer standard error where it is a pipe. Nothing is left to do when
// standard error itself fails.
template <typename... Values>
void say(char const* format, Values... values) noexcept
{
    constexpr char prefix[] = "tally-serve: ";
    char line[512];
    std::memcpy(line, prefix, sizeof prefix - 1);
    std::size_t used = sizeof prefix - 1;
    std::size_t const room = sizeof line - used - 1; // and the newline
    int more = 0;
    if constexpr (sizeof...(Values) == 0) {
        more = std::snprintf(line + used, room, "%s", format);
    } else {
        more = std::snprintf(line + used, room, format, values...);
    }
    used += more < 0 ? 0 : std::min(static_cast<std::size_t>(more), room - 1);
    line[used++] = '\n';
    (void)std::fwrite(line, 1, used, stderr);
    (void)std::fflush(stderr);
}

// --- the device ---------------------------------------------------------

struct device_state {
    hid_device* device = nullptr;
    bool have_state = false; // a state was ever given
    bool delivered = false;  // hidapi took the whole of the last state
    tally_report last{};
    bool waiting_told = false; // "waiting" was said since the device was last held
    bool reads_work = false;   // a read of this handle has answered without error
    bool ever_held = false;
    long long next_open_ms = 0;
    long long next_probe_ms = 0;
};

void lose_device(device_state& state, long long now) noexcept
{
    close_tally_device(state.device);
    state.device = nullptr;
    state.delivered = false;
    state.next_open_ms = now + device_period_ms;
    if (!state.waiting_told) {
        say("tally device gone; waiting for it");
        state.waiting_told = true;
    }
}

// The state is the last one given, delivered or not: while the device is
// away only it is kept, and it goes out when the device is back.
void deliver(device_state& state, tally_report const& report, long long now) noexcept
{
    state.last = report;
    state.have_state = true;
    state.delivered = false;
    if (state.device == nullptr) {
        return;
    }
    if (write_tally_report(state.device, report)) {
        state.delivered = true;
        state.next_probe_ms = now + device_period_ms;
    } else {
        lose_device(state, now);
    }
}

void try_open(device_state& state, long long now) noexcept
{
    state.next_open_ms = now + device_period_ms;
    state.device = open_tally_device();
    state.reads_work = false;
    if (state.device == nullptr) {
        return;
    }
    state.next_probe_ms = now + device_period_ms;
    bool const first = !state.ever_held;
    state.ever_held = true;
    if (!state.have_state) {
        say(first ? "tally device found" : "tally device back");
        state.waiting_told = false;
        return;
    }
    if (!write_tally_report(state.device, state.last)) {
        // Gone again at once: still waiting, and already said so.
        lose_device(state, now);
        return;
    }
    state.delivered = true;
    say(first ? "tally device found; last state sent" : "tally device back; last state sent again");
    state.waiting_told = false;
}

// A held device that went away while the input was silent: hidapi's read
// answers -1 once it is gone, on every back end (hidraw's poll sees the
// node hung up, libusb's read thread ends with the device, Windows' read
// fails). A handle that has never been read may simply not be readable
// (Windows reads a device without input reports at length 0, and fails):
// there the device's listing tells whether it is still attached.
void probe(device_state& state, long long now) noexcept
{
    state.next_probe_ms = now + device_period_ms;
    unsigned char input[64];
    for (int i = 0; i < probe_reads; ++i) {
        int const read = hid_read_timeout(state.device, input, sizeof input, 0);
        if (read == 0) {
            state.reads_work = true;
            return;
        }
        if (read > 0) {
            state.reads_work = true;
            continue; // an input report, dropped
        }
        if (!state.reads_work) {
            hid_device_info* const listed = hid_enumerate(tally_vendor_id, tally_product_id);
            if (listed != nullptr) {
                hid_free_enumeration(listed);
                return;
            }
        }
        lose_device(state, now);
        return;
    }
}

// --- lines -------------------------------------------------------------

struct dark_timer {
    long long after_ms = 0; // 0: never
    long long due_ms = 0;   // 0: not armed
};

// One line from a source named by from (e.g. "stdin line 7").
void take_line(std::string_view text, char const* from, device_state& state, dark_timer& dark,
               long long now) noexcept
{
    tally_line const line = parse_tally_line(text);
    switch (line.kind) {
    case tally_line_kind::blank:
        return;
    case tally_line_kind::count:
        say("%s: %zu value%s, not 11; nothing sent", from, line.values, line.values == 1 ? "" : "s");
        return;
    case tally_line_kind::report:
        deliver(state, line.report, now);
        if (dark.after_ms > 0) {
            dark.due_ms = now + dark.after_ms;
        }
        return;
    }
}

void tell_overlong(char const* from) noexcept
{
    say("%s: line longer than %zu bytes; nothing sent", from, tally_line_max);
}

// Every line in data, through one stream's splitter; with line numbers
// in what the faults name where numbered.
void take_bytes(tally_line_splitter& splitter, char const* data, std::size_t size, char const* source,
                bool numbered, device_state& state, dark_timer& dark, long long now) noexcept
{
    char from[128];
    while (size > 0) {
        tally_split_step const step = split_tally_bytes(splitter, data, size);
        data += step.used;
        size -= step.used;
        if (numbered) {
            (void)std::snprintf(from, sizeof from, "%s line %llu", source, splitter.number);
        } else {
            (void)std::snprintf(from, sizeof from, "%s", source);
        }
        if (step.event == tally_split_event::line) {
            take_line({splitter.text.data(), splitter.length}, from, state, dark, now);
        } else if (step.event == tally_split_event::overlong) {
            tell_overlong(from);
        }
    }
}

void finish_bytes(tally_line_splitter& splitter, char const* source, bool numbered, device_state& state,
                  dark_timer& dark, long long now) noexcept
{
    if (finish_tally_bytes(splitter)) {
        char from[128];
        if (numbered) {
            (void)std::snprintf(from, sizeof from, "%s line %llu", source, splitter.number);
        } else {
            (void)std::snprintf(from, sizeof from, "%s", source);
        }
        take_line({splitter.text.data(), splitter.length}, from, state, dark, now);
    }
}

// --- the run ------------------------------------------------------------

struct connection {
    net_socket socket = no_socket;
    char peer[72]{}; // "tcp " and the address
    tally_line_splitter splitter{};
};

struct run_state {
    serve_options options{};
    net_listener listeners[net_most_listeners]{};
    std::size_t listener_count = 0;
    connection connections[net_most_connections]{};
    bool stdin_open = true;
    tally_line_splitter stdin_lines{};
    device_state device{};
    dark_timer dark{};
};

bool allowed(run_state const& run, net_peer const& peer) noexcept
{
    if (run.options.allowed_count == 0) {
        return true;
    }
    for (std::size_t i = 0; i < run.options.allowed_count; ++i) {
        if (same_host(run.options.allowed[i].address, peer.address)) {
            return true;
        }
    }
    return false;
}

char datagram[65536];
char chunk[4096];

void read_datagram(run_state& run, net_listener const& listener, long long now) noexcept
{
    net_peer peer{};
    long const size = net_receive_datagram(listener.socket, datagram, sizeof datagram, peer);
    if (size < 0) {
        // A datagram lost in the kernel (an ICMP error, a short buffer)
        // leaves the socket as it was.
        return;
    }
    char source[96];
    (void)std::snprintf(source, sizeof source, "udp %s", peer.text);
    if (!allowed(run, peer)) {
        say("%s: peer not allowed; datagram refused", source);
        return;
    }
    tally_line_splitter lines{};
    take_bytes(lines, datagram, static_cast<std::size_t>(size), source, false, run.device, run.dark, now);
    finish_bytes(lines, source, false, run.device, run.dark, now);
}

void accept_connection(run_state& run, net_listener const& listener) noexcept
{
    net_peer peer{};
    net_socket const socket = net_accept(listener.socket, peer);
    if (socket == no_socket) {
        return; // the peer gave up before its turn, or no descriptor is left
    }
    if (!allowed(run, peer)) {
        say("tcp %s: peer not allowed; connection refused", peer.text);
        net_close(socket);
        return;
    }
    for (connection& c : run.connections) {
        if (c.socket == no_socket) {
            c.socket = socket;
            (void)std::snprintf(c.peer, sizeof c.peer, "tcp %s", peer.text);
            c.splitter = tally_line_splitter{};
            return;
        }
    }
    say("tcp %s: %zu connections already open; connection refused", peer.text, net_most_connections);
    net_close(socket);
}

void read_connection(run_state& run, connection& c, long long now) noexcept
{
    long const size = net_read(c.socket, chunk, sizeof chunk);
    if (size > 0) {
        take_bytes(c.splitter, chunk, static_cast<std::size_t>(size), c.peer, true, run.device, run.dark, now);
        return;
    }
    if (size < 0 && net_would_block()) {
        return;
    }
    if (size == 0) {
        // A peer that closes after its last line's values has sent a line.
        finish_bytes(c.splitter, c.peer, true, run.device, run.dark, now);
    } else if (c.splitter.length > 0 && !c.splitter.returned) {
        say("%s line %llu: connection broken; its unfinished line not taken", c.peer, c.splitter.number);
    }
    net_close(c.socket);
    c.socket = no_socket;
}

void read_stdin(run_state& run, long long now) noexcept
{
    long const size = net_read_stdin(chunk, sizeof chunk);
    if (size > 0) {
        take_bytes(run.stdin_lines, chunk, static_cast<std::size_t>(size), "stdin", true, run.device, run.dark,
                   now);
        return;
    }
    if (size < 0 && net_would_block()) {
        return;
    }
    if (size < 0) {
        say("stdin: cannot read it (%s); taken as its end", net_error_text());
    }
    finish_bytes(run.stdin_lines, "stdin", true, run.device, run.dark, now);
    run.stdin_open = false;
}

constexpr int stop_tag = 0;
constexpr int stdin_tag = 1;
constexpr int listener_tag = 2;
constexpr int connection_tag = listener_tag + static_cast<int>(net_most_listeners);

long long earliest(long long a, long long b) noexcept
{
    return a == 0 || (b != 0 && b < a) ? b : a;
}

// Runs until a signal, or standard input's end with no listener; returns
// the exit status.
int serve(run_state& run) noexcept
{
    long long now = net_now_ms();
    run.device.device = open_tally_device();
    if (run.device.device == nullptr) {
        say("no tally device; waiting for it");
        run.device.waiting_told = true;
        run.device.next_open_ms = now + device_period_ms;
    } else {
        run.device.ever_held = true;
        run.device.next_probe_ms = now + device_period_ms;
    }
    net_poll_set set{};
    for (;;) {
        if (!run.stdin_open && run.listener_count == 0) {
            return !run.device.have_state || run.device.delivered ? 0 : 1;
        }
        long long due = run.device.device == nullptr ? run.device.next_open_ms : run.device.next_probe_ms;
        due = earliest(due, run.dark.due_ms);
        // Sources in a fixed order, each read once a round: within one
        // source, lines keep theirs.
        net_poll_clear(set);
        net_poll_add_stop(set, stop_tag);
        if (run.stdin_open) {
            net_poll_add_stdin(set, stdin_tag);
        }
        for (std::size_t i = 0; i < run.listener_count; ++i) {
            net_poll_add(set, run.listeners[i].socket, listener_tag + static_cast<int>(i));
        }
        for (std::size_t i = 0; i < net_most_connections; ++i) {
            if (run.connections[i].socket != no_socket) {
                net_poll_add(set, run.connections[i].socket, connection_tag + static_cast<int>(i));
            }
        }
        int const wait_ms = due <= now ? 0 : static_cast<int>(due - now);
        if (!net_poll(set, wait_ms)) {
            say("cannot wait for input (%s)", net_error_text());
            return 1;
        }
        now = net_now_ms();
        for (std::size_t k = 0; k < set.count; ++k) {
            if (!net_poll_ready(set, k)) {
                continue;
            }
            int const tag = set.tags[k];
            if (tag == stop_tag) {
                return 0;
            }
            if (tag == stdin_tag) {
                read_stdin(run, now);
            } else if (tag >= connection_tag) {
                read_connection(run, run.connections[tag - connection_tag], now);
            } else if (run.listeners[tag - listener_tag].datagrams) {
                read_datagram(run, run.listeners[tag - listener_tag], now);
            } else {
                accept_connection(run, run.listeners[tag - listener_tag]);
            }
        }
        if (run.dark.due_ms != 0 && now >= run.dark.due_ms) {
            run.dark.due_ms = 0;
            say("no state for %lld s; all lamps dark", run.dark.after_ms / 1000);
            deliver(run.device, tally_report{}, now);
        }
        if (run.device.device == nullptr && now >= run.device.next_open_ms) {
            try_open(run.device, now);
        } else if (run.device.device != nullptr && now >= run.device.next_probe_ms) {
            probe(run.device, now);
        }
    }
}

void print_usage() noexcept
{
    (void)std::fputs("usage: tally-serve [--udp ADDRESS:PORT]... [--tcp ADDRESS:PORT]... [--allow ADDRESS]..."
                     " [--dark-after SECONDS] (or tally-serve --help)\n",
                     stderr);
}

void print_help() noexcept
{
    (void)std::printf(
        "usage: tally-serve [--udp ADDRESS:PORT]... [--tcp ADDRESS:PORT]...\n"
        "                   [--allow ADDRESS]... [--dark-after SECONDS]\n"
        "Holds the first tally device (USB %04X:%04X) and sends it one report for each\n"
        "line of eleven values, as tally-send takes them, in the order the lines come:\n"
        "from standard input, and from each UDP datagram and TCP connection on the\n"
        "addresses given (127.0.0.1:5840 or [::1]:5840). When the device goes it waits\n"
        "for it, and sends the last state again when it is back.\n"
        "  --allow ADDRESS       take datagrams and connections from these peers only\n"
        "  --dark-after SECONDS  send all zeros once the input has been silent so long\n"
        "Exit status: 0 when ended by a signal, or at the end of standard input with\n"
        "no listener when the last state reached the device (or none was given);\n"
        "1 when it did not, or a listener cannot be made; 2 for a usage error.\n",
        tally_vendor_id, tally_product_id);
}

} // namespace

int main(int argc, char** argv)
{
    static run_state run;
    char why[160];
    switch (read_serve_options(argc, argv, run.options, why, sizeof why)) {
    case serve_request::help:
        print_help();
        return 0;
    case serve_request::version:
        (void)std::printf("tally-serve %s\n", TALLY_VERSION_TEXT);
        return 0;
    case serve_request::wrong:
        say("%s", why);
        print_usage();
        return 2;
    case serve_request::run:
        break;
    }
    run.dark.after_ms = run.options.dark_after_seconds * 1000LL;
    if (!net_start()) {
        return 1;
    }
    int status = 1;
    if (net_take_listeners(run.options, run.listeners, run.listener_count)) {
        status = serve(run);
    }
    for (connection const& c : run.connections) {
        if (c.socket != no_socket) {
            net_close(c.socket);
        }
    }
    for (std::size_t i = 0; i < run.listener_count; ++i) {
        net_close(run.listeners[i].socket);
    }
    if (run.device.device != nullptr) {
        close_tally_device(run.device.device);
    }
    net_stop();
    return status;
}
