/*
 * Works out why this user cannot open a tally device on Linux, and prints the finding with a fix.
 * explain_access turns hidapi's path into a device node, tries to open it, and gathers the node's
 * mode and ACL, the user's groups and seat, and the state of the udev rule. The order is fixed by
 * need: the user's groups come first because judging the ACL takes them, and the node's group must
 * be known before the user's membership of it. choose_fix alone decides from these facts, and
 * print_fix words its choice. explain_absence takes the other case, a device hidapi does not list,
 * and searches sysfs for it.
 */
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
#include <climits>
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
    // An empty file has no line: fgets then returns null and leaves out as it was, so callers must
    // look at the result before they read out.
    bool const got = std::fgets(out, static_cast<int>(size), file) != nullptr;
    (void)std::fclose(file);
    if (got) {
        // strcspn gives the newline's index or, where the line was cut or has none, that of the
        // terminating null, so the write stays inside the string: "16d0\n" becomes "16d0".
        out[std::strcspn(out, "\n")] = '\0';
    }
    return got;
}

// Reads one attribute of one USB device: under /sys, device 1-1.4 and attribute busnum lead to
// /sys/bus/usb/devices/1-1.4/busnum. A missing attribute comes back as false.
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
    // size must be at least 1, or size - 1 wraps round. An out of 8 bytes takes at most 7
    // characters and the null.
    std::size_t const length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// ls -l's type and permission letters, and room for its ACL mark.
void mode_letters(unsigned mode, char (&out)[12])
{
    out[0] = S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b' : S_ISDIR(mode) ? 'd' : '-';
    char const* const letters = "rwxrwxrwx";
    for (unsigned bit = 0; bit < 9; ++bit) {
        // 0400 is the owner's read bit and each shift moves one letter to the right: a character
        // device of mode 0660 has bits 0, 1, 3 and 4 set and shows as crw-rw----.
        out[1 + bit] = (mode & (0400U >> bit)) != 0 ? letters[bit] : '-';
    }
    // explain_access may put a '+' over this null, which is why the array has a twelfth element to
    // end the string after it.
    out[10] = '\0';
}

} // namespace

