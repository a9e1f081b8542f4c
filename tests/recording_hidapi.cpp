// A recording stand-in for the five hidapi calls tally-send makes, linked in
// place of the real library. Each call appends one line to the file named by
// RECORDING_HIDAPI_LOG; RECORDING_HIDAPI_INIT, RECORDING_HIDAPI_OPEN=fail,
// RECORDING_HIDAPI_WRITE and RECORDING_HIDAPI_EXIT set what the calls return.

#include <hidapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct hid_device_ {
    int unused;
};

namespace {

hid_device_ the_device{};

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
    return device == &the_device ? "handle" : "foreign-handle";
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
    char const* const open = std::getenv("RECORDING_HIDAPI_OPEN");
    return open != nullptr && std::strcmp(open, "fail") == 0 ? nullptr : &the_device;
}

int HID_API_EXPORT hid_write(hid_device* device, unsigned char const* data, size_t length)
{
    char line[256];
    int used = std::snprintf(line, sizeof line, "hid_write %s %zu", handle_name(device), length);
    for (size_t i = 0; i < length && used < static_cast<int>(sizeof line) - 4; ++i) {
        used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %02x", data[i]);
    }
    record(line);
    return setting("RECORDING_HIDAPI_WRITE", static_cast<int>(length));
}

void HID_API_EXPORT hid_close(hid_device* device)
{
    char line[64];
    std::snprintf(line, sizeof line, "hid_close %s", handle_name(device));
    record(line);
}

} // extern "C"
