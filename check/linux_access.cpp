#include "linux_access.hpp"

#include "hid_link.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first line of a small sysfs file, without its newline; false when
// there is none.
bool read_line(char const* path, char* out, std::size_t size)
{
    std::FILE* const file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    bool const got = std::fgets(out, static_cast<int>(size), file) != nullptr;
    (void)std::fclose(file);
    if (got) {
        out[std::strcspn(out, "\n")] = '\0';
    }
    return got;
}

bool read_sysfs(char const* sys_root, char const* device, char const* attribute, char* out,
                std::size_t size)
{
    std::array<char, 512> path{};
    (void)std::snprintf(path.data(), path.size(), "%s/bus/usb/devices/%s/%s", sys_root, device,
                        attribute);
    return read_line(path.data(), out, size);
}

// text into out, cut to fit.
void copy(char* out, std::size_t size, char const* text)
{
    std::size_t const length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// ls -l's type and permission letters.
void mode_letters(unsigned mode, char (&out)[11])
{
    out[0] = S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b' : S_ISDIR(mode) ? 'd' : '-';
    char const* const letters = "rwxrwxrwx";
    for (unsigned bit = 0; bit < 9; ++bit) {
        out[1 + bit] = (mode & (0400U >> bit)) != 0 ? letters[bit] : '-';
    }
    out[10] = '\0';
}

} // namespace

bool node_for_path(char const* path, char const* sys_root, char* node, std::size_t size) noexcept
{
    if (path[0] == '/') {
        copy(node, size, path);
        return true;
    }
    // "1-1.4:1.0": the USB device is what stands before the colon.
    char const* const colon = std::strchr(path, ':');
    if (colon == nullptr || colon == path || static_cast<std::size_t>(colon - path) >= 64) {
        return false;
    }
    std::array<char, 64> device{};
    std::memcpy(device.data(), path, static_cast<std::size_t>(colon - path));
    std::array<char, 16> bus{};
    std::array<char, 16> number{};
    if (!read_sysfs(sys_root, device.data(), "busnum", bus.data(), bus.size()) ||
        !read_sysfs(sys_root, device.data(), "devnum", number.data(), number.size())) {
        return false;
    }
    (void)std::snprintf(node, size, "/dev/bus/usb/%03ld/%03ld", std::strtol(bus.data(), nullptr, 10),
                        std::strtol(number.data(), nullptr, 10));
    return true;
}

bool acl_grants(unsigned char const* value, std::size_t size, uid_t user) noexcept
{
    // The kernel's posix_acl_xattr: a 4-byte version, then 8-byte entries of
    // tag, permissions and id, all little-endian.
    constexpr std::size_t header = 4;
    constexpr std::size_t entry = 8;
    constexpr unsigned acl_user = 0x02;
    constexpr unsigned read_write = 0x06;
    auto const u16 = [value](std::size_t at) {
        return static_cast<unsigned>(value[at] | (value[at + 1] << 8U));
    };
    auto const u32 = [value](std::size_t at) {
        return static_cast<std::uint32_t>(value[at]) | (static_cast<std::uint32_t>(value[at + 1]) << 8U) |
               (static_cast<std::uint32_t>(value[at + 2]) << 16U) |
               (static_cast<std::uint32_t>(value[at + 3]) << 24U);
    };
    for (std::size_t at = header; at + entry <= size; at += entry) {
        if (u16(at) == acl_user && (u16(at + 2) & read_write) == read_write && u32(at + 4) == user) {
            return true;
        }
    }
    return false;
}

node_facts read_node_facts(char const* node, uid_t user) noexcept
{
    node_facts facts;
    struct stat info {};
    if (stat(node, &info) != 0) {
        return facts;
    }
    facts.found = true;
    facts.mode = info.st_mode;
    facts.owner = info.st_uid;
    facts.group = info.st_gid;
    passwd const* const owner = getpwuid(info.st_uid);
    group const* const group_entry = getgrgid(info.st_gid);
    if (owner != nullptr) {
        copy(facts.owner_name, sizeof facts.owner_name, owner->pw_name);
    } else {
        (void)std::snprintf(facts.owner_name, sizeof facts.owner_name, "%u", static_cast<unsigned>(info.st_uid));
    }
    if (group_entry != nullptr) {
        copy(facts.group_name, sizeof facts.group_name, group_entry->gr_name);
    } else {
        (void)std::snprintf(facts.group_name, sizeof facts.group_name, "%u", static_cast<unsigned>(info.st_gid));
    }
    std::array<unsigned char, 1024> acl{};
    ssize_t const length = getxattr(node, "system.posix_acl_access", acl.data(), acl.size());
    if (length > 0) {
        facts.has_acl = true;
        facts.acl_grants_user = acl_grants(acl.data(), static_cast<std::size_t>(length), user);
    }
    return facts;
}

