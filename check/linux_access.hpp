#pragma once

#include <sys/types.h>

#include <cstddef>

// Why this login cannot open a tally device, and what would mend it: the
// Linux part of tally-check. The deciding is apart from the reading, and
// every reading takes its roots as parameters, so that tests can hand it a
// small tree of their own in place of this machine's /sys.

inline constexpr char tally_rule_name[] = "70-tally-send.rules";
// The group the rule gives the nodes to.
inline constexpr char tally_access_group[] = "plugdev";
// Where udev reads rules, in its own order of precedence.
inline constexpr char const* tally_rules_dirs[] = {
    "/etc/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d", nullptr};

// The device node an open of a hidapi path needs: a hidraw node ("/dev/...")
// is its own; the libusb back end's "BUS-PORTS:CONFIG.INTERFACE" maps, through
// the USB device's busnum and devnum under sys_root, to /dev/bus/usb/BBB/DDD.
bool node_for_path(char const* path, char const* sys_root, char* node, std::size_t size) noexcept;

struct node_facts {
    bool found = false;
    unsigned mode = 0; // st_mode
    uid_t owner = 0;
    gid_t group = 0;
    char owner_name[64] = {};
    char group_name[64] = {};
    bool has_acl = false;       // an access ACL beyond the mode bits
    bool acl_grants_user = false; // with an entry giving the user read and write
    bool opens = false;           // tally-check itself opened it for reading and writing
};

struct user_facts {
    uid_t uid = 0;
    char name[64] = {};
    bool in_group_now = false;    // the node's group is one of this login's
    bool in_group_listed = false; // the group database lists the user in it
};

// Whether a system.posix_acl_access value holds an entry that gives user
// read and write.
bool acl_grants(unsigned char const* value, std::size_t size, uid_t user) noexcept;

node_facts read_node_facts(char const* node, uid_t user) noexcept;

// Opens node for reading and writing, as hidapi's back ends do, and closes
// it at once, writing nothing: 0 when it opened, or the system's errno.
int open_node(char const* node) noexcept;
user_facts read_user_facts(gid_t group) noexcept;

// The first of dirs (null-ended) that holds the rule, or null.
char const* rule_dir(char const* const* dirs) noexcept;

enum class access_fix : unsigned char {
    not_access,         // access is not what stops it: the node is gone, or allowed
    install_rule,       // no rule gives the node to anyone
    reload_rules,       // the rule is there but the node has not had it
    log_in_again,       // the user joined the group after this login began
    join_group_or_seat, // the user is in no group and at no seat that has access
};
access_fix choose_fix(node_facts const& node, user_facts const& user, bool rule_installed) noexcept;

enum class usb_presence : unsigned char { absent, no_hid_driver, hid_driver };
// Looks under sys_root for a USB device with the tally device's IDs; where
// names it ("1-1") when there is one.
usb_presence find_tally_usb(char const* sys_root, char* where, std::size_t size) noexcept;

// On this machine: why the device at path does not open for this login, and
// the fix, as indented lines on standard output. Where hidapi gave no reason
// (hidapi_said false), tally-check opens the node itself and names the
// system's error, or says that the node does open.
void explain_access(char const* path, bool hidapi_said) noexcept;
// On this machine, when hidapi lists no tally device: whether USB has one.
void explain_absence() noexcept;
