#include "serve_options.hpp"

#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#include <net/if.h>
#endif

namespace {

// A port of decimal digits only, 1 to 65535.
bool read_port(char const* text, unsigned short& port) noexcept
{
    if (*text == '\0') {
        return false;
    }
    unsigned long value = 0;
    for (char const* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 65535) {
            return false;
        }
    }
    port = static_cast<unsigned short>(value);
    return value != 0;
}

bool read_ipv4(char const* text, unsigned short port, serve_address& out) noexcept
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1) {
        return false;
    }
    out = serve_address{};
    std::memcpy(&out.address, &address, sizeof address);
    out.length = sizeof address;
    return true;
}

// An IPv6 zone, as after the % of fe80::1%eth0: an interface's index,
// or on Linux its name too (Windows shows zones as numbers alone).
bool read_scope(char const* text, std::uint32_t& scope) noexcept
{
    unsigned long value = 0;
    bool digits = *text != '\0';
    for (char const* p = text; *p != '\0' && digits; ++p) {
        digits = *p >= '0' && *p <= '9' && (value = value * 10 + static_cast<unsigned long>(*p - '0')) <= 0xFFFFFFFFUL;
    }
    if (digits) {
        scope = static_cast<std::uint32_t>(value);
        return true;
    }
#ifdef _WIN32
    return false;
#else
    scope = if_nametoindex(text);
    return scope != 0;
#endif
}

bool read_ipv6(char const* text, unsigned short port, serve_address& out) noexcept
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    char host[64];
    char const* const percent = std::strchr(text, '%');
    std::size_t const length = percent == nullptr ? std::strlen(text) : static_cast<std::size_t>(percent - text);
    if (length >= sizeof host) {
        return false;
    }
    std::memcpy(host, text, length);
    host[length] = '\0';
    std::uint32_t scope = 0;
    if (inet_pton(AF_INET6, host, &address.sin6_addr) != 1 || (percent != nullptr && !read_scope(percent + 1, scope))) {
        return false;
    }
    address.sin6_scope_id = scope;
    out = serve_address{};
    std::memcpy(&out.address, &address, sizeof address);
    out.length = sizeof address;
    return true;
}

// A number of whole seconds, 1 up to a day.
bool read_seconds(char const* text, long& seconds) noexcept
{
    if (*text == '\0') {
        return false;
    }
    long value = 0;
    for (char const* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        if (value > serve_longest_dark_seconds) {
            return false;
        }
    }
    seconds = value;
    return value > 0;
}

// A decimal number from first to last, up to the end or stop; where it
// ended in end.
bool read_number(char const* text, unsigned long last, char stop, unsigned long& value, char const*& end) noexcept
{
    value = 0;
    char const* p = text;
    for (; *p != '\0' && *p != stop; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > last) {
            return false;
        }
    }
    end = p;
    return p != text;
}

// --tsl-slot SLOT=ADDRESS, SLOT=ADDRESS@SCREEN or SLOT=none.
bool read_tsl_slot(char const* text, tsl_map& map) noexcept
{
    unsigned long slot = 0;
    char const* end = nullptr;
    if (!read_number(text, tally_value_count, '=', slot, end) || slot == 0 || *end != '=') {
        return false;
    }
    tsl_follow follow{};
    char const* const target = end + 1;
    if (std::strcmp(target, "none") != 0) {
        unsigned long address = 0;
        if (!read_number(target, 0xFFFE, '@', address, end)) {
            return false;
        }
        follow.follows = true;
        follow.address = static_cast<std::uint16_t>(address);
        if (*end == '@') {
            unsigned long screen = 0;
            if (!read_number(end + 1, 0xFFFE, '\0', screen, end)) {
                return false;
            }
            follow.screened = true;
            follow.screen = static_cast<std::uint16_t>(screen);
        }
    }
    map.slots[slot - 1] = follow;
    return true;
}

// --tsl-byte NUMBER=BYTE.
bool read_tsl_byte(char const* text, tsl_map& map) noexcept
{
    unsigned long number = 0;
    unsigned long byte = 0;
    char const* end = nullptr;
    if (!read_number(text, 3, '=', number, end) || *end != '=' || !read_number(end + 1, 255, '\0', byte, end)) {
        return false;
    }
    map.bytes[number] = static_cast<std::uint8_t>(byte);
    return true;
}

