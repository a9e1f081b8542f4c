#pragma once

#include "printable.hpp"

#include <sys/types.h>

#include <cstddef>

// Why this login cannot open a tally device, and what would mend it: the
// Linux part of tally-check. The deciding is apart from the reading, and
// every reading takes its roots as parameters, so that tests can hand it a
// small tree of their own in place of this machine's /sys, rules folders and
// logind state.

inline constexpr char tally_rule_name[] = "70-tally-send.rules";
// The group the rule gives the nodes to.
inline constexpr char tally_access_group[] = "plugdev";
// Where udev reads rules, in its own order of precedence: a file in one
// hides any of the same name in those after it. /lib is a folder of its own
// only where /usr is not merged into /.
inline constexpr char const* tally_rules_dirs[] = {"/etc/udev/rules.d",           "/run/udev/rules.d",
                                                   "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                                   "/lib/udev/rules.d",           nullptr};
// systemd-logind's state of each seat; logind writes seat0 there while it
// runs.
inline constexpr char logind_seats_dir[] = "/run/systemd/seats";

// The device node an open of a hidapi path needs: a hidraw node ("/dev/...")
// is its own; the libusb back end's "BUS-PORTS:CONFIG.INTERFACE" maps, through
// the USB device's busnum and devnum under sys_root, to /dev/bus/usb/BBB/DDD.
// False for a null path.
bool node_for_path(char const* path, char const* sys_root, char* node, std::size_t size) noexcept;

// Who asks: a user and the groups of this login, its effective one among
// them.
struct identity {
    uid_t uid = 0;
    gid_t const* groups = nullptr;
    std::size_t count = 0;
};
bool in_groups(identity const& who, gid_t group) noexcept;

// This login's groups, the effective one first, at whatever number the
// system has; the memory is the C library's, freed with it.
class login_groups {
public:
    login_groups() noexcept;
    ~login_groups();
    login_groups(login_groups const&) = delete;
    login_groups& operator=(login_groups const&) = delete;
    [[nodiscard]] gid_t const* ids() const noexcept { return ids_ != nullptr ? ids_ : &effective_; }
    [[nodiscard]] std::size_t count() const noexcept { return count_; }

private:
    gid_t* ids_ = nullptr;
    gid_t effective_ = 0;
    std::size_t count_ = 1;
};

// What an access ACL gives a user asking for read and write, as the kernel
// reads it: the owner gets the owner's entry; a named user gets its entry
// as far as the mask allows; otherwise, among the owning group's entry and
// the named groups the login is in, the first that gives read and write
// does, as far as the mask allows, and when one matched but none did, none;
// otherwise the entry for others.
enum class acl_verdict : unsigned char {
    none,    // no ACL, or none this reads: the mode bits decide
    grants,  // read and write
    masked,  // the entry that decides gives read and write, the mask does not
    denies,  // no read and write
    by_mode, // an ACL the kernel does not read, its group class bits all clear: the mode bits decide
};
struct acl_reading {
    acl_verdict verdict = acl_verdict::none;
    unsigned group_bits = 0; // the owning group's own entry (ACL_GROUP_OBJ), rwx as 4, 2, 1
};
// value is a system.posix_acl_access attribute of a node with that owner
// and group.
acl_reading read_acl(unsigned char const* value, std::size_t size, uid_t owner, gid_t group,
                     identity const& who) noexcept;

struct node_facts {
    bool found = false;
    unsigned mode = 0; // st_mode
    uid_t owner = 0;
    gid_t group = 0;
    char owner_name[64] = {};
    char group_name[64] = {};
    // With an ACL, the mode's group bits are its mask, and the owning
    // group's own bits are in acl.group_bits.
    acl_reading acl;
    int open_error = -1; // tally-check's own open: 0, or the system's errno
};

// The state of the seats logind keeps, for one user.
enum class seat_state : unsigned char {
    no_logind, // no systemd-logind runs: no seat gives anyone access
    away,      // logged in at no seat
    inactive,  // logged in at a seat, in a session that is not its active one
    active,    // in a seat's active session: the rule's uaccess gives an ACL
};

struct user_facts {
    uid_t uid = 0;
    char name[64] = {};
    bool known = false;           // the user database has an entry for uid, whose name is in name
    bool in_group_now = false;    // the node's group is one of this login's
    bool in_group_listed = false; // the group database lists the user in it
    seat_state seat = seat_state::no_logind;
};

// What stands in the first of the rules folders that holds the rule's name:
// the rule; a mask, udev's way to switch off a rule of that name (a link to
// /dev/null, or an empty file); or anything else that is no rule file (a
// link to nothing, a folder), which hides the rule as a mask does.
enum class rule_state : unsigned char { absent, masked, hidden, installed };

struct system_facts {
    rule_state rule = rule_state::absent;
    bool access_group_exists = true; // the group database has tally_access_group
};

node_facts read_node_facts(char const* node, identity const& who) noexcept;

// Opens node for reading and writing, as hidapi's back ends do, and closes
// it at once, writing nothing: 0 when it opened, or the system's errno.
int open_node(char const* node) noexcept;
user_facts read_user_facts(gid_t group, identity const& who, char const* seats_dir) noexcept;

// Whether the seats in seats_dir (logind's) have uid in their active
// session, in another one, or not at all; no_logind when it holds no
// seat0.
seat_state read_seat(char const* seats_dir, uid_t uid) noexcept;

// The first of dirs (null-ended) that holds the rule's name, in where (null
// when none does), and what stands there.
rule_state find_rule(char const* const* dirs, char const** where) noexcept;

enum class access_fix : unsigned char {
    not_access,          // access is not what stops it: the node is gone, opens, or fails otherwise
    refused_beyond_mode, // mode and ACL let the user in, or it is root, and the open is refused
    install_rule,        // no rule gives the node to anyone
    unmask_rule,         // a mask, or something else that is no rule file, hides the rule
    create_group,        // the rule's group is missing, so udev cannot give the node to it
    reload_rules,        // the rule is there but the node has not had it
    log_in_again,        // the user joined the group after this login began
    join_group_or_seat,  // the user is in no group and at no seat that has access
    join_group_or_switch, // at a seat, but not in its active session
    join_group,          // no logind, so no seat gives access: the group is the one way
};
access_fix choose_fix(node_facts const& node, user_facts const& user, system_facts const& system) noexcept;

enum class usb_presence : unsigned char { absent, no_hid_driver, hid_driver };
// Looks under sys_root for a USB device with the tally device's IDs; where
// names it ("1-1") when there is one.
usb_presence find_tally_usb(char const* sys_root, char* where, std::size_t size) noexcept;

// On this machine: why the device at path does not open for this login, and
// the fix, as indented lines on standard output. tally-check opens the node
// itself, and where hidapi gave no reason (hidapi_said false) names the
// system's error; either way it says when the node does open.
void explain_access(char const* path, bool hidapi_said, printable_form form) noexcept;
// On this machine, when hidapi lists no tally device: whether USB has one.
void explain_absence() noexcept;