// Takes both forms of hidapi path: an absolute one is the node already, the other is looked up in
// sysfs. With busnum 1 and devnum 7, "1-1.4:1.0" gives /dev/bus/usb/001/007. On false, node has
// not been written.
bool node_for_path(char const* path, char const* sys_root, char* node, std::size_t size) noexcept
{
    if (path == nullptr) {
        return false;
    }
    if (path[0] == '/') {
        copy(node, size, path);
        return true;
    }
    // "1-1.4:1.0": the USB device is what stands before the colon.
    char const* const colon = std::strchr(path, ':');
    // The buffer below holds 64 bytes, so 63 characters is the longest name that leaves room for
    // its null. A colon at the very start would leave no device name at all.
    if (colon == nullptr || colon == path || static_cast<std::size_t>(colon - path) >= 64) {
        return false;
    }
    // Zero-filled because the memcpy below copies no null: the rest of the array ends the string.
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

// read_acl and read_user_facts both ask here, so the verdict on the ACL and the membership shown
// to the user rest on the same list. An empty list matches no group.
bool in_groups(identity const& who, gid_t group) noexcept
{
    for (std::size_t i = 0; i < who.count; ++i) {
        if (who.groups[i] == group) {
            return true;
        }
    }
    return false;
}

// Asks for the number of groups, then for the groups themselves. ids_ and count_ are set together
// and only after the second call succeeds, so a failure leaves no half-filled list behind.
login_groups::login_groups() noexcept : effective_(getegid())
{
    // The number can change between the two calls only by a setgroups of
    // this process's, which is none; the loop is for the contract's sake.
    for (int tries = 0; tries < 4; ++tries) {
        // With a size of 0, getgroups only returns the count and writes nothing, so null will do.
        int const wanted = getgroups(0, nullptr);
        // The kernel holds no more than NGROUPS_MAX for a process.
        if (wanted < 0 || wanted > NGROUPS_MAX) {
            return;
        }
        // The count is the kernel's own, held to NGROUPS_MAX above, which
        // the analyser's taint check cannot see.
        auto* const ids = static_cast<gid_t*>(
            std::malloc((static_cast<std::size_t>(wanted) + 1) * sizeof(gid_t))); // NOLINT(clang-analyzer-optin.taint.TaintedAlloc)
        if (ids == nullptr) {
            return;
        }
        // POSIX leaves open whether getgroups lists the effective group, so it gets a slot of its
        // own: three supplementary groups need four. It may then stand in the list twice, which
        // does in_groups no harm.
        ids[0] = effective_;
        int const got = getgroups(wanted, ids + 1);
        if (got >= 0) {
            ids_ = ids;
            count_ = static_cast<std::size_t>(got) + 1;
            return;
        }
        // Saved before free, which may change errno. EINVAL means the list has outgrown the buffer
        // since it was counted, the one failure that another try can cure.
        int const error = errno;
        std::free(ids);
        if (error != EINVAL) {
            return;
        }
    }
}

// The list belongs to this object, so an identity built on its ids must not be used after it is
// gone.
login_groups::~login_groups() { std::free(ids_); }

// Judges reading and writing together, in the kernel's order of entries. A user entry that fits
// decides at once, even by refusing; among group entries one that gives both is enough. Root has
// no special place here: choose_fix sees to that.
acl_reading read_acl(unsigned char const* value, std::size_t size, uid_t owner, gid_t group,
                     identity const& who) noexcept
{
    // The kernel's posix_acl_xattr: a 4-byte version (2), then 8-byte entries
    // of tag, permissions and id, all little-endian, in the kernel's order:
    // the owner's, named users, the owning group's, named groups, the mask,
    // others'.
    constexpr std::size_t header = 4;
    constexpr std::size_t entry = 8;
    constexpr unsigned user_obj = 0x01;
    constexpr unsigned named_user = 0x02;
    constexpr unsigned group_obj = 0x04;
    constexpr unsigned named_group = 0x08;
    constexpr unsigned mask = 0x10;
    constexpr unsigned other = 0x20;
    constexpr unsigned read_write = 0x06;
    acl_reading reading;
    // The bytes are joined by hand because value may have any alignment and the format is
    // little-endian on every machine: 06 00 reads as 6.
    auto const u16 = [value](std::size_t at) {
        return static_cast<unsigned>(value[at] | (value[at + 1] << 8U));
    };
    auto const u32 = [value](std::size_t at) {
        return static_cast<std::uint32_t>(value[at]) | (static_cast<std::uint32_t>(value[at + 1]) << 8U) |
               (static_cast<std::uint32_t>(value[at + 2]) << 16U) |
               (static_cast<std::uint32_t>(value[at + 3]) << 24U);
    };
    // The size is tested first, so that u32(0) reads only bytes that are there. Fewer than 12
    // bytes, or another version, gives back the reading as it was built.
    if (size < header + entry || u32(0) != 2) {
        return reading;
    }
    // Rounds down to whole entries, since each step below reads eight bytes: a size of 28 gives an
    // end of 28, which is three entries, and a size of 30 gives the same.
    std::size_t const end = header + (size - header) / entry * entry;
    unsigned mask_bits = 07;
    bool has_mask = false;
    // A pass of its own, because the mask stands after the named users and groups it limits, and
    // its bits must be known before one of those decides.
    for (std::size_t at = header; at < end; at += entry) {
        if (u16(at) == mask) {
            mask_bits = u16(at + 2);
            has_mask = true;
        }
        if (u16(at) == group_obj) {
            reading.group_bits = u16(at + 2) & 07U;
        }
    }
    // The entry that decides, and whether the mask has a say in it.
    auto const decide = [&](unsigned bits, bool masked_entry) {
        // Read and write must both be there: 06 passes and 04 does not. An entry of 06 under a
        // mask of 04 comes out as masked, while an entry of 04 is denies whatever the mask says.
        bool const by_entry = (bits & read_write) == read_write;
        bool const by_mask = !masked_entry || !has_mask || (mask_bits & read_write) == read_write;
        reading.verdict = by_entry && by_mask ? acl_verdict::grants
                          : by_entry          ? acl_verdict::masked
                                              : acl_verdict::denies;
        return reading;
    };
    bool group_matched = false;
    for (std::size_t at = header; at < end; at += entry) {
        unsigned const tag = u16(at);
        unsigned const bits = u16(at + 2);
        std::uint32_t const id = u32(at + 4);
        // The mask does not limit the owner's entry, nor that of others below, hence the false in
        // both calls.
        if (tag == user_obj && owner == who.uid) {
            return decide(bits, false);
        }
        if (tag == named_user && id == who.uid) {
            return decide(bits, true);
        }
        // A matching group without both permissions does not end the walk, as a later one may have
        // them. With the owning group at 04 and a named group at 06, a member of both is judged by
        // the 06, subject to the mask.
        if ((tag == group_obj && in_groups(who, group)) ||
            (tag == named_group && in_groups(who, static_cast<gid_t>(id)))) {
            group_matched = true;
            if ((bits & read_write) == read_write) {
                return decide(bits, true);
            }
        }
        if (tag == other) {
            // Others' bits are only for users whom no group entry fits: a member of a group with
            // 04 is denied even where others have 06.
            if (group_matched) {
                reading.verdict = acl_verdict::denies;
                return reading;
            }
            return decide(bits, false);
        }
    }
    // An ACL without the entry for others is none the kernel keeps.
    reading.verdict = acl_verdict::none;
    return reading;
}

// Collects what stat, the user and group databases and the ACL say of the node. open_error is not
// filled in here: the caller must set it before choose_fix reads it.
node_facts read_node_facts(char const* node, identity const& who) noexcept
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
    // An id need not have a name, and its number then stands in. The entry lies in storage that a
    // later lookup may overwrite, so the name is copied at once.
    if (owner != nullptr) {
        copy(facts.owner_name, sizeof facts.owner_name, owner->pw_name);
    } else {
        (void)std::snprintf(facts.owner_name, sizeof facts.owner_name, "%u", static_cast<unsigned>(info.st_uid));
    }
    group const* const group_entry = getgrgid(info.st_gid);
    if (group_entry != nullptr) {
        copy(facts.group_name, sizeof facts.group_name, group_entry->gr_name);
    } else {
        (void)std::snprintf(facts.group_name, sizeof facts.group_name, "%u", static_cast<unsigned>(info.st_gid));
    }
    // Room for some 500 entries, where a device node has a few. The kernel
    // hands out no ACL cut short: one too long for this fails with ERANGE,
    // and the mode bits alone are read.
    std::array<unsigned char, 4096> acl{};
    ssize_t const length = getxattr(node, "system.posix_acl_access", acl.data(), acl.size());
    // A length of -1, for no ACL or a failed read, leaves facts.acl as it was built, and
    // choose_fix then goes by the mode.
    if (length > 0) {
        facts.acl = read_acl(acl.data(), static_cast<std::size_t>(length), info.st_uid, info.st_gid, who);
    }
    return facts;
}