// The TSL listener an option names: its version, and whether it is TCP.
bool tsl_listener_option(char const* name, int& version, bool& tcp) noexcept
{
    static constexpr char const* names[2][2] = {{"--tsl31-udp", "--tsl31-tcp"}, {"--tsl50-udp", "--tsl50-tcp"}};
    for (int v = 0; v < 2; ++v) {
        for (int t = 0; t < 2; ++t) {
            if (std::strcmp(name, names[v][t]) == 0) {
                version = v;
                tcp = t == 1;
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool read_listen_address(char const* text, serve_address& out) noexcept
{
    char host[64];
    char const* const colon = std::strrchr(text, ':');
    if (colon == nullptr) {
        return false;
    }
    auto const host_length = static_cast<std::size_t>(colon - text);
    unsigned short port = 0;
    if (!read_port(colon + 1, port)) {
        return false;
    }
    if (text[0] == '[') {
        // [IPv6]:PORT, the brackets around the host alone.
        if (host_length < 3 || text[host_length - 1] != ']' || host_length - 2 >= sizeof host) {
            return false;
        }
        std::memcpy(host, text + 1, host_length - 2);
        host[host_length - 2] = '\0';
        return read_ipv6(host, port, out);
    }
    if (host_length == 0 || host_length >= sizeof host) {
        return false;
    }
    std::memcpy(host, text, host_length);
    host[host_length] = '\0';
    return read_ipv4(host, port, out);
}

bool read_peer_address(char const* text, serve_address& out) noexcept
{
    if (read_ipv4(text, 0, out)) {
        return true;
    }
    if (!read_ipv6(text, 0, out)) {
        return false;
    }
    // Peers are compared as they read: a mapped one as the IPv4 address.
    unmap_address(out.address);
    out.length = out.address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return true;
}

serve_request read_serve_options(int argc, char const* const* argv, serve_options& options, char* why,
                                 std::size_t why_size) noexcept
{
    options = serve_options{};
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        return serve_request::help;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        return serve_request::version;
    }
    for (int i = 1; i < argc; ++i) {
        char const* const name = argv[i];
        int tsl_version_index = 0;
        bool tsl_tcp = false;
        bool const tsl_listener = tsl_listener_option(name, tsl_version_index, tsl_tcp);
        bool const chooses = std::strcmp(name, "--serial") == 0 || std::strcmp(name, "--port") == 0;
        bool const takes_value = std::strcmp(name, "--udp") == 0 || std::strcmp(name, "--tcp") == 0 ||
                                 std::strcmp(name, "--allow") == 0 || std::strcmp(name, "--dark-after") == 0 ||
                                 chooses || tsl_listener || std::strcmp(name, "--tsl-slot") == 0 ||
                                 std::strcmp(name, "--tsl-byte") == 0;
        if (!takes_value) {
            // What a user typed is not echoed: only its place.
            (void)std::snprintf(why, why_size, "argument %d is no option of tally-serve's", i);
            return serve_request::wrong;
        }
        if (i + 1 >= argc) {
            (void)std::snprintf(why, why_size, "%s needs a value", name);
            return serve_request::wrong;
        }
        char const* const value = argv[++i];
        if (tsl_listener) {
            std::size_t& count = tsl_tcp ? options.tsl_tcp_count[tsl_version_index]
                                         : options.tsl_udp_count[tsl_version_index];
            serve_address* const list = tsl_tcp ? options.tsl_tcp[tsl_version_index]
                                                : options.tsl_udp[tsl_version_index];
            if (count == serve_most_listeners) {
                (void)std::snprintf(why, why_size, "at most %zu %s addresses", serve_most_listeners, name);
                return serve_request::wrong;
            }
            if (!read_listen_address(value, list[count])) {
                (void)std::snprintf(why, why_size, "%s takes ADDRESS:PORT, e.g. 127.0.0.1:8900 or [::1]:8900",
                                    name);
                return serve_request::wrong;
            }
            ++count;
        } else if (std::strcmp(name, "--tsl-slot") == 0) {
            if (!read_tsl_slot(value, options.tsl)) {
                (void)std::snprintf(why, why_size,
                                    "--tsl-slot takes SLOT=ADDRESS, SLOT=ADDRESS@SCREEN or SLOT=none: a slot 1 to"
                                    " %zu, an address and a screen 0 to 65534",
                                    tally_value_count);
                return serve_request::wrong;
            }
        } else if (std::strcmp(name, "--tsl-byte") == 0) {
            if (!read_tsl_byte(value, options.tsl)) {
                (void)std::snprintf(why, why_size, "--tsl-byte takes NUMBER=BYTE: a tally number 0 to 3, a byte 0 to 255");
                return serve_request::wrong;
            }
        } else if (chooses) {
            // One device an instance: a second choice, of either kind,
            // would leave it unclear which one is meant.
            if (options.serial != nullptr || options.port != nullptr) {
                (void)std::snprintf(why, why_size, "--serial and --port choose one device: give one of them, once");
                return serve_request::wrong;
            }
            if (value[0] == '\0' || std::strlen(value) > serve_longest_name) {
                (void)std::snprintf(why, why_size, "%s takes %s as tally-check shows it, at most %zu bytes", name,
                                    name[2] == 's' ? "a serial number" : "a port", serve_longest_name);
                return serve_request::wrong;
            }
            (name[2] == 's' ? options.serial : options.port) = value;
        } else if (std::strcmp(name, "--udp") == 0 || std::strcmp(name, "--tcp") == 0) {
            bool const udp = name[2] == 'u';
            std::size_t& count = udp ? options.udp_count : options.tcp_count;
            serve_address* const list = udp ? options.udp : options.tcp;
            if (count == serve_most_listeners) {
                (void)std::snprintf(why, why_size, "at most %zu %s addresses", serve_most_listeners, name);
                return serve_request::wrong;
            }
            if (!read_listen_address(value, list[count])) {
                (void)std::snprintf(why, why_size,
                                    "%s takes ADDRESS:PORT, e.g. 127.0.0.1:5840 or [::1]:5840", name);
                return serve_request::wrong;
            }
            ++count;
        } else if (std::strcmp(name, "--allow") == 0) {
            if (options.allowed_count == serve_most_allowed) {
                (void)std::snprintf(why, why_size, "at most %zu --allow addresses", serve_most_allowed);
                return serve_request::wrong;
            }
            if (!read_peer_address(value, options.allowed[options.allowed_count])) {
                (void)std::snprintf(why, why_size, "--allow takes an IPv4 or IPv6 address, e.g. 192.0.2.7 or ::1");
                return serve_request::wrong;
            }
            ++options.allowed_count;
        } else {
            if (!read_seconds(value, options.dark_after_seconds)) {
                (void)std::snprintf(why, why_size, "--dark-after takes whole seconds, 1 to %ld",
                                    serve_longest_dark_seconds);
                return serve_request::wrong;
            }
        }
    }
    return serve_request::run;
}

void format_address(sockaddr_storage const& address, char* text, std::size_t size) noexcept
{
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address, sizeof v4);
        (void)inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        (void)std::snprintf(text, size, "%s:%u", host, ntohs(v4.sin_port));
    } else if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof v6);
        (void)inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        char zone[24] = "";
        if (v6.sin6_scope_id != 0) {
            zone[0] = '%';
#ifndef _WIN32
            if (if_indextoname(v6.sin6_scope_id, zone + 1) == nullptr)
#endif
            {
                (void)std::snprintf(zone + 1, sizeof zone - 1, "%u", static_cast<unsigned>(v6.sin6_scope_id));
            }
        }
        (void)std::snprintf(text, size, "[%s%s]:%u", host, zone, ntohs(v6.sin6_port));
    } else {
        (void)std::snprintf(text, size, "(a peer of family %d)", static_cast<int>(address.ss_family));
    }
}

void unmap_address(sockaddr_storage& address) noexcept
{
    if (address.ss_family != AF_INET6) {
        return;
    }
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        return;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    address = sockaddr_storage{};
    std::memcpy(&address, &v4, sizeof v4);
}

bool same_host(sockaddr_storage const& a, sockaddr_storage const& b) noexcept
{
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        sockaddr_in x{};
        sockaddr_in y{};
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        return std::memcmp(&x.sin_addr, &y.sin_addr, sizeof x.sin_addr) == 0;
    }
    sockaddr_in6 x{};
    sockaddr_in6 y{};
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    // A zone counts where both name one: fe80::1 alone is that address on
    // any link.
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
           (x.sin6_scope_id == 0 || y.sin6_scope_id == 0 || x.sin6_scope_id == y.sin6_scope_id);
}
