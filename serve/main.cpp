// tally-serve: holds the first tally device for as long as it runs, and
// keeps the newest state it is given lit: lines of eleven values from
// standard input and from the UDP and TCP listeners it is given. Each
// write sends the newest state known when it starts; a state that a newer
// one replaced before its write could start is skipped, so the lamps never
// lag behind the input. When the device goes, it waits for it and writes
// it the last state again when it is back.
//
// Nothing but --help's and --version's text is written to standard output.
// Standard error, written only as fast as it takes lines without waiting,
// so that it never holds the lamps back, gets a line for each refused line
// or peer (a few a source and kind, then a count) and for each change of
// the device.
// Exit status: 0 on SIGTERM or SIGINT (Ctrl-C, Ctrl-Break), and at the end
// of standard input with no listener when the last state reached the
// device or none was given; 1 when it did not, or a listener cannot be
// made; 2 for a usage error.

#include "hid_link.hpp"
#include "printable.hpp"
#include "serve_device.hpp"
#include "serve_log.hpp"
#include "serve_net.hpp"
#include "serve_options.hpp"
#include "tally_line.hpp"
#include "tsl.hpp"

#include <algorithm>
#include <clocale>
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

// A line's text, prefixed and cut to fit, without its newline; its length.
template <typename... Values>
std::size_t format_line(char (&line)[512], char const* format, Values... values) noexcept
{
    char const* const prefix = log_prefix();
    std::size_t const used = std::strlen(prefix);
    std::memcpy(line, prefix, used);
    std::size_t const room = sizeof line - used - 1; // and the newline
    int more = 0;
    if constexpr (sizeof...(Values) == 0) {
        more = std::snprintf(line + used, room, "%s", format);
    } else {
        more = std::snprintf(line + used, room, format, values...);
    }
    return used + (more < 0 ? 0 : std::min(static_cast<std::size_t>(more), room - 1));
}

// One line to standard error, whole, so that lines never mix with another
// writer's.
template <typename... Values>
void say(char const* format, Values... values) noexcept
{
    char line[512];
    std::size_t used = format_line(line, format, values...);
    line[used++] = '\n';
    log_line(line, used);
}

// --- lines said again and again ------------------------------------------
//
// A peer that floods, or a feed that is wrong on every line, would fill
// standard error and bury the lines that matter. Each kind of fault from
// one source (a peer's address, whatever its port, or standard input) is
// said in full a few times a window; past that the lines are counted, and
// when the window ends the last of them is said with the count of the
// others.

enum class repeat_kind : std::uint8_t { bad_line, refused, broken, accept_failed, tsl_fault, tsl_word };

constexpr long long repeat_window_ms = 10000;
constexpr unsigned repeat_said_most = 5; // lines said in full a window

struct repeat_entry {
    sockaddr_storage host{}; // port zeroed; family AF_UNSPEC for none
    long long window_end_ms = 0;
    unsigned long long more = 0; // lines not said this window
    std::size_t last_length = 0;
    unsigned said = 0;
    bool used = false;
    repeat_kind kind = repeat_kind::bad_line;
    char last[512]{}; // the last of them, prefixed
};

repeat_entry repeats[16];