// group is the node's present group, which need not be the one the rule gives it. in_group_now
// speaks of this process and in_group_listed of the databases: they differ for a user added to the
// group after logging in.
user_facts read_user_facts(gid_t group, identity const& who, char const* seats_dir) noexcept
{
    user_facts facts;
    facts.uid = who.uid;
    passwd const* const user = getpwuid(facts.uid);
    if (user != nullptr) {
        copy(facts.name, sizeof facts.name, user->pw_name);
    } else {
        (void)std::snprintf(facts.name, sizeof facts.name, "uid %u", static_cast<unsigned>(facts.uid));
    }
    facts.in_group_now = in_groups(who, group);
    // A user's primary group stands in the passwd entry and is often not repeated in the group's
    // member list, so it is checked apart from the loop below.
    facts.in_group_listed = user != nullptr && user->pw_gid == group;
    // getpwuid's entry is gone once getgrgid runs: the name is in facts.
    struct group const* const entry = getgrgid(group);
    if (user != nullptr && entry != nullptr) {
        for (char** member = entry->gr_mem; *member != nullptr; ++member) {
            facts.in_group_listed = facts.in_group_listed || std::strcmp(*member, facts.name) == 0;
        }
    }
    facts.seat = read_seat(seats_dir, facts.uid);
    return facts;
}