user_facts read_user_facts(gid_t group) noexcept
{
    user_facts facts;
    facts.uid = getuid();
    passwd const* const user = getpwuid(facts.uid);
    if (user != nullptr) {
        copy(facts.name, sizeof facts.name, user->pw_name);
    } else {
        (void)std::snprintf(facts.name, sizeof facts.name, "uid %u", static_cast<unsigned>(facts.uid));
    }
    std::array<gid_t, 256> groups{};
    int const count = getgroups(static_cast<int>(groups.size()), groups.data());
    facts.in_group_now = getgid() == group || getegid() == group;
    for (int i = 0; i < count; ++i) {
        facts.in_group_now = facts.in_group_now || groups[static_cast<std::size_t>(i)] == group;
    }
    facts.in_group_listed = user != nullptr && user->pw_gid == group;
    struct group const* const entry = getgrgid(group);
    if (user != nullptr && entry != nullptr) {
        for (char** member = entry->gr_mem; *member != nullptr; ++member) {
            facts.in_group_listed = facts.in_group_listed || std::strcmp(*member, user->pw_name) == 0;
        }
    }
    return facts;
}

int open_node(char const* node) noexcept
{
    // Non-blocking and no controlling terminal, whatever the node turns out
    // to be.
    int const fd = open(node, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    (void)close(fd);
    return 0;
}

char const* rule_dir(char const* const* dirs) noexcept
{
    for (; *dirs != nullptr; ++dirs) {
        std::array<char, 512> path{};
        (void)std::snprintf(path.data(), path.size(), "%s/%s", *dirs, tally_rule_name);
        if (access(path.data(), F_OK) == 0) {
            return *dirs;
        }
    }
    return nullptr;
}

access_fix choose_fix(node_facts const& node, user_facts const& user, bool rule_installed) noexcept
{
    if (!node.found || node.opens || user.uid == 0) {
        return access_fix::not_access;
    }
    bool const group_rw = (node.mode & 060U) == 060U;
    bool const allowed = (node.owner == user.uid && (node.mode & 0600U) == 0600U) ||
                         (node.mode & 06U) == 06U || node.acl_grants_user ||
                         (user.in_group_now && group_rw);
    if (allowed) {
        return access_fix::not_access;
    }
    if (!rule_installed) {
        return access_fix::install_rule;
    }
    if (!group_rw || std::strcmp(node.group_name, tally_access_group) != 0) {
        return access_fix::reload_rules;
    }
    return user.in_group_listed ? access_fix::log_in_again : access_fix::join_group_or_seat;
}

usb_presence find_tally_usb(char const* sys_root, char* where, std::size_t size) noexcept
{
    std::array<char, 512> path{};
    (void)std::snprintf(path.data(), path.size(), "%s/bus/usb/devices", sys_root);
    DIR* const dir = opendir(path.data());
    if (dir == nullptr) {
        return usb_presence::absent;
    }
    std::array<char, 8> vendor{};
    std::array<char, 8> product{};
    (void)std::snprintf(vendor.data(), vendor.size(), "%04x", tally_vendor_id);
    (void)std::snprintf(product.data(), product.size(), "%04x", tally_product_id);
    std::array<char, 64> device{};
    while (dirent const* const entry = readdir(dir)) {
        std::array<char, 16> id{};
        if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr ||
            !read_sysfs(sys_root, entry->d_name, "idVendor", id.data(), id.size()) ||
            std::strcmp(id.data(), vendor.data()) != 0 ||
            !read_sysfs(sys_root, entry->d_name, "idProduct", id.data(), id.size()) ||
            std::strcmp(id.data(), product.data()) != 0) {
            continue;
        }
        copy(device.data(), device.size(), entry->d_name);
        break;
    }
    if (device[0] == '\0') {
        (void)closedir(dir);
        return usb_presence::absent;
    }
    copy(where, size, device.data());
    // Its interfaces are "DEVICE:CONFIG.INTERFACE"; usbhid, bound to one,
    // is what makes the HID device and its hidraw node.
    rewinddir(dir);
    usb_presence found = usb_presence::no_hid_driver;
    std::size_t const length = std::strlen(device.data());
    while (dirent const* const entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, device.data(), length) != 0 || entry->d_name[length] != ':') {
            continue;
        }
        std::array<char, 768> link{};
        std::array<char, 512> target{};
        if (std::snprintf(link.data(), link.size(), "%s/%s/driver", path.data(), entry->d_name) >=
            static_cast<int>(link.size())) {
            continue;
        }
        ssize_t const got = readlink(link.data(), target.data(), target.size() - 1);
        if (got > 0) {
            target[static_cast<std::size_t>(got)] = '\0';
            char const* const slash = std::strrchr(target.data(), '/');
            if (std::strcmp(slash == nullptr ? target.data() : slash + 1, "usbhid") == 0) {
                found = usb_presence::hid_driver;
            }
        }
    }
    (void)closedir(dir);
    return found;
}