void end_window(repeat_entry& entry) noexcept
{
    if (entry.more == 1) {
        entry.last[entry.last_length] = '\n';
        log_line(entry.last, entry.last_length + 1);
    } else if (entry.more > 1) {
        char line[512 + 64];
        int const length = std::snprintf(line, sizeof line, "%.*s (and %llu more like it)\n",
                                         static_cast<int>(entry.last_length), entry.last, entry.more - 1);
        if (length > 0) {
            log_line(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
        }
    }
    entry = repeat_entry{};
}

// Each window that has ended (all of them, with force) is closed; the
// earliest that has not, or 0.
long long end_windows(long long now, bool force) noexcept
{
    long long due = 0;
    for (repeat_entry& entry : repeats) {
        if (!entry.used) {
            continue;
        }
        if (force || now >= entry.window_end_ms) {
            end_window(entry);
        } else if (entry.more > 0 && (due == 0 || entry.window_end_ms < due)) {
            due = entry.window_end_ms;
        }
    }
    return due;
}

sockaddr_storage host_of(sockaddr_storage const* address) noexcept
{
    sockaddr_storage host{};
    if (address != nullptr) {
        host = *address;
        if (host.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(host).sin_port = 0;
        } else if (host.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6&>(host).sin6_port = 0;
        }
    }
    return host;
}

// say, for a line of this kind from this source (null: standard input, or
// none).
template <typename... Values>
void say_repeated(repeat_kind kind, sockaddr_storage const* source, long long now, char const* format,
                  Values... values) noexcept
{
    sockaddr_storage const host = host_of(source);
    repeat_entry* entry = nullptr;
    repeat_entry* oldest = &repeats[0];
    for (repeat_entry& e : repeats) {
        if (e.used && e.kind == kind && std::memcmp(&e.host, &host, sizeof host) == 0) {
            entry = &e;
            break;
        }
        if (!e.used || (oldest->used && e.window_end_ms < oldest->window_end_ms)) {
            oldest = &e;
        }
    }
    if (entry != nullptr && now >= entry->window_end_ms) {
        end_window(*entry);
    }
    if (entry == nullptr || !entry->used) {
        entry = entry != nullptr ? entry : oldest;
        if (entry->used) {
            end_window(*entry);
        }
        entry->used = true;
        entry->kind = kind;
        entry->host = host;
        entry->window_end_ms = now + repeat_window_ms;
    }
    if (entry->said < repeat_said_most) {
        ++entry->said;
        say(format, values...);
        return;
    }
    ++entry->more;
    entry->last_length = format_line(entry->last, format, values...);
}

// The earlier of two times, 0 standing for none.
long long earliest(long long a, long long b) noexcept
{
    return a == 0 || (b != 0 && b < a) ? b : a;
}

// --- the device ---------------------------------------------------------

struct device_state {
    hid_device* device = nullptr;
    // The device held, or to be held: once one is opened, that one alone,
    // after every unplug.
    tally_choice choice{};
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
    state.device = open_chosen_device(state.choice);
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
// there the device's listing tells whether it is still attached: this
// device, by its serial number or port, whatever else is listed.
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
        if (!state.reads_work && chosen_device_listed(state.choice)) {
            return;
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

// Where a run of bytes came from: its name in what is said (a datagram's,
// "udp" and its sender, made only when something is said), the host that
// faults are counted against (null for standard input), and when its bytes
// arrived.
struct source {
    char const* name; // null for a datagram: its kind and its host
    bool numbered;    // its lines are counted, and named by number
    sockaddr_storage const* host;
    net_stamp stamp;
    char const* kind = "udp"; // a datagram's: "udp", "tsl 3.1 udp", "tsl 5.0 udp"
};

// The text that names a source, in name (which it may return).
char const* name_of(source const& from, char (&name)[96]) noexcept
{
    if (from.name != nullptr) {
        return from.name;
    }
    char address[net_address_text];
    format_address(*from.host, address, sizeof address);
    (void)std::snprintf(name, sizeof name, "%s %s", from.kind, address);
    return name;
}

// Where a pending value came from, kept for the status line.
struct origin {
    char const* name = nullptr; // as source's
    char const* kind = "udp";
    sockaddr_storage host{};
};

// The newest state read since the last write, and where it came from: a
// line's whole state, and the TSL messages' slots, each with the time its
// bytes arrived, so that the newest of them wins slot by slot.
struct pending_state {
    bool set = false; // a line's
    tally_report report{};
    net_stamp stamp = 0;
    origin from{};
    unsigned tsl_slots = 0; // bits, as apply_tsl_message's
    std::uint8_t tsl_values[tally_value_count]{};
    net_stamp tsl_stamps[tally_value_count]{};
    net_stamp tsl_newest = 0;
    origin tsl_from{};
};

struct run_state;
void take_state(run_state& run, tally_report const& report, source const& from, long long now) noexcept;

// One line from a source.
void take_line(run_state& run, std::string_view text, source const& from, unsigned long long number,
               long long now) noexcept
{
    tally_line const line = parse_tally_line(text);
    switch (line.kind) {
    case tally_line_kind::blank:
        return;
    case tally_line_kind::count: {
        char name[96];
        if (from.numbered) {
            say_repeated(repeat_kind::bad_line, from.host, now, "%s line %llu: %zu value%s, not 11; nothing sent",
                         name_of(from, name), number, line.values, line.values == 1 ? "" : "s");
        } else {
            say_repeated(repeat_kind::bad_line, from.host, now, "%s: %zu value%s, not 11; nothing sent",
                         name_of(from, name), line.values, line.values == 1 ? "" : "s");
        }
        return;
    }
    case tally_line_kind::report:
        take_state(run, line.report, from, now);
        return;
    }
}

// Every line in data, through one stream's splitter.
void take_bytes(run_state& run, tally_line_splitter& splitter, char const* data, std::size_t size,
                source const& from, long long now) noexcept
{
    while (size > 0) {
        tally_split_step const step = split_tally_bytes(splitter, data, size);
        data += step.used;
        size -= step.used;
        if (step.event == tally_split_event::line) {
            take_line(run, {splitter.text.data(), splitter.length}, from, splitter.number, now);
        } else if (step.event == tally_split_event::overlong) {
            char name[96];
            if (from.numbered) {
                say_repeated(repeat_kind::bad_line, from.host, now,
                             "%s line %llu: line longer than %zu bytes; nothing sent", name_of(from, name),
                             splitter.number, tally_line_max);
            } else {
                say_repeated(repeat_kind::bad_line, from.host, now, "%s: line longer than %zu bytes; nothing sent",
                             name_of(from, name), tally_line_max);
            }
        }
    }
}

void finish_bytes(run_state& run, tally_line_splitter& splitter, source const& from, long long now) noexcept
{
    if (finish_tally_bytes(splitter)) {
        take_line(run, {splitter.text.data(), splitter.length}, from, splitter.number, now);
    }
}

// --- the run ------------------------------------------------------------

// A connection's slot is all zero while free, so that the slots, nearly
// all of the run's memory, are zero at start and take no room in the
// program file (see connections).
struct connection {
    net_socket socket{}; // while open
    char peer[100]{}; // "tcp " (or "tsl 5.0 tcp ") and the address
    sockaddr_storage address{};
    serve_protocol protocol = serve_protocol::lines;
    bool open = false;
    // Made anew when a connection is taken; until then zero, as the slot's
    // other bytes are.
    tally_line_splitter splitter{.number = 0};
    tsl31_stream tsl31{};
    tsl50_stream tsl50{};
    long long active_ms = 0; // when it last sent anything, or was taken
};

// The slots live outside the run's state, which has members that are not
// zero at start: with them in it, the whole megabyte, mostly read buffers,
// would be stored in the program file and read in at every start, where
// here it is memory the system hands over zeroed and leaves untouched
// until a connection uses it.
connection connections[net_most_connections];

// Datagrams read from one listener in a round at most, so that a flood on
// one cannot hold back the write: more than its receive buffer holds of
// one-line datagrams at the kernel's default size.
constexpr int datagrams_a_round = 1024;
// Connections taken from one listener in a round at most.
constexpr int accepts_a_round = 16;
// A listener that could not take a connection for want of descriptors or
// memory rests this long: waiting on it would wake at once, again and
// again.
constexpr long long starved_rest_ms = 1000;
// How often the kernel's count of datagrams dropped is said, at most.
constexpr long long drops_said_every_ms = 10000;
// How often lines that standard error had no room for are tried again.
constexpr long long log_retry_ms = 50;
// How often the service manager is told the state, at most.
constexpr long long status_every_ms = 1000;

struct listener_state {
    long long resting_until_ms = 0; // 0: in the wait
    unsigned long long drops_unsaid = 0;
    long long drops_said_ms = 0;
};

struct run_state {
    serve_options options{};
    net_listener listeners[net_most_listeners]{};
    listener_state listening[net_most_listeners]{};
    std::size_t listener_count = 0;
    bool stdin_open = true;
    tally_line_splitter stdin_lines{};
    device_state device{};
    dark_timer dark{};
    pending_state pending{};
    // What each slot last took from the TSL address it follows, and the
    // addresses followed by no slot that were already said (3.1's, 5.0's).
    tsl_memory tsl{};
    std::uint8_t off_map_said[2][65536 / 8]{};
    // The service manager's view: what it is told, and when next.
    bool notify = false;
    long long watchdog_every_ms = 0;
    long long watchdog_due_ms = 0;
    bool status_changed = false;
    long long status_due_ms = 0;
    char last_from[96]{};
};

// The newest state wins: among those read since the last write, the one
// that reached this machine last, by the kernel's receive time (standard
// input's, when it was read); within one source, the last line read.
void take_state(run_state& run, tally_report const& report, source const& from, long long now) noexcept
{
    if (!run.pending.set || from.stamp >= run.pending.stamp) {
        run.pending.set = true;
        run.pending.report = report;
        run.pending.stamp = from.stamp;
        run.pending.from.name = from.name;
        run.pending.from.kind = from.kind;
        if (from.name == nullptr) {
            run.pending.from.host = *from.host;
        }
    }
    if (run.dark.after_ms > 0) {
        run.dark.due_ms = now + run.dark.after_ms;
    }
}

// --- TSL ---------------------------------------------------------------------

// The words a TSL packet calls for, its text never among them.
struct tsl_words {
    run_state& run;
    source const& from;
    tsl_version version;
    long long now;

    void operator()(tsl_note note, tsl_message const& message) const noexcept
    {
        char name[96];
        switch (note) {
        case tsl_note::off_map: {
            // Once an address, so that an off-by-one shows and a sender of
            // many displays does not fill the log.
            std::uint8_t(&said)[65536 / 8] = run.off_map_said[version == tsl_version::v31 ? 0 : 1];
            auto const bit = static_cast<std::uint8_t>(1u << (message.address & 7));
            if ((said[message.address >> 3] & bit) != 0) {
                return;
            }
            said[message.address >> 3] |= bit;
            say_repeated(repeat_kind::tsl_word, from.host, now,
                         "%s: %s %u is followed by no slot; nothing changed (said once an address)",
                         name_of(from, name), version == tsl_version::v31 ? "address" : "index",
                         static_cast<unsigned>(message.address));
            return;
        }
        case tsl_note::control_data:
            say_repeated(repeat_kind::tsl_word, from.host, now, "%s: index %u carries control data; skipped",
                         name_of(from, name), static_cast<unsigned>(message.address));
            return;
        case tsl_note::screen_control:
            say_repeated(repeat_kind::tsl_word, from.host, now, "%s: screen control data; skipped",
                         name_of(from, name));
            return;
        }
    }
};

void say_tsl_fault(tsl_fault fault, source const& from, long long now, char const* outcome) noexcept
{
    char name[96];
    say_repeated(repeat_kind::tsl_fault, from.host, now, "%s: %s; %s", name_of(from, name), tsl_fault_text(fault),
                 outcome);
}

// One 3.1 frame or unwrapped 5.0 packet from an allowed peer. A good one
// is input for --dark-after whatever it changes; a bad one changes nothing.
void take_tsl(run_state& run, tsl_version version, std::uint8_t const* data, std::size_t size, source const& from,
              long long now) noexcept
{
    std::uint8_t values[tally_value_count]{};
    tsl_taken const taken = take_tsl_packet(version, data, size, run.options.tsl, run.tsl, values,
                                            tsl_words{.run = run, .from = from, .version = version, .now = now});
    if (taken.fault != tsl_fault::none) {
        say_tsl_fault(taken.fault, from, now, "nothing taken");
        return;
    }
    if (run.dark.after_ms > 0) {
        run.dark.due_ms = now + run.dark.after_ms;
    }
    if (taken.changed == 0) {
        return;
    }
    pending_state& p = run.pending;
    for (std::size_t slot = 0; slot < tally_value_count; ++slot) {
        if ((taken.changed & (1u << slot)) != 0 &&
            ((p.tsl_slots & (1u << slot)) == 0 || from.stamp >= p.tsl_stamps[slot])) {
            p.tsl_slots |= 1u << slot;
            p.tsl_values[slot] = values[slot];
            p.tsl_stamps[slot] = from.stamp;
        }
    }
    if (from.stamp >= p.tsl_newest) {
        p.tsl_newest = from.stamp;
        p.tsl_from.name = from.name;
        p.tsl_from.kind = from.kind;
        if (from.name == nullptr) {
            p.tsl_from.host = *from.host;
        }
    }
}

// A datagram of a TSL listener: 3.1's frames, or one 5.0 packet.
void take_tsl_datagram(run_state& run, serve_protocol protocol, std::uint8_t const* data, std::size_t size,
                       source const& from, long long now) noexcept
{
    if (protocol == serve_protocol::tsl31) {
        tsl_fault const fault = check_tsl31_datagram(size);
        if (fault != tsl_fault::none) {
            say_tsl_fault(fault, from, now, "nothing taken");
            return;
        }
        for (std::size_t at = 0; at < size; at += tsl31_frame_size) {
            take_tsl(run, tsl_version::v31, data + at, tsl31_frame_size, from, now);
        }
        return;
    }
    static std::uint8_t unwrapped[tsl50_packet_most];
    std::size_t unwrapped_size = 0;
    tsl_fault const fault = unwrap_tsl50_datagram(data, size, unwrapped, unwrapped_size);
    if (fault != tsl_fault::none) {
        say_tsl_fault(fault, from, now, "nothing taken");
        return;
    }
    take_tsl(run, tsl_version::v50, unwrapped, unwrapped_size, from, now);
}

// Bytes of a TSL connection; false when the stream is lost (a 3.1 frame
// without its address bit) and the connection is to be closed.
bool take_tsl_stream(run_state& run, connection& c, std::uint8_t const* data, std::size_t size, source const& from,
                     long long now) noexcept
{
    bool const v31 = c.protocol == serve_protocol::tsl31;
    while (size > 0) {
        tsl_stream_step const step = v31 ? split_tsl31_bytes(c.tsl31, data, size) : split_tsl50_bytes(c.tsl50, data, size);
        data += step.used;
        size -= step.used;
        if (step.event == tsl_stream_event::packet) {
            if (v31) {
                take_tsl(run, tsl_version::v31, c.tsl31.frame, tsl31_frame_size, from, now);
            } else {
                take_tsl(run, tsl_version::v50, c.tsl50.packet, c.tsl50.length, from, now);
            }
        } else if (step.event == tsl_stream_event::fault) {
            if (v31) {
                // Frames are found by counting alone: past this one no
                // byte can be trusted to start a frame.
                say_tsl_fault(step.fault, from, now, "connection closed");
                return false;
            }
            say_tsl_fault(step.fault, from, now,
                          step.fault == tsl_fault::cut_short ? "nothing taken of it"
                                                             : "skipped to the next packet's start");
        }
    }
    return true;
}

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

// One buffer for every read: a datagram's largest, and as much of a
// stream as a round takes at once.
char buffer[65536];

char const* datagram_kind(serve_protocol protocol) noexcept
{
    return protocol == serve_protocol::tsl31 ? "tsl 3.1 udp" : protocol == serve_protocol::tsl50 ? "tsl 5.0 udp" : "udp";
}

void read_datagrams(run_state& run, std::size_t index, long long now) noexcept
{
    net_listener& listener = run.listeners[index];
    for (int i = 0; i < datagrams_a_round; ++i) {
        net_peer peer{};
        net_stamp stamp = 0;
        unsigned dropped = 0;
        long const size = net_receive_datagram(listener, buffer, sizeof buffer, peer, stamp, dropped);
        run.listening[index].drops_unsaid += dropped;
        if (size < 0) {
            // None left, or one lost in the kernel (an ICMP error), which
            // leaves the socket as it was.
            return;
        }
        source const from{.name = nullptr,
                          .numbered = false,
                          .host = &peer.address,
                          .stamp = stamp,
                          .kind = datagram_kind(listener.protocol)};
        if (!allowed(run, peer)) {
            char name[96];
            say_repeated(repeat_kind::refused, &peer.address, now, "%s: peer not allowed; datagram refused",
                         name_of(from, name));
            continue;
        }
        if (listener.protocol != serve_protocol::lines) {
            take_tsl_datagram(run, listener.protocol, reinterpret_cast<std::uint8_t const*>(buffer),
                              static_cast<std::size_t>(size), from, now);
            continue;
        }
        tally_line_splitter lines{};
        take_bytes(run, lines, buffer, static_cast<std::size_t>(size), from, now);
        finish_bytes(run, lines, from, now);
    }
}

void close_connection(connection& c) noexcept
{
    net_close(c.socket);
    c.open = false;
}

// A slot for a new connection: a free one, or the one idle longest, which
// gives way with a line: a peer that vanished without a word (a PC that
// lost power) holds its slot until keepalive finds it gone, and the new
// one is likelier the sender that matters.
connection& slot_for(char const* newcomer) noexcept
{
    connection* idlest = &connections[0];
    for (connection& c : connections) {
        if (!c.open) {
            return c;
        }
        if (c.active_ms < idlest->active_ms) {
            idlest = &c;
        }
    }
    say("%s: idle longest of %zu connections; closed for %s", idlest->peer, net_most_connections, newcomer);
    close_connection(*idlest);
    return *idlest;
}

void accept_connections(run_state& run, std::size_t index, long long now) noexcept
{
    for (int i = 0; i < accepts_a_round; ++i) {
        net_peer peer{};
        bool starved = false;
        net_socket const socket = net_accept(run.listeners[index].socket, peer, starved);
        if (socket == no_socket) {
            if (starved) {
                run.listening[index].resting_until_ms = now + starved_rest_ms;
                say_repeated(repeat_kind::accept_failed, nullptr, now,
                             "cannot take a connection (%s); trying again in %lld s", net_error_text(),
                             starved_rest_ms / 1000);
            }
            return;
        }
        char address[net_address_text];
        format_address(peer.address, address, sizeof address);
        serve_protocol const protocol = run.listeners[index].protocol;
        char name[100];
        (void)std::snprintf(name, sizeof name, "%s %s",
                            protocol == serve_protocol::tsl31   ? "tsl 3.1 tcp"
                            : protocol == serve_protocol::tsl50 ? "tsl 5.0 tcp"
                                                                : "tcp",
                            address);
        if (!allowed(run, peer)) {
            say_repeated(repeat_kind::refused, &peer.address, now, "%s: peer not allowed; connection refused", name);
            net_close(socket);
            continue;
        }
        connection& c = slot_for(name);
        c.open = true;
        c.socket = socket;
        std::memcpy(c.peer, name, sizeof c.peer);
        c.address = peer.address;
        c.protocol = protocol;
        c.splitter = tally_line_splitter{};
        c.tsl31.length = 0;
        c.tsl50.length = 0;
        c.tsl50.phase = 0;
        c.active_ms = now;
    }
}

void read_connection(run_state& run, connection& c, long long now) noexcept
{
    net_stamp stamp = 0;
    long const size = net_read(c.socket, buffer, sizeof buffer, stamp);
    source const from{.name = c.peer, .numbered = true, .host = &c.address, .stamp = stamp};
    if (size > 0) {
        c.active_ms = now;
        if (c.protocol == serve_protocol::lines) {
            take_bytes(run, c.splitter, buffer, static_cast<std::size_t>(size), from, now);
        } else if (!take_tsl_stream(run, c, reinterpret_cast<std::uint8_t const*>(buffer),
                                    static_cast<std::size_t>(size), from, now)) {
            close_connection(c);
        }
        return;
    }
    if (size < 0 && net_would_block()) {
        return;
    }
    if (c.protocol != serve_protocol::lines) {
        // A frame or packet left unfinished is no state: nothing to take.
    } else if (size == 0) {
        // A peer that closes after its last line's values has sent a line.
        finish_bytes(run, c.splitter, from, now);
    } else if (c.splitter.length > 0 && !c.splitter.returned) {
        say_repeated(repeat_kind::broken, &c.address, now, "%s line %llu: connection broken; its unfinished line not taken",
                     c.peer, c.splitter.number);
    }
    close_connection(c);
}

void read_stdin(run_state& run, long long now) noexcept
{
    net_stamp stamp = 0;
    long const size = net_read_stdin(buffer, sizeof buffer, stamp);
    source const from{.name = "stdin", .numbered = true, .host = nullptr, .stamp = stamp};
    if (size > 0) {
        take_bytes(run, run.stdin_lines, buffer, static_cast<std::size_t>(size), from, now);
        return;
    }
    if (size < 0 && net_would_block()) {
        return;
    }
    if (size < 0) {
        say("stdin: cannot read it (%s); taken as its end", net_error_text());
    }
    finish_bytes(run, run.stdin_lines, from, now);
    run.stdin_open = false;
}

// The kernel's drops, said at most once a window for each listener.
long long say_drops(run_state& run, long long now) noexcept
{
    long long due = 0;
    for (std::size_t i = 0; i < run.listener_count; ++i) {
        listener_state& l = run.listening[i];
        if (l.drops_unsaid == 0) {
            continue;
        }
        if (l.drops_said_ms == 0 || now >= l.drops_said_ms + drops_said_every_ms) {
            say("udp listener %zu: %llu datagram%s dropped by the kernel, its receive buffer full; the newest"
                " state may be among them",
                i + 1, l.drops_unsaid, l.drops_unsaid == 1 ? "" : "s");
            l.drops_unsaid = 0;
            l.drops_said_ms = now;
        } else {
            long long const next = l.drops_said_ms + drops_said_every_ms;
            due = due == 0 || next < due ? next : due;
        }
    }
    return due;
}

// --- the service manager -------------------------------------------------

void tell_status(run_state& run, long long now) noexcept
{
    run.status_changed = false;
    run.status_due_ms = now + status_every_ms;
    char text[384];
    int used = std::snprintf(text, sizeof text, "STATUS=%s",
                             run.device.device != nullptr ? "tally device held" : "waiting for the tally device");
    if (run.device.have_state) {
        tally_report const& r = run.device.last;
        used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used),
                              "; last state %u %u %u %u %u %u %u %u %u %u %u from %s%s", r[1], r[2], r[3], r[4], r[5],
                              r[6], r[7], r[8], r[9], r[10], r[11], run.last_from,
                              run.device.delivered ? "" : ", not yet delivered");
    }
    std::size_t open = 0;
    for (connection const& c : connections) {
        open += c.open ? 1 : 0;
    }
    (void)std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), "; %zu listener%s, %zu connection%s",
                        run.listener_count, run.listener_count == 1 ? "" : "s", open, open == 1 ? "" : "s");
    net_notify(text);
}