// Goes through every seat's file and keeps the strongest finding: away until uid is listed,
// inactive once it is in UIDS, active once it is an ACTIVE_UID. A seats directory that cannot be
// opened counts as no_logind.
seat_state read_seat(char const* seats_dir, uid_t uid) noexcept
{
    DIR* const dir = opendir(seats_dir);
    if (dir == nullptr) {
        return seat_state::no_logind;
    }
    seat_state state = seat_state::away;
    // Each seat's file holds KEY=VALUE lines: ACTIVE_UID names the user of
    // its active session, UIDS those of all its sessions.
    while (dirent const* const entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::array<char, 512> path{};
        // snprintf returns the length it wanted, so 512 or more means the path was cut and might
        // name some other file.
        if (std::snprintf(path.data(), path.size(), "%s/%s", seats_dir, entry->d_name) >=
            static_cast<int>(path.size())) {
            continue;
        }
        std::FILE* const file = std::fopen(path.data(), "r");
        if (file == nullptr) {
            continue;
        }
        std::array<char, 4096> line{};
        while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
            bool const active = std::strncmp(line.data(), "ACTIVE_UID=", 11) == 0;
            bool const all = std::strncmp(line.data(), "UIDS=", 5) == 0;
            if (!active && !all) {
                continue;
            }
            // 11 and 5 are the lengths of the two keys with their '='. From "UIDS=1000 1001"
            // strtoul takes 1000, the inner loop skips the space, and the next round takes 1001.
            // Where no number follows, after equals at, and the break keeps the loop from going
            // round for ever.
            for (char* at = line.data() + (active ? 11 : 5); *at != '\0' && *at != '\n';) {
                char* after = nullptr;
                unsigned long const listed = std::strtoul(at, &after, 10);
                if (after == at) {
                    break;
                }
                if (listed == uid) {
                    // The active user can stand in UIDS as well, and on another seat's lines, so
                    // inactive must not replace an active already found, whichever line comes
                    // first.
                    state = active ? seat_state::active
                                   : state == seat_state::active ? state : seat_state::inactive;
                }
                at = after;
                while (*at == ' ') {
                    ++at;
                }
            }
        }
        (void)std::fclose(file);
    }
    (void)closedir(dir);
    return state;
}

// Returns 0 or the errno of the failed open. It asks for reading and writing, the same pair the
// verdicts on mode and ACL are about, and writes nothing to the node.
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

// The first directory that has the file decides and later ones are not looked at, so dirs must
// stand in udev's order of precedence and end in a null pointer. where then points at that entry
// of dirs; it is null when the rule is absent.
rule_state find_rule(char const* const* dirs, char const** where) noexcept
{
    *where = nullptr;
    for (; *dirs != nullptr; ++dirs) {
        std::array<char, 512> path{};
        (void)std::snprintf(path.data(), path.size(), "%s/%s", *dirs, tally_rule_name);
        struct stat info {};
        if (stat(path.data(), &info) != 0) {
            // A link to nothing masks nothing: udev reads past it.
            continue;
        }
        *where = *dirs;
        // udev's rule for a mask: a device node, a link to one (/dev/null),
        // or an empty file.
        bool const masked = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ||
                            (S_ISREG(info.st_mode) && info.st_size == 0);
        return masked ? rule_state::masked : rule_state::installed;
    }
    return rule_state::absent;
}

