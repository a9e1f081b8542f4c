// tally-device: a virtual tally device built from the Linux USB gadget
// framework. It appears on the USB host side as a HID device with one 11-byte
// output report and no report ID, prints every report it receives, and takes
// itself apart again on exit.
//
// Needs root, configfs with libcomposite and usb_f_hid, and a USB device
// controller: dummy_hcd for a virtual one, or a board's device-mode port.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char const* gadget_root = "/sys/kernel/config/usb_gadget";
constexpr char const* udc_class = "/sys/class/udc";
constexpr std::size_t report_length = 11;

// One output report of eleven 8-bit values, vendor-defined usage, no ID.
constexpr std::array<std::uint8_t, 21> report_descriptor{
    0x06, 0x00, 0xFF, // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,       // Usage (0x01)
    0xA1, 0x01,       // Collection (Application)
    0x09, 0x02,       //   Usage (0x02)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x95, 0x0B,       //   Report Count (11)
    0x91, 0x02,       //   Output (Data, Variable, Absolute)
    0xC0,             // End Collection
};

enum class output_format : std::uint8_t { text, hex, json };

struct options {
    std::string udc;
    unsigned vendor = 0x16D0;
    unsigned product = 0x080E;
    // Any device may claim the IDs and name itself anything: tests give
    // this one control characters to show what a host makes of them.
    std::string product_string = "Virtual tally device";
    // The serial number is the controller's name, so that two devices on
    // two controllers tell apart; a device may have none.
    bool serial = true;
    long count = 0; // 0: until a signal
    output_format format = output_format::text;
    // Each line ends with the time its report was read, for latencies
    // measured against a sender's clock in the same system.
    bool stamp = false;
    // A real full-speed device takes one report a 1 ms frame: with a pace,
    // the reader waits this long after each report before the next read,
    // so that f_hid's few OUT requests fill and the host's write waits as
    // it would on the wire.
    long pace_ms = 0;
};

volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

void fail(char const* what, char const* detail = nullptr)
{
    if (detail != nullptr) {
        std::fprintf(stderr, "tally-device: %s: %s\n", what, detail);
    } else {
        std::fprintf(stderr, "tally-device: %s\n", what);
    }
}

void usage(std::FILE* to)
{
    std::fputs("usage: tally-device [--udc NAME] [--vendor HEX] [--product HEX]\n"
               "                    [--product-string TEXT] [--count N] [--format text|hex|json]\n"
               "                    [--stamp] [--pace MS] [--no-serial]\n"
               "Creates a USB HID tally device on a USB device controller and prints\n"
               "each report it receives, one line per report.\n"
               "  --udc NAME      device controller to bind (default: the first free one)\n"
               "  --vendor HEX    USB vendor ID (default 16d0)\n"
               "  --product HEX   USB product ID (default 080e)\n"
               "  --product-string TEXT  USB product string, as given, control bytes included\n"
               "                  (default \"Virtual tally device\")\n"
               "  --count N       exit after N reports (default: run until SIGINT or SIGTERM)\n"
               "  --format F      text (default), hex: 11 hex bytes, json: one object a line\n"
               "  --stamp         end each line with \" @NS\": CLOCK_MONOTONIC, in nanoseconds,\n"
               "                  when the report was read\n"
               "  --pace MS       read the next report no sooner than MS ms after the last,\n"
               "                  as a device that takes one report a frame (1 for full speed)\n"
               "  --no-serial     give no serial number (default: the controller's name)\n",
               to);
}

bool parse_hex16(char const* text, unsigned& out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long const value = std::strtoul(text, &end, 16);
    if (errno != 0 || end == text || *end != '\0' || value > 0xFFFF) {
        return false;
    }
    out = static_cast<unsigned>(value);
    return true;
}