// What is due for the service manager: the watchdog's ping, and the
// status line once a second at most while it changes. The time it is next
// due, or 0.
long long tell_manager(run_state& run, long long now) noexcept
{
    if (!run.notify) {
        return 0;
    }
    long long due = 0;
    if (run.watchdog_every_ms > 0) {
        if (now >= run.watchdog_due_ms) {
            net_notify("WATCHDOG=1");
            run.watchdog_due_ms = now + run.watchdog_every_ms;
        }
        due = run.watchdog_due_ms;
    }
    if (run.status_changed) {
        if (now >= run.status_due_ms) {
            tell_status(run, now);
        } else {
            due = earliest(due, run.status_due_ms);
        }
    }
    return due;
}

// --- the loop -------------------------------------------------------------

constexpr int stop_tag = 0;
constexpr int stdin_tag = 1;
constexpr int listener_tag = 2;
constexpr int connection_tag = listener_tag + static_cast<int>(net_most_listeners);

// The newest state read goes to the device (or waits as the last state
// while the device is away).
//
// A line's state is the base, or else the last state; over it go the TSL
// slots whose bytes arrived after the line's. TSL alone writes only when
// it changes a byte of the state.
void write_pending(run_state& run, long long now) noexcept
{
    pending_state& p = run.pending;
    if (!p.set && p.tsl_slots == 0) {
        return;
    }
    tally_report report = p.set ? p.report : run.device.last;
    bool tsl_newest = false;
    for (std::size_t slot = 0; slot < tally_value_count; ++slot) {
        if ((p.tsl_slots & (1u << slot)) != 0 && (!p.set || p.tsl_stamps[slot] >= p.stamp)) {
            report[1 + slot] = p.tsl_values[slot];
            tsl_newest = true;
        }
    }
    bool const line = p.set;
    origin const from = tsl_newest && (!line || p.tsl_newest >= p.stamp) ? p.tsl_from : p.from;
    p.set = false;
    p.tsl_slots = 0;
    p.tsl_newest = 0;
    if (!line && run.device.have_state && report == run.device.last) {
        return;
    }
    if (run.notify) {
        // A connection's name may go with it before the status is told.
        source const named{.name = from.name, .numbered = false, .host = &from.host, .stamp = 0, .kind = from.kind};
        char name[96];
        (void)std::snprintf(run.last_from, sizeof run.last_from, "%s", name_of(named, name));
    }
    deliver(run.device, report, now);
    run.status_changed = true;
}