// Decides from its three arguments alone. The tests go from the system towards the user, each
// relying on those before it, so advice to join a group comes only once rule, group and node are
// in order. A node of mode 0600 without an ACL, with the rule installed and the group there, gives
// a user who is not its owner mode_bits 0; group_bits is 0 too, so the answer is reload_rules.
access_fix choose_fix(node_facts const& node, user_facts const& user, system_facts const& system) noexcept
{
    if (!node.found || node.open_error == 0) {
        return access_fix::not_access;
    }
    // The mode's three classes, as the kernel takes them: the owner, else
    // the group, else others, each by its own bits alone.
    unsigned const mode_bits = node.owner == user.uid ? (node.mode >> 6U) & 07U
                               : user.in_group_now    ? (node.mode >> 3U) & 07U
                                                      : node.mode & 07U;
    // Root passes whatever the bits are. An ACL takes the mode's place entirely; without one, mode
    // 0660 gives a member of the group 6, which passes, and a stranger 0, which does not.
    bool const allowed = user.uid == 0 || (node.acl.verdict == acl_verdict::none
                                               ? (mode_bits & 06U) == 06U
                                               : node.acl.verdict == acl_verdict::grants);
    if (allowed) {
        // Where the mode lets the user in, a refusal comes from a security
        // module, a sandbox, a device cgroup or the mount; other errors
        // (a device gone or busy) are no matter of access.
        bool const refused = node.open_error == EACCES || node.open_error == EPERM;
        return refused ? access_fix::refused_beyond_mode : access_fix::not_access;
    }
    // The rule comes before the group and the node, because a reload has nothing to apply while
    // udev reads no such rule.
    if (system.rule == rule_state::absent) {
        return access_fix::install_rule;
    }
    if (system.rule == rule_state::masked) {
        return access_fix::unmask_rule;
    }
    // udev cannot give the node to a group the system does not know, so this must be settled
    // before the node's own group is judged.
    if (!system.access_group_exists) {
        return access_fix::create_group;
    }
    // With an ACL, the group's own bits are its entry's; the mode's are the
    // mask, which the rule's MODE sets again along with them.
    unsigned const group_bits = node.acl.verdict == acl_verdict::none ? (node.mode >> 3U) & 07U
                                                                      : node.acl.group_bits;
    // The rule is in place but the node does not show its effect: its group lacks read or write,
    // is another group, or is held back by the mask. Applying the rule again comes before any
    // change to the user.
    if ((group_bits & 06U) != 06U || std::strcmp(node.group_name, tally_access_group) != 0 ||
        node.acl.verdict == acl_verdict::masked) {
        return access_fix::reload_rules;
    }
    // The node now suits its group, so a listed user who is still kept out is taken to be in a
    // login older than the membership.
    if (user.in_group_listed) {
        return access_fix::log_in_again;
    }
    // What is left is a user not listed in the group: the seat settles which way in is offered
    // besides joining it.
    switch (user.seat) {
    case seat_state::active:
        // The rule's uaccess gives the active seat user an ACL entry: this
        // node has not had it.
        return access_fix::reload_rules;
    case seat_state::inactive:
        return access_fix::join_group_or_switch;
    case seat_state::away:
        return access_fix::join_group_or_seat;
    case seat_state::no_logind:
        break;
    }
    return access_fix::join_group;
}

