// A recording stand-in for the hidapi calls tally-send and tally-check make,
// linked in place of the real library. Each call appends one line to the
// file named by RECORDING_HIDAPI_LOG; RECORDING_HIDAPI_INIT,
// RECORDING_HIDAPI_OPEN=fail, RECORDING_HIDAPI_WRITE and RECORDING_HIDAPI_EXIT
// set what the calls return. For the listing: RECORDING_HIDAPI_DEVICES is how
// many devices hid_enumerate lists (1 by default, at most 4),
// RECORDING_HIDAPI_STRINGS=none leaves out their strings, =controls gives
// them control characters and values that are no Unicode character, and
// =unseen a product string of invisible and reordering characters and more
// than a line's worth of letters, RECORDING_HIDAPI_PATH is the first device's
// path in place of a made-up one (=none gives it none, a null path),
// RECORDING_HIDAPI_OPEN_PATH=first|second|all says which hid_open_path calls
// fail, and RECORDING_HIDAPI_ERROR is the text hid_error gives.
// For a process that holds the device: RECORDING_HIDAPI_OPEN_FAILS=N makes
// the first N hid_open and hid_open_path calls fail (and
// RECORDING_HIDAPI_OPEN=fail every one of either), RECORDING_HIDAPI_WRITE_FAILS=N the Nth
// hid_write answer -1, and RECORDING_HIDAPI_READ_FAILS=N the Nth
// hid_read_timeout answer -1, as a device that went away does, and
// RECORDING_HIDAPI_READ=fail every one, as a handle that cannot be read
// does. Reads are recorded only where the Nth fails: how many there are
// depends on time. RECORDING_HIDAPI_WRITE_MS=N makes each hid_write take N
// ms, as a device's interrupt frame holds a real write (1 ms at full
// speed), and more for a device that is slower still.

#include <hidapi.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

struct hid_device_ {
    int unused;
};

namespace {

constexpr int most_devices = 4;
hid_device_ handles[most_devices]{};
hid_device_& the_device = handles[0];

void record(char const* line)
{
    char const* const path = std::getenv("RECORDING_HIDAPI_LOG");
    if (path == nullptr) {
        return;
    }
    if (std::FILE* const log = std::fopen(path, "a")) {
        std::fputs(line, log);
        std::fputc('\n', log);
        std::fclose(log);
    }
}

int setting(char const* name, int fallback)
{
    char const* const text = std::getenv(name);
    return text == nullptr ? fallback : std::atoi(text);
}

char const* handle_name(hid_device* device)
{
    static char const* const names[most_devices] = {"handle", "handle1", "handle2", "handle3"};
    for (int i = 0; i < most_devices; ++i) {
        if (device == &handles[i]) {
            return names[i];
        }
    }
    return "foreign-handle";
}

// Item index of a comma-separated list, into out; false where the list or
// the item is missing.
bool list_item(char const* name, int index, char* out, std::size_t size)
{
    char const* text = std::getenv(name);
    if (text == nullptr) {
        return false;
    }
    for (int i = 0; i < index; ++i) {
        text = std::strchr(text, ',');
        if (text == nullptr) {
            return false;
        }
        ++text;
    }
    std::size_t const length = std::strcspn(text, ",");
    std::snprintf(out, size, "%.*s", static_cast<int>(length), text);
    return true;
}

// Whether device index is attached now: always, unless
// RECORDING_HIDAPI_ATTACHED names the file that says.
bool attached(int index)
{
    char const* const path = std::getenv("RECORDING_HIDAPI_ATTACHED");
    if (path == nullptr) {
        return true;
    }
    char text[16] = {};
    if (std::FILE* const file = std::fopen(path, "r")) {
        std::size_t const got = std::fread(text, 1, sizeof text - 1, file);
        text[got] = '\0';
        std::fclose(file);
    }
    return std::strchr(text, '0' + index) != nullptr;
}

int index_of(hid_device* device)
{
    for (int i = 0; i < most_devices; ++i) {
        if (device == &handles[i]) {
            return i;
        }
    }
    return 0;
}

hid_device_info listed[most_devices]{};
char paths[most_devices][256]{};
wchar_t error_text[256]{};
wchar_t serial[16]{};
wchar_t serials[most_devices][128]{}; // a USB string's 126 units and more

int opens = 0;
int writes = 0;
int reads = 0;

bool env_is(char const* name, char const* value)
{
    char const* const text = std::getenv(name);
    return text != nullptr && std::strcmp(text, value) == 0;
}

} // namespace