// At the start, when the device is not there: the one chosen, by the
// text given, made printable (it is the user's, but may hold anything).
void say_not_found(tally_choice const& choice) noexcept
{
    if (choice.by == tally_known_by::first) {
        say("no tally device; waiting for it");
        return;
    }
    static char shown[tally_name_size];
    printable_from_utf8(choice.name, shown, sizeof shown, {.utf8 = true, .columns = 0});
    if (choice.by == tally_known_by::serial) {
        say("no tally device with serial number \"%s\"; waiting for it", shown);
    } else {
        say("no tally device at USB port %s; waiting for it", shown);
    }
}

// Runs until a signal, or standard input's end with no listener; returns
// the exit status.
int serve(run_state& run) noexcept
{
    long long now = net_now_ms();
    run.device.device = open_chosen_device(run.device.choice);
    if (run.device.device == nullptr) {
        say_not_found(run.device.choice);
        run.device.waiting_told = true;
        run.device.next_open_ms = now + device_period_ms;
    } else {
        run.device.ever_held = true;
        run.device.next_probe_ms = now + device_period_ms;
        // In the journal, the line that shows the service holds the device
        // from its start, as systemctl status shows it; elsewhere a start
        // with the device says nothing, so that a feed's own errors stand
        // alone.
        if (log_to_journal()) {
            say("tally device found");
        }
    }
    // A terminal is a person's, not a feed, when the states come from the
    // network: reading it would stop a start in the background.
    run.stdin_open = run.listener_count == 0 || !net_stdin_is_terminal();
    run.notify = net_notify_wanted();
    if (run.notify) {
        run.watchdog_every_ms = net_watchdog_ms() / 3;
        net_notify("READY=1");
        tell_status(run, now);
    }
    net_poll_set set{};
    for (;;) {
        if (!run.stdin_open && run.listener_count == 0) {
            return !run.device.have_state || run.device.delivered ? 0 : 1;
        }
        bool const held = run.device.device != nullptr;
        long long due = held ? run.device.next_probe_ms : run.device.next_open_ms;
        due = earliest(due, run.dark.due_ms);
        due = earliest(due, end_windows(now, false));
        due = earliest(due, say_drops(run, now));
        due = earliest(due, tell_manager(run, now));
        net_poll_clear(set);
        net_poll_add_stop(set, stop_tag);
        if (run.stdin_open) {
            net_poll_add_stdin(set, stdin_tag);
        }
        for (std::size_t i = 0; i < run.listener_count; ++i) {
            listener_state& l = run.listening[i];
            if (l.resting_until_ms != 0 && now >= l.resting_until_ms) {
                l.resting_until_ms = 0;
            }
            if (l.resting_until_ms == 0) {
                net_poll_add(set, run.listeners[i].socket, listener_tag + static_cast<int>(i));
            } else {
                due = earliest(due, l.resting_until_ms);
            }
        }
        for (std::size_t i = 0; i < net_most_connections; ++i) {
            if (connections[i].open) {
                net_poll_add(set, connections[i].socket, connection_tag + static_cast<int>(i));
            }
        }
        log_flush();
        if (log_waiting()) {
            // Standard error had no room: look again soon.
            due = earliest(due, now + log_retry_ms);
        }
        int const wait_ms = due <= now ? 0 : static_cast<int>(due - now);
        if (!net_poll(set, wait_ms)) {
            say("cannot wait for input (%s)", net_error_text());
            return 1;
        }
        now = net_now_ms();
        // Every source that is ready is read before anything is written,
        // so that the write takes the newest of them all.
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
                read_connection(run, connections[tag - connection_tag], now);
            } else if (run.listeners[tag - listener_tag].datagrams) {
                read_datagrams(run, static_cast<std::size_t>(tag - listener_tag), now);
            } else {
                accept_connections(run, static_cast<std::size_t>(tag - listener_tag), now);
            }
        }
        if (!run.pending.set && run.pending.tsl_slots == 0 && run.dark.due_ms != 0 && now >= run.dark.due_ms) {
            run.dark.due_ms = 0;
            say("no state for %lld s; all lamps dark", run.dark.after_ms / 1000);
            run.pending.set = true;
            run.pending.report = tally_report{};
            run.pending.from = origin{.name = "--dark-after"};
            // Each TSL sender's next word is a change again, its refresh
            // included: the lamps come back with the link.
            run.tsl = tsl_memory{};
        }
        write_pending(run, now);
        if (run.device.device == nullptr && now >= run.device.next_open_ms) {
            try_open(run.device, now);
        } else if (run.device.device != nullptr && now >= run.device.next_probe_ms) {
            probe(run.device, now);
        }
        if ((run.device.device != nullptr) != held) {
            run.status_changed = true;
            run.status_due_ms = 0; // a change of the device is told at once
        }
        now = net_now_ms();
    }
}