// Goes over the directory twice: first for a device with the tally IDs, then for an interface of
// it that usbhid is bound to. Only the first matching device is looked at, and where is written
// only when there is one.
usb_presence find_tally_usb(char const* sys_root, char* where, std::size_t size) noexcept
{
    std::array<char, 512> path{};
    (void)std::snprintf(path.data(), path.size(), "%s/bus/usb/devices", sys_root);
    DIR* const dir = opendir(path.data());
    if (dir == nullptr) {
        return usb_presence::absent;
    }
    // sysfs gives IDs as four lower-case hex digits, and %04x makes the same form, leading zero
    // included (0x080e becomes 080e), so comparing strings is enough.
    std::array<char, 8> vendor{};
    std::array<char, 8> product{};
    (void)std::snprintf(vendor.data(), vendor.size(), "%04x", tally_vendor_id);
    (void)std::snprintf(product.data(), product.size(), "%04x", tally_product_id);
    std::array<char, 64> device{};
    while (dirent const* const entry = readdir(dir)) {
        std::array<char, 16> id{};
        // Names with a colon are interfaces, not devices. The order of the tests matters, since id
        // serves twice: the vendor is compared before the product is read over it.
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
    // No directory entry has an empty name, so an empty device means that the loop ran out without
    // a match.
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
        // The prefix alone would not do: for device 1-1, the entry 1-1:1.0 is its interface, but
        // 1-1.4:1.0 belongs to another device and has a '.' where the colon must be.
        if (std::strncmp(entry->d_name, device.data(), length) != 0 || entry->d_name[length] != ':') {
            continue;
        }
        std::array<char, 768> link{};
        std::array<char, 512> target{};
        if (std::snprintf(link.data(), link.size(), "%s/%s/driver", path.data(), entry->d_name) >=
            static_cast<int>(link.size())) {
            continue;
        }
        // readlink adds no null, so one byte is held back for it. An interface without a driver
        // has no such link, and the -1 passes it over.
        ssize_t const got = readlink(link.data(), target.data(), target.size() - 1);
        if (got > 0) {
            target[static_cast<std::size_t>(got)] = '\0';
            // The link leads to the driver's directory, whose last part is its name:
            // ../../bus/usb/drivers/usbhid gives usbhid.
            char const* const slash = std::strrchr(target.data(), '/');
            if (std::strcmp(slash == nullptr ? target.data() : slash + 1, "usbhid") == 0) {
                found = usb_presence::hid_driver;
            }
        }
    }
    (void)closedir(dir);
    return found;
}

namespace {

// none leaves the switch for the return at the end, so there is an answer on every path. Without a
// default, a compiler can still warn of a new verdict that has no words.
char const* acl_words(acl_verdict verdict)
{
    switch (verdict) {
    case acl_verdict::none:
        break;
    case acl_verdict::grants:
        return "with an ACL that gives you read and write";
    case acl_verdict::masked:
        return "with an ACL whose entry for you gives read and write, but whose mask does not";
    case acl_verdict::denies:
        return "with an ACL that does not give you read and write";
    }
    return "with no ACL";
}

// Only puts choose_fix's answer into words. node must be the printable form, since it goes
// straight to the terminal. rule_dir may be null and is read only for unmask_rule, where find_rule
// has set it.
void print_fix(access_fix fix, char const* node, user_facts const& user, char const* rule_dir)
{
    switch (fix) {
    case access_fix::not_access:
        // A libusb build's device is one program's at a time: a running
        // tally-serve holds it for as long as it runs.
        (void)std::printf("    fix: access is not what stops it: replug the device, and check that "
                          "no other program holds it, such as a running tally-serve\n");
        break;
    case access_fix::refused_beyond_mode:
        (void)std::printf("    fix: %s, so something else refuses the open; check each of:\n"
                          "      a security module: ls -Z %s (SELinux's label), sudo aa-status "
                          "(AppArmor's profiles)\n"
                          "      a snap or flatpak sandbox: the device permissions it grants the program\n"
                          "      a container: the device must be given with --device, not only mounted\n"
                          "      the mount: findmnt -o OPTIONS -T %s must not show nodev\n",
                          user.uid == 0 ? "root passes the mode and ACL" : "the mode and ACL let you in", node,
                          node);
        break;
    case access_fix::install_rule:
        (void)std::printf("    fix: install the tally-send package, whose rule gives the device to "
                          "%s and the user at the seat, then replug the device\n",
                          tally_access_group);
        break;
    case access_fix::unmask_rule:
        (void)std::printf("    fix: sudo rm %s/%s, which masks the rule, then sudo udevadm control "
                          "--reload-rules && sudo udevadm trigger\n",
                          rule_dir, tally_rule_name);
        break;
    case access_fix::create_group:
        (void)std::printf("    fix: sudo groupadd --system %s && sudo udevadm trigger\n", tally_access_group);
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
    case access_fix::join_group_or_switch:
        (void)std::printf("    fix: sudo usermod -aG %s %s, then log in again; or switch to your "
                          "login at this machine's seat, which is not the seat's active one\n",
                          tally_access_group, user.name);
        break;
    case access_fix::join_group:
        (void)std::printf("    fix: sudo usermod -aG %s %s, then log in again (no systemd-logind "
                          "runs here, so a login at the seat gives no access)\n",
                          tally_access_group, user.name);
        break;
    }
}

} // namespace