extern "C" {

int HID_API_EXPORT hid_init(void)
{
    record("hid_init");
    return setting("RECORDING_HIDAPI_INIT", 0);
}

int HID_API_EXPORT hid_exit(void)
{
    record("hid_exit");
    return setting("RECORDING_HIDAPI_EXIT", 0);
}

hid_device* HID_API_EXPORT hid_open(unsigned short vendor_id, unsigned short product_id,
                                    wchar_t const* serial_number)
{
    char line[64];
    std::snprintf(line, sizeof line, "hid_open %04x %04x %s", vendor_id, product_id,
                  serial_number == nullptr ? "null" : "serial");
    record(line);
    ++opens;
    char const* const open = std::getenv("RECORDING_HIDAPI_OPEN");
    bool const fails = (open != nullptr && std::strcmp(open, "fail") == 0) ||
                       opens <= setting("RECORDING_HIDAPI_OPEN_FAILS", 0);
    return fails ? nullptr : &the_device;
}

int HID_API_EXPORT hid_write(hid_device* device, unsigned char const* data, size_t length)
{
    char line[256];
    int used = std::snprintf(line, sizeof line, "hid_write %s %zu", handle_name(device), length);
    for (size_t i = 0; i < length && used < static_cast<int>(sizeof line) - 4; ++i) {
        used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %02x", data[i]);
    }
    record(line);
    if (int const ms = setting("RECORDING_HIDAPI_WRITE_MS", 0); ms > 0) {
#ifdef _WIN32
        Sleep(static_cast<DWORD>(ms));
#else
        timespec const pause{ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
#endif
    }
    ++writes;
    if (!attached(index_of(device))) {
        return -1;
    }
    if (writes == setting("RECORDING_HIDAPI_WRITE_FAILS", 0)) {
        return -1;
    }
    return setting("RECORDING_HIDAPI_WRITE", static_cast<int>(length));
}

int HID_API_EXPORT hid_read_timeout(hid_device* device, unsigned char* /*data*/, size_t /*length*/,
                                    int milliseconds)
{
    ++reads;
    if (env_is("RECORDING_HIDAPI_READ", "fail")) {
        return -1;
    }
    if (!attached(index_of(device))) {
        return -1;
    }
    if (reads == setting("RECORDING_HIDAPI_READ_FAILS", 0)) {
        char line[64];
        std::snprintf(line, sizeof line, "hid_read_timeout %s %d -1", handle_name(device), milliseconds);
        record(line);
        return -1;
    }
    return 0;
}

hid_device_info* HID_API_EXPORT hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    char line[64];
    std::snprintf(line, sizeof line, "hid_enumerate %04x %04x", vendor_id, product_id);
    record(line);
    int const count = setting("RECORDING_HIDAPI_DEVICES", 1);
    bool const strings = !env_is("RECORDING_HIDAPI_STRINGS", "none");
    bool const controls = env_is("RECORDING_HIDAPI_STRINGS", "controls");
    bool const unseen = env_is("RECORDING_HIDAPI_STRINGS", "unseen");
    bool const converted = env_is("RECORDING_HIDAPI_STRINGS", "converted");
    char const* const first_path = std::getenv("RECORDING_HIDAPI_PATH");
    hid_device_info* first = nullptr;
    hid_device_info** link = &first;
    for (int i = 0; i < count && i < most_devices; ++i) {
        std::snprintf(paths[i], sizeof paths[i], "/dev/recorded-hidraw%d", i);
        if (i == 0 && first_path != nullptr) {
            std::snprintf(paths[i], sizeof paths[i], "%s", first_path);
        }
        (void)list_item("RECORDING_HIDAPI_PATHS", i, paths[i], sizeof paths[i]);
        if (!attached(i)) {
            continue;
        }
        listed[i] = hid_device_info{};
        listed[i].path = i == 0 && env_is("RECORDING_HIDAPI_PATH", "none") ? nullptr : paths[i];
        listed[i].vendor_id = vendor_id;
        listed[i].product_id = product_id;
        listed[i].manufacturer_string = strings ? const_cast<wchar_t*>(L"Recorded Maker") : nullptr;
        listed[i].product_string = strings ? const_cast<wchar_t*>(L"Recorded Tally") : nullptr;
        listed[i].serial_number = strings ? const_cast<wchar_t*>(L"R\u00e9c0") : nullptr;
        if (controls) {
            listed[i].manufacturer_string = const_cast<wchar_t*>(L"\x1b]0;owned\x07Maker");
            listed[i].product_string = const_cast<wchar_t*>(L"Tally\x1b[2J\x07\x9b" L"31m\r\ntally-send can reach");
            listed[i].serial_number = const_cast<wchar_t*>(L"R\xd800\x7f");
        }
        if (converted) {
            // As hidapi's hidraw back end reads the kernel's UTF-8: by this
            // process's locale, and empty where that fails.
            if (std::mbstowcs(serial, "R\xc3\xa9" "c0", std::size(serial)) == static_cast<std::size_t>(-1)) {
                serial[0] = L'\0';
            }
            listed[i].serial_number = serial;
        }
        if (unseen) {
            listed[i].product_string = const_cast<wchar_t*>(
                L"Tally\u202e\u2028\u200b\ufeff"
                L"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        }
        char chosen[256];
        if (list_item("RECORDING_HIDAPI_SERIALS", i, chosen, sizeof chosen)) {
            if (chosen[0] == '\0' || std::mbstowcs(serials[i], chosen, std::size(serials[i]) - 1) ==
                                          static_cast<std::size_t>(-1)) {
                listed[i].serial_number = nullptr;
            } else {
                listed[i].serial_number = serials[i];
            }
        }
        listed[i].interface_number = i;
        listed[i].next = nullptr;
        *link = &listed[i];
        link = &listed[i].next;
    }
    return first;
}

void HID_API_EXPORT hid_free_enumeration(hid_device_info* devices)
{
    bool const ours = devices >= &listed[0] && devices < &listed[most_devices];
    record(ours ? "hid_free_enumeration list" : "hid_free_enumeration foreign-list");
}

hid_device* HID_API_EXPORT hid_open_path(char const* path)
{
    char line[300];
    std::snprintf(line, sizeof line, "hid_open_path %s", path == nullptr ? "null" : path);
    record(line);
    bool const first = path != nullptr && std::strcmp(path, "/dev/recorded-hidraw0") == 0;
    bool const second = path != nullptr && std::strcmp(path, "/dev/recorded-hidraw1") == 0;
    ++opens;
    bool const fails = env_is("RECORDING_HIDAPI_OPEN", "fail") || opens <= setting("RECORDING_HIDAPI_OPEN_FAILS", 0) ||
                       env_is("RECORDING_HIDAPI_OPEN_PATH", "all") ||
                       (first && env_is("RECORDING_HIDAPI_OPEN_PATH", "first")) ||
                       (second && env_is("RECORDING_HIDAPI_OPEN_PATH", "second"));
    if (fails) {
        return nullptr;
    }
    // The device attached at this path, where one was listed there; any
    // other path opens the first, as it always has.
    bool listed_there = false;
    for (int i = 0; i < most_devices && path != nullptr; ++i) {
        if (std::strcmp(path, paths[i]) == 0) {
            if (attached(i)) {
                return &handles[i];
            }
            listed_there = true;
        }
    }
    return listed_there ? nullptr : &the_device;
}

wchar_t const* HID_API_EXPORT hid_error(hid_device* device)
{
    record(device == nullptr ? "hid_error null" : "hid_error handle");
    char const* const text = std::getenv("RECORDING_HIDAPI_ERROR");
    std::mbstowcs(error_text, text == nullptr ? "Success" : text, 255);
    return error_text;
}

void HID_API_EXPORT hid_close(hid_device* device)
{
    char line[64];
    std::snprintf(line, sizeof line, "hid_close %s", handle_name(device));
    record(line);
}

} // extern "C"