void explain_access(char const* path, bool hidapi_said) noexcept
{
    std::array<char, 256> node{};
    if (!node_for_path(path, "/sys", node.data(), node.size())) {
        (void)std::printf("    its USB device node cannot be found in /sys\n");
        return;
    }
    int const open_error = hidapi_said ? -1 : open_node(node.data());
    if (open_error > 0) {
        (void)std::printf("    cannot open %s: %s\n", node.data(), std::strerror(open_error));
    } else if (open_error == 0) {
        (void)std::printf("    %s opens for reading and writing, so access is not what stops it\n",
                          node.data());
    }
    node_facts facts = read_node_facts(node.data(), getuid());
    facts.opens = open_error == 0;
    if (!facts.found) {
        (void)std::printf("    %s is gone\n    fix: replug the device\n", node.data());
        return;
    }
    user_facts const user = read_user_facts(facts.group);
    char letters[11] = {};
    mode_letters(facts.mode, letters);
    char const* const acl = !facts.has_acl           ? "with no ACL"
                            : facts.acl_grants_user ? "with an ACL that gives you read and write"
                                                    : "with an ACL, none of it for you";
    char const* const membership = user.in_group_now ? "are in %s"
                                   : user.in_group_listed
                                       ? "are listed in %s, but this login began before you joined it"
                                       : "are not in %s";
    (void)std::printf("    %s is %s %s %s, %s; you (%s) ", node.data(), letters, facts.owner_name,
                      facts.group_name, acl, user.name);
    (void)std::printf(membership, facts.group_name);
    (void)std::printf("\n");
    char const* const dir = rule_dir(tally_rules_dirs);
    if (dir != nullptr) {
        (void)std::printf("    %s is installed in %s\n", tally_rule_name, dir);
    } else {
        (void)std::printf("    %s is installed in none of /usr/lib/udev/rules.d, "
                          "/usr/local/lib/udev/rules.d and /etc/udev/rules.d\n",
                          tally_rule_name);
    }
    switch (choose_fix(facts, user, dir != nullptr)) {
    case access_fix::not_access:
        (void)std::printf("    fix: access is not what stops it: replug the device, and check that "
                          "no other program holds it\n");
        break;
    case access_fix::install_rule:
        (void)std::printf("    fix: install the tally-send package, whose rule gives the device to "
                          "%s and the user at the seat, then replug the device\n",
                          tally_access_group);
        break;
    case access_fix::reload_rules:
        (void)std::printf("    fix: sudo udevadm control --reload-rules && sudo udevadm trigger, "
                          "or replug the device\n");
        break;
    case access_fix::log_in_again:
        (void)std::printf("    fix: log out and in again, so that this login is in %s\n",
                          tally_access_group);
        break;
    case access_fix::join_group_or_seat:
        (void)std::printf("    fix: sudo usermod -aG %s %s, then log in again; or log in at this "
                          "machine's seat\n",
                          tally_access_group, user.name);
        break;
    }
}

void explain_absence() noexcept
{
    std::array<char, 64> where{};
    switch (find_tally_usb("/sys", where.data(), where.size())) {
    case usb_presence::absent:
        (void)std::printf("nothing %04x:%04x is attached to USB\n", tally_vendor_id, tally_product_id);
        break;
    case usb_presence::no_hid_driver:
        (void)std::printf("a USB device %04x:%04x is attached at %s, but no HID driver is bound to "
                          "it, so it has no hidraw node\n"
                          "fix: replug the device; if that does not help, sudo modprobe usbhid\n",
                          tally_vendor_id, tally_product_id, where.data());
        break;
    case usb_presence::hid_driver:
        (void)std::printf("a USB device %04x:%04x is attached at %s and bound to usbhid, but "
                          "hidapi lists no HID device for it\n"
                          "fix: replug the device\n",
                          tally_vendor_id, tally_product_id, where.data());
        break;
    }
}