void print_usage() noexcept
{
    (void)std::fputs("usage: tally-serve [--udp ADDRESS:PORT]... [--tcp ADDRESS:PORT]... [--allow ADDRESS]..."
                     " [--dark-after SECONDS] [--serial SERIAL | --port PORT] (or tally-serve --help)\n",
                     stderr);
}

void print_help() noexcept
{
    (void)std::printf(
        "usage: tally-serve [--udp ADDRESS:PORT]... [--tcp ADDRESS:PORT]...\n"
        "                   [--allow ADDRESS]... [--dark-after SECONDS]\n"
        "                   [--serial SERIAL | --port PORT]\n"
        "Holds the first tally device (USB %04X:%04X) and keeps the newest state lit:\n"
        "lines of eleven values, as tally-send takes them, from standard input (not a\n"
        "terminal when a listener is given), and from each UDP datagram and TCP\n"
        "connection on the addresses given (127.0.0.1:5840 or [::1]:5840). Each write\n"
        "sends the newest state known; one that a newer one replaced before its write\n"
        "could start is skipped. When the device goes it waits for it, and sends the\n"
        "last state again when it is back.\n"
        "  --allow ADDRESS       take datagrams and connections from these peers only\n"
        "  --dark-after SECONDS  send all zeros once the input has been silent so long\n"
        "  --tsl31-udp, --tsl31-tcp, --tsl50-udp, --tsl50-tcp ADDRESS:PORT\n"
        "                        take TSL UMD 3.1 or 5.0 there (8900 is common for 5.0)\n"
        "  --tsl-slot SLOT=ADDRESS[@SCREEN]|SLOT=none\n"
        "                        the TSL address a slot (1 to 11) follows; by default\n"
        "                        tally slots 1 to 8 follow addresses 1 to 8\n"
        "  --tsl-byte NUMBER=BYTE  the value a TSL tally (0 to 3) becomes; by default\n"
        "                        itself: 1 red or tally 1, 2 green or tally 2, 3 both\n"
        "  --serial SERIAL       hold the device with this serial number, as tally-check\n"
        "                        shows it (for one controller of several)\n"
        "  --port PORT           hold the device at this USB port, as tally-check shows it\n"
        "Without either it holds the first device, and after an unplug that one alone:\n"
        "by its serial number, or by its port where it has none.\n"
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
    if (char const* const chosen = run.options.serial != nullptr ? run.options.serial : run.options.port) {
        run.device.choice.by = run.options.serial != nullptr ? tally_known_by::serial : tally_known_by::port;
        (void)std::snprintf(run.device.choice.name, sizeof run.device.choice.name, "%s", chosen);
    }
#ifdef __linux__
    // hidapi's hidraw back end makes a serial number a wide string by the
    // locale, which for a service is C: one beyond ASCII would come out
    // empty. The strings are read as UTF-8, as the kernel gives them.
    (void)std::setlocale(LC_CTYPE, "C.UTF-8");
#endif
    if (!net_start()) {
        return 1;
    }
    log_start();
    int status = 1;
    if (net_take_listeners(run.options, run.listeners, run.listener_count)) {
        status = serve(run);
    }
    for (connection const& c : connections) {
        if (c.open) {
            net_close(c.socket);
        }
    }
    for (std::size_t i = 0; i < run.listener_count; ++i) {
        net_close(run.listeners[i].socket);
    }
    if (run.device.device != nullptr) {
        close_tally_device(run.device.device);
    }
    // The counts still unsaid, then a bounded wait for standard error: a
    // signal ends the run within half a second whatever it does.
    (void)end_windows(0, true);
    log_finish(500);
    net_stop();
    return status;
}