// Returns 0 to run, 1 for a usage error, 2 for --help.
int parse_options(int argc, char** argv, options& opts)
{
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            return 2;
        }
        if (arg == "--stamp") {
            opts.stamp = true;
            continue;
        }
        if (arg == "--no-serial") {
            opts.serial = false;
            continue;
        }
        if (i + 1 >= argc) {
            fail("missing value for", argv[i]);
            return 1;
        }
        char const* const value = argv[++i];
        if (arg == "--udc") {
            opts.udc = value;
        } else if (arg == "--vendor") {
            if (!parse_hex16(value, opts.vendor)) {
                fail("--vendor takes a 16-bit hex number, not", value);
                return 1;
            }
        } else if (arg == "--product") {
            if (!parse_hex16(value, opts.product)) {
                fail("--product takes a 16-bit hex number, not", value);
                return 1;
            }
        } else if (arg == "--product-string") {
            opts.product_string = value;
        } else if (arg == "--count") {
            char* end = nullptr;
            opts.count = std::strtol(value, &end, 10);
            if (end == value || *end != '\0' || opts.count < 1) {
                fail("--count takes a positive number, not", value);
                return 1;
            }
        } else if (arg == "--pace") {
            char* end = nullptr;
            opts.pace_ms = std::strtol(value, &end, 10);
            if (end == value || *end != '\0' || opts.pace_ms < 0 || opts.pace_ms > 10000) {
                fail("--pace takes a number of milliseconds (0 to 10000), not", value);
                return 1;
            }
        } else if (arg == "--format") {
            std::string const f = value;
            if (f == "text") {
                opts.format = output_format::text;
            } else if (f == "hex") {
                opts.format = output_format::hex;
            } else if (f == "json") {
                opts.format = output_format::json;
            } else {
                fail("--format takes text, hex or json, not", value);
                return 1;
            }
        } else {
            fail("unknown option", argv[i - 1]);
            return 1;
        }
    }
    return 0;
}

bool write_file(std::string const& path, void const* data, std::size_t size)
{
    int const fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(path.c_str(), std::strerror(errno));
        return false;
    }
    ssize_t const n = write(fd, data, size);
    int const saved = errno;
    close(fd);
    if (n != static_cast<ssize_t>(size)) {
        fail(path.c_str(), n < 0 ? std::strerror(saved) : "short write");
        return false;
    }
    return true;
}

bool write_text(std::string const& path, std::string const& text)
{
    return write_file(path, text.data(), text.size());
}

std::optional<std::string> read_line(std::string const& path)
{
    std::FILE* const f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        return std::nullopt;
    }
    char buffer[256] = {};
    bool const ok = std::fgets(buffer, sizeof buffer, f) != nullptr;
    std::fclose(f);
    std::string line = ok ? buffer : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