// Prints indented lines about one device. hidapi_said leaves out the system's error text for the
// open, but not the facts or the fix. The raw node name goes to the system calls and the printable
// one to the output; the two must not be swapped.
void explain_access(char const* path, bool hidapi_said, printable_form form) noexcept
{
    std::array<char, 256> node{};
    if (!node_for_path(path, "/sys", node.data(), node.size())) {
        (void)std::printf("    its USB device node cannot be found in /sys\n");
        return;
    }
    // The node's name comes from hidapi's path: shown as the path is.
    std::array<char, 512> shown{};
    printable_from_utf8(node.data(), shown.data(), shown.size(), form);
    // The system's own answer, whatever hidapi said: it tells a refusal by
    // access from one by anything else.
    int const open_error = open_node(node.data());
    // Success does not end the function: the facts are still printed, and choose_fix turns an
    // open_error of 0 into not_access.
    if (open_error == 0) {
        (void)std::printf("    %s opens for reading and writing, so access is not what stops it\n",
                          shown.data());
    } else if (!hidapi_said) {
        (void)std::printf("    cannot open %s: %s\n", shown.data(), std::strerror(open_error));
    }
    // A named object rather than a temporary, because who takes its list from it and is used until
    // the user's facts are read.
    login_groups const groups;
    identity const who{.uid = getuid(), .groups = groups.ids(), .count = groups.count()};
    node_facts facts = read_node_facts(node.data(), who);
    facts.open_error = open_error;
    // The device can be unplugged between the lookup of its path and the stat, and there are then
    // no facts to reason from.
    if (!facts.found) {
        (void)std::printf("    %s is gone\n    fix: replug the device\n", shown.data());
        return;
    }
    user_facts const user = read_user_facts(facts.group, who, logind_seats_dir);
    system_facts system;
    char const* dir = nullptr;
    system.rule = find_rule(tally_rules_dirs, &dir);
    system.access_group_exists = getgrnam(tally_access_group) != nullptr;
    char letters[12] = {};
    mode_letters(facts.mode, letters);
    // This takes the place of the null at index 10; the one at index 11, from the array's
    // initialiser, now ends the string.
    if (facts.acl.verdict != acl_verdict::none) {
        // As ls -l marks a node with an ACL.
        letters[10] = '+';
    }
    // Each of these is the format of a printf below and must hold exactly one %s, for the group's
    // name.
    char const* const membership = user.in_group_now ? "are in %s"
                                   : user.in_group_listed
                                       ? "are listed in %s, but this login began before you joined it"
                                       : "are not in %s";
    (void)std::printf("    %s is %s %s %s, %s; you (%s) ", shown.data(), letters, facts.owner_name,
                      facts.group_name, acl_words(facts.acl.verdict), user.name);
    (void)std::printf(membership, facts.group_name);
    (void)std::printf("\n");
    switch (system.rule) {
    case rule_state::installed:
        (void)std::printf("    %s is installed in %s\n", tally_rule_name, dir);
        break;
    case rule_state::masked:
        (void)std::printf("    %s is masked in %s (a link to /dev/null or an empty file), so udev "
                          "reads no rule of that name\n",
                          tally_rule_name, dir);
        break;
    case rule_state::absent:
        (void)std::printf("    %s is installed in none of /etc/udev/rules.d, /run/udev/rules.d, "
                          "/usr/local/lib/udev/rules.d, /usr/lib/udev/rules.d and /lib/udev/rules.d\n",
                          tally_rule_name);
        break;
    }
    if (!system.access_group_exists) {
        (void)std::printf("    this system has no group %s, so udev cannot give the node to it\n",
                          tally_access_group);
    }
    print_fix(choose_fix(facts, user, system), shown.data(), user, dir);
}

// Follows the search of sysfs, where a device shows even with no driver bound to it. where is
// printed only in the two cases in which find_tally_usb has filled it.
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