std::vector<std::string> list_dir(char const* path)
{
    std::vector<std::string> names;
    if (DIR* const dir = opendir(path)) {
        while (dirent const* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// The UDC to bind: the one asked for, or the first that no gadget holds.
std::optional<std::string> choose_udc(std::string const& wanted)
{
    std::vector<std::string> const udcs = list_dir(udc_class);
    if (udcs.empty()) {
        fail("no USB device controller in /sys/class/udc (load dummy_hcd for a virtual one)");
        return std::nullopt;
    }
    std::vector<std::string> taken;
    for (auto const& gadget : list_dir(gadget_root)) {
        if (auto udc = read_line(std::string(gadget_root) + "/" + gadget + "/UDC"); udc && !udc->empty()) {
            taken.push_back(*udc);
        }
    }
    auto const is_taken = [&](std::string const& udc) {
        for (auto const& t : taken) {
            if (t == udc) {
                return true;
            }
        }
        return false;
    };
    if (!wanted.empty()) {
        bool known = false;
        for (auto const& udc : udcs) {
            known = known || udc == wanted;
        }
        if (!known) {
            fail("no such USB device controller", wanted.c_str());
            return std::nullopt;
        }
        if (is_taken(wanted)) {
            fail("USB device controller already in use", wanted.c_str());
            return std::nullopt;
        }
        return wanted;
    }
    std::optional<std::string> first;
    for (auto const& udc : udcs) {
        if (!is_taken(udc) && (!first || udc < *first)) {
            first = udc;
        }
    }
    if (!first) {
        fail("every USB device controller is in use");
    }
    return first;
}

// The gadget in configfs. Whatever was created is removed again, in reverse,
// by take_down, however far set_up got.
struct gadget {
    std::string dir;
    bool created_dir = false;
    bool created_strings = false;
    bool created_config = false;
    bool created_config_strings = false;
    bool created_function = false;
    bool linked = false;
    bool bound = false;

    std::string path(char const* leaf) const { return dir + "/" + leaf; }

    bool make_dir(char const* leaf, bool& created)
    {
        std::string const p = leaf == nullptr ? dir : path(leaf);
        if (mkdir(p.c_str(), 0755) != 0) {
            fail(p.c_str(), std::strerror(errno));
            return false;
        }
        created = true;
        return true;
    }

    bool set_up(options const& opts, std::string const& udc)
    {
        return make_dir(nullptr, created_dir) &&
               write_text(path("idVendor"), hex4(opts.vendor)) &&
               write_text(path("idProduct"), hex4(opts.product)) &&
               write_text(path("bcdDevice"), "0x0100") &&
               write_text(path("bcdUSB"), "0x0200") &&
               make_dir("strings/0x409", created_strings) &&
               write_text(path("strings/0x409/manufacturer"), "tally-send") &&
               write_text(path("strings/0x409/product"), opts.product_string) &&
               (!opts.serial || write_text(path("strings/0x409/serialnumber"), udc)) &&
               make_dir("configs/c.1", created_config) &&
               write_text(path("configs/c.1/MaxPower"), "100") &&
               make_dir("configs/c.1/strings/0x409", created_config_strings) &&
               write_text(path("configs/c.1/strings/0x409/configuration"), "Tally") &&
               make_dir("functions/hid.tally", created_function) &&
               write_text(path("functions/hid.tally/protocol"), "0") &&
               write_text(path("functions/hid.tally/subclass"), "0") &&
               write_text(path("functions/hid.tally/report_length"), std::to_string(report_length)) &&
               write_file(path("functions/hid.tally/report_desc"), report_descriptor.data(),
                          report_descriptor.size()) &&
               link_function() && bind(udc);
    }

    bool link_function()
    {
        if (symlink(path("functions/hid.tally").c_str(), path("configs/c.1/hid.tally").c_str()) != 0) {
            fail("cannot link the HID function into the configuration", std::strerror(errno));
            return false;
        }
        linked = true;
        return true;
    }

    bool bind(std::string const& udc)
    {
        if (!write_text(path("UDC"), udc)) {
            return false;
        }
        bound = true;
        return true;
    }

    void take_down()
    {
        if (bound) {
            write_text(path("UDC"), "\n");
        }
        if (linked) {
            unlink(path("configs/c.1/hid.tally").c_str());
        }
        if (created_config_strings) {
            rmdir(path("configs/c.1/strings/0x409").c_str());
        }
        if (created_config) {
            rmdir(path("configs/c.1").c_str());
        }
        if (created_function) {
            rmdir(path("functions/hid.tally").c_str());
        }
        if (created_strings) {
            rmdir(path("strings/0x409").c_str());
        }
        if (created_dir) {
            rmdir(dir.c_str());
        }
    }
};

// The /dev/hidgN node of the gadget's HID function, found by device number.
int open_report_node(gadget const& g)
{
    std::optional<std::string> const dev = read_line(g.path("functions/hid.tally/dev"));
    char* colon = nullptr;
    char* end = nullptr;
    unsigned long const major_number = dev ? std::strtoul(dev->c_str(), &colon, 10) : 0;
    unsigned long const minor_number =
        colon != nullptr && *colon == ':' ? std::strtoul(colon + 1, &end, 10) : 0;
    if (end == nullptr || end == colon + 1 || *end != '\0') {
        fail("cannot read the HID function's device number");
        return -1;
    }
    dev_t const wanted = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
    // devtmpfs may take a moment to show the node after binding.
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (auto const& name : list_dir("/dev")) {
            if (!name.starts_with("hidg")) {
                continue;
            }
            std::string const node = "/dev/" + name;
            struct stat st {};
            if (stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == wanted) {
                int const fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    fail(node.c_str(), std::strerror(errno));
                }
                return fd;
            }
        }
        usleep(20000);
    }
    fail("no /dev/hidg node for the HID function (is devtmpfs mounted on /dev?)");
    return -1;
}

// STAMP_NS < 0: the line carries no time.
void print_report(output_format format, std::uint8_t const* r, std::size_t n, long long stamp_ns)
{
    if (n != report_length || format == output_format::hex) {
        for (std::size_t i = 0; i < n; ++i) {
            std::printf(i == 0 ? "%02x" : " %02x", r[i]);
        }
        if (n != report_length) {
            std::printf("  (%zu bytes, expected %zu)", n, report_length);
        }
    } else if (format == output_format::json) {
        std::printf(R"({"tally":[%u,%u,%u,%u,%u,%u,%u,%u],"talent":%u,"gpi":[%u,%u]})", r[0],
                    r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
    } else {
        std::printf("tally 1-8: %3u %3u %3u %3u %3u %3u %3u %3u   talent: %3u   gpi 1-2: %3u %3u", r[0],
                    r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
    }
    if (stamp_ns >= 0) {
        std::printf(" @%lld", stamp_ns);
    }
    std::printf("\n");
    std::fflush(stdout);
}

long long monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Waits until the monotonic time AT_NS, or a stop signal.
void wait_until_ns(long long at_ns, sigset_t const& wait_mask)
{
    for (long long now = monotonic_ns(); stop_signal == 0 && now < at_ns; now = monotonic_ns()) {
        timespec const left{.tv_sec = static_cast<time_t>((at_ns - now) / 1000000000LL),
                            .tv_nsec = static_cast<long>((at_ns - now) % 1000000000LL)};
        (void)ppoll(nullptr, 0, &left, &wait_mask);
    }
}

// Reads reports until the count is reached or a stop signal arrives. The
// signals stay blocked except inside ppoll, so none can slip in between the
// check and the wait.
int receive_reports(int fd, options const& opts, sigset_t const& wait_mask)
{
    long received = 0;
    long long next_read_ns = 0;
    while (stop_signal == 0 && (opts.count == 0 || received < opts.count)) {
        if (opts.pace_ms > 0) {
            wait_until_ns(next_read_ns, wait_mask);
            if (stop_signal != 0) {
                break;
            }
        }
        pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
        int const ready = ppoll(&pfd, 1, nullptr, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll", std::strerror(errno));
            return 1;
        }
        std::array<std::uint8_t, 64> buffer{};
        ssize_t const n = read(fd, buffer.data(), buffer.size());
        int const read_error = errno;
        long long const read_ns = monotonic_ns();
        long long const stamp_ns = opts.stamp ? read_ns : -1;
        if (n < 0) {
            if (read_error == EINTR || read_error == EAGAIN) {
                continue;
            }
            fail("read", std::strerror(read_error));
            return 1;
        }
        print_report(opts.format, buffer.data(), static_cast<std::size_t>(n), stamp_ns);
        next_read_ns = read_ns + opts.pace_ms * 1000000LL;
        ++received;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options opts;
    switch (parse_options(argc, argv, opts)) {
    case 0:
        break;
    case 2:
        usage(stdout);
        return 0;
    default:
        usage(stderr);
        return 2;
    }
    if (geteuid() != 0) {
        fail("must run as root to create a USB gadget");
        return 1;
    }
    struct stat st {};
    if (stat(gadget_root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("no USB gadget configfs at /sys/kernel/config/usb_gadget "
             "(load libcomposite and mount configfs on /sys/kernel/config)");
        return 1;
    }
    std::optional<std::string> const udc = choose_udc(opts.udc);
    if (!udc) {
        return 1;
    }

    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    gadget g;
    g.dir = std::string(gadget_root) + "/tally-device-" + std::to_string(getpid());
    int status = 1;
    if (g.set_up(opts, *udc)) {
        int const fd = open_report_node(g);
        if (fd >= 0) {
            std::fprintf(stderr, "tally-device: %04x:%04x on %s\n", opts.vendor, opts.product,
                         udc->c_str());
            status = receive_reports(fd, opts, wait_mask);
            close(fd);
        }
    }
    g.take_down();
    return status;
}
