// tally-check's Linux reasoning, on a small tree of its own in place of this
// machine's /sys and rules folders, and on node and user facts given as
// data: which fix it names for each situation.

#include "linux_access.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fake sysfs with the tally device at 1-1 (bus 1, device 5), its HID
// interface 1-1:1.0 bound to usbhid, and another USB device at 2-1.
class FakeSys : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::path(testing::TempDir()) /
                ("fake-sys-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        device("1-1", "16d0", "080e", "1", "5");
        device("2-1", "1234", "080e", "2", "3");
        fs::create_directories(devices() / "1-1:1.0");
        fs::create_directories(root_ / "bus/usb/drivers/usbhid");
        fs::create_directory_symlink("../../../../bus/usb/drivers/usbhid", devices() / "1-1:1.0/driver");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path devices() const { return root_ / "bus/usb/devices"; }
    void device(std::string const& name, char const* vendor, char const* product, char const* bus,
                char const* number) const
    {
        fs::create_directories(devices() / name);
        write(devices() / name / "idVendor", vendor);
        write(devices() / name / "idProduct", product);
        write(devices() / name / "busnum", bus);
        write(devices() / name / "devnum", number);
    }
    static void write(fs::path const& path, char const* line) { std::ofstream(path) << line << '\n'; }
    std::string sys() const { return root_.string(); }

    fs::path root_;
};

TEST_F(FakeSys, MapsEachBackEndsPathToItsNode)
{
    char node[128] = {};
    ASSERT_TRUE(node_for_path("/dev/hidraw3", sys().c_str(), node, sizeof node));
    EXPECT_STREQ(node, "/dev/hidraw3");
    ASSERT_TRUE(node_for_path("1-1:1.0", sys().c_str(), node, sizeof node));
    EXPECT_STREQ(node, "/dev/bus/usb/001/005");
    EXPECT_FALSE(node_for_path("9-9:1.0", sys().c_str(), node, sizeof node));
    EXPECT_FALSE(node_for_path("no-colon", sys().c_str(), node, sizeof node));
}

TEST_F(FakeSys, FindsTheTallyDeviceAndWhetherUsbhidHasIt)
{
    char where[64] = {};
    EXPECT_EQ(find_tally_usb(sys().c_str(), where, sizeof where), usb_presence::hid_driver);
    EXPECT_STREQ(where, "1-1");

    fs::remove(devices() / "1-1:1.0/driver");
    EXPECT_EQ(find_tally_usb(sys().c_str(), where, sizeof where), usb_presence::no_hid_driver);

    fs::remove_all(devices() / "1-1");
    EXPECT_EQ(find_tally_usb(sys().c_str(), where, sizeof where), usb_presence::absent);
    EXPECT_EQ(find_tally_usb((sys() + "/nothing").c_str(), where, sizeof where), usb_presence::absent);
}

// What stands at 70-tally-send.rules in the folder read first, with the
// rule itself in the one after it. udev up to systemd 257 lists rules files
// by name alone: whatever holds the name in an earlier folder hides the rule
// in a later one, and where that is no rule file, udev skips it in silence.
enum class entry_kind : unsigned char { nothing, rule, link_to_rule, empty, link_to_null, dangling_link, folder };

struct rule_entry_case {
    char const* name;
    entry_kind first;
    rule_state state;
    bool found_in_first; // else in the second
};

void PrintTo(rule_entry_case const& c, std::ostream* os) { *os << c.name; }

class FindRule : public FakeSys, public testing::WithParamInterface<rule_entry_case> {};

TEST_P(FindRule, TheFirstFolderHoldingTheNameDecides)
{
    rule_entry_case const& c = GetParam();
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "lib");
    std::string const etc = (root_ / "etc").string();
    std::string const lib = (root_ / "lib").string();
    write(root_ / "lib" / tally_rule_name, "SUBSYSTEM==\"hidraw\"");
    fs::path const entry = root_ / "etc" / tally_rule_name;
    switch (c.first) {
    case entry_kind::nothing:
        break;
    case entry_kind::rule:
        write(entry, "SUBSYSTEM==\"hidraw\"");
        break;
    case entry_kind::link_to_rule:
        fs::create_symlink(root_ / "lib" / tally_rule_name, entry);
        break;
    case entry_kind::empty:
        std::ofstream(entry).close();
        break;
    case entry_kind::link_to_null:
        fs::create_symlink("/dev/null", entry);
        break;
    case entry_kind::dangling_link:
        fs::create_symlink("nowhere", entry);
        break;
    case entry_kind::folder:
        fs::create_directory(entry);
        break;
    }
    char const* dirs[] = {etc.c_str(), lib.c_str(), nullptr};
    char const* where = nullptr;
    EXPECT_EQ(find_rule(dirs, &where), c.state);
    EXPECT_EQ(where, c.found_in_first ? etc.c_str() : lib.c_str());
}

rule_entry_case const rule_entries[] = {
    {"NothingThereTheLaterRuleReads", entry_kind::nothing, rule_state::installed, false},
    {"ARuleOfItsOwn", entry_kind::rule, rule_state::installed, true},
    {"ALinkToARule", entry_kind::link_to_rule, rule_state::installed, true},
    {"AnEmptyFileMasks", entry_kind::empty, rule_state::masked, true},
    {"ALinkToDevNullMasks", entry_kind::link_to_null, rule_state::masked, true},
    {"ADanglingLinkHides", entry_kind::dangling_link, rule_state::hidden, true},
    {"AFolderHides", entry_kind::folder, rule_state::hidden, true},
};

INSTANTIATE_TEST_SUITE_P(Entries, FindRule, testing::ValuesIn(rule_entries),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(FakeSys, FindsNoRuleWhereNoFolderHoldsIt)
{
    std::string const etc = (root_ / "etc").string();
    char const* dirs[] = {etc.c_str(), nullptr};
    char const* where = etc.c_str();
    EXPECT_EQ(find_rule(dirs, &where), rule_state::absent);
    EXPECT_EQ(where, nullptr);
}

// logind's seats as read_seat finds them: logind writes seat0 whenever it
// runs, and the folder itself is made at boot by systemd's tmpfiles, logind
// or not.
struct seat_case {
    char const* name;
    bool folder;
    char const* seat0; // null for no such file
    seat_state state;
};

void PrintTo(seat_case const& c, std::ostream* os) { *os << c.name; }

class ReadSeat : public FakeSys, public testing::WithParamInterface<seat_case> {};

TEST_P(ReadSeat, ForUid1000)
{
    seat_case const& c = GetParam();
    fs::path const seats = root_ / "seats";
    if (c.folder) {
        fs::create_directories(seats);
    }
    if (c.seat0 != nullptr) {
        write(seats / "seat0", c.seat0);
    }
    EXPECT_EQ(read_seat(seats.c_str(), 1000), c.state);
}

seat_case const seat_cases[] = {
    {"NoFolder", false, nullptr, seat_state::no_logind},
    {"AnEmptyFolderIsNoLogind", true, nullptr, seat_state::no_logind},
    {"NobodyAtTheSeat", true, "IS_SEAT0=1\nCAN_MULTI_SESSION=1\n", seat_state::away},
    {"AnotherUserAtTheSeat", true, "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1001\nSESSIONS=c2\nUIDS=1001\n", seat_state::away},
    {"TheUserActive", true, "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=1000\nSESSIONS=c1 c2\nUIDS=1000 1001\n", seat_state::active},
    {"TheUserInactive", true, "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1001\nSESSIONS=c1 c2\nUIDS=1001 1000\n", seat_state::inactive},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadSeat, testing::ValuesIn(seat_cases),
                         [](auto const& info) { return std::string(info.param.name); });

constexpr std::uint32_t user_obj = 0x01, named_user = 0x02, group_obj = 0x04, named_group = 0x08,
                        mask = 0x10, other = 0x20;
constexpr std::uint32_t none = 0xFFFFFFFF;

// What an ACL on a node of root's (group 0) gives uid 1000, whose login's
// groups are 1000 and 46.
struct acl_case {
    char const* name;
    std::vector<std::array<std::uint32_t, 3>> entries;
    std::size_t cut; // bytes taken off the end
    uid_t owner;
    acl_verdict verdict;
    unsigned group_bits;
};

std::vector<acl_case> const acl_cases{
    {"SeatEntry", {{user_obj, 6, none}, {named_user, 6, 1000}, {group_obj, 6, none}, {mask, 6, none}, {other, 0, none}},
     0, 0, acl_verdict::grants, 6},
    {"AnotherUsersEntry", {{user_obj, 6, none}, {named_user, 6, 1001}, {group_obj, 6, none}, {mask, 6, none}, {other, 0, none}},
     0, 0, acl_verdict::denies, 6},
    {"EntryCutOff", {{user_obj, 6, none}, {named_user, 6, 1000}}, 4, 0, acl_verdict::none, 0},
    {"ReadOnlyEntry", {{user_obj, 6, none}, {named_user, 4, 1000}, {group_obj, 0, none}, {mask, 6, none}, {other, 0, none}},
     0, 0, acl_verdict::denies, 0},
    // setfacl -m u:USER:rw, then chmod 640: the mask is the mode's group
    // bits, and takes the entry's write away.
    {"MaskCutsTheUsersEntry", {{user_obj, 6, none}, {named_user, 6, 1000}, {group_obj, 6, none}, {mask, 4, none}, {other, 0, none}},
     0, 0, acl_verdict::masked, 6},
    // With the group class bits all clear (chmod 606, or a mask of ---),
    // the kernel reads no ACL at all: the mode bits decide, here the
    // others' rw.
    {"EmptyMaskLeavesItToTheMode", {{user_obj, 6, none}, {named_user, 6, 1000}, {group_obj, 6, none}, {mask, 0, none}, {other, 6, none}},
     0, 0, acl_verdict::by_mode, 6},
    {"NoMaskAndAnEmptyGroupEntryLeaveItToTheMode", {{user_obj, 6, none}, {group_obj, 0, none}, {other, 6, none}},
     0, 0, acl_verdict::by_mode, 0},
    {"MaskCutsANamedGroupsEntry", {{user_obj, 6, none}, {group_obj, 0, none}, {named_group, 6, 46}, {mask, 4, none}, {other, 0, none}},
     0, 0, acl_verdict::masked, 0},
    {"NamedGroupEntry", {{user_obj, 6, none}, {group_obj, 0, none}, {named_group, 6, 46}, {mask, 6, none}, {other, 0, none}},
     0, 0, acl_verdict::grants, 0},
    // A group entry that matches shuts out the entry for others.
    {"GroupMatchedOthersNotRead", {{user_obj, 6, none}, {group_obj, 0, none}, {named_group, 4, 46}, {mask, 6, none}, {other, 6, none}},
     0, 0, acl_verdict::denies, 0},
    {"OthersEntry", {{user_obj, 6, none}, {group_obj, 0, none}, {named_group, 6, 7}, {mask, 6, none}, {other, 6, none}},
     0, 0, acl_verdict::grants, 0},
    // The owner has the owner's entry alone, whatever the named one says.
    {"OwnerByItsOwnEntry", {{user_obj, 0, none}, {named_user, 6, 1000}, {group_obj, 6, none}, {mask, 6, none}, {other, 6, none}},
     0, 1000, acl_verdict::denies, 6},
};

void PrintTo(acl_case const& c, std::ostream* os) { *os << c.name; }

class AclGrants : public testing::TestWithParam<acl_case> {};

TEST_P(AclGrants, AsTheKernelReadsIt)
{
    acl_case const& c = GetParam();
    // A posix_acl_xattr value: version 2, then tag, permissions and id.
    std::vector<unsigned char> value{2, 0, 0, 0};
    for (auto const& [tag, perm, id] : c.entries) {
        for (std::uint32_t const part : {tag, perm}) {
            value.push_back(static_cast<unsigned char>(part & 0xFF));
            value.push_back(static_cast<unsigned char>(part >> 8));
        }
        for (int shift = 0; shift < 32; shift += 8) {
            value.push_back(static_cast<unsigned char>((id >> shift) & 0xFF));
        }
    }
    gid_t const groups[] = {1000, 46};
    identity const who{1000, groups, 2};
    acl_reading const reading = read_acl(value.data(), value.size() - c.cut, c.owner, 0, who);
    EXPECT_EQ(reading.verdict, c.verdict);
    EXPECT_EQ(reading.group_bits, c.group_bits);
}

INSTANTIATE_TEST_SUITE_P(Cases, AclGrants, testing::ValuesIn(acl_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// A login's groups at any number the kernel allows: a fixed list of 256 once
// made getgroups fail with more, and every group then read as absent. Each
// row sets this process's groups (which needs root; a user is skipped),
// reads them, and puts the old ones back before it judges: no fork, which
// qemu-user's child of a dynamic program does not survive.
struct group_count_case {
    char const* name;
    std::size_t count;
};

void PrintTo(group_count_case const& c, std::ostream* os) { *os << c.name; }

class LoginGroups : public testing::TestWithParam<group_count_case> {};

TEST_P(LoginGroups, ReadsEveryGroup)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "setting a process's groups needs root";
    }
    std::size_t const count = GetParam().count;
    std::vector<gid_t> old(static_cast<std::size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(getgroups(static_cast<int>(old.size()), old.data()), static_cast<int>(old.size()));
    // Ids from 0 up: a user namespace maps 65536 of them from 0, as
    // Debian's subordinate ids give, and one that maps fewer is skipped.
    std::vector<gid_t> wanted(count);
    for (std::size_t i = 0; i < count; ++i) {
        wanted[i] = static_cast<gid_t>(i);
    }
    if (setgroups(count, wanted.data()) != 0) {
        int const error = errno;
        if (error == EINVAL || error == EPERM) {
            GTEST_SKIP() << "this user namespace takes no " << count << " groups: " << std::strerror(error);
        }
        FAIL() << "setgroups: " << std::strerror(error);
    }
    std::vector<gid_t> read;
    {
        login_groups const groups;
        read.assign(groups.ids(), groups.ids() + groups.count());
    }
    ASSERT_EQ(setgroups(old.size(), old.data()), 0);
    wanted.insert(wanted.begin(), getegid());
    EXPECT_EQ(read, wanted);
}

group_count_case const group_counts[] = {
    {"None", 0},
    {"One", 1},
    {"TheOldListsSize", 256},
    {"OnePastIt", 257},
    {"TheKernelsMost", NGROUPS_MAX},
};

INSTANTIATE_TEST_SUITE_P(Counts, LoginGroups, testing::ValuesIn(group_counts),
                         [](auto const& info) { return std::string(info.param.name); });

// The open tally-check makes itself where hidapi gives no reason: 0 or the
// system's errno, and never a wait, whatever stands at the path. A denial by
// mode needs a user that root is not, so the guests show that one.
TEST_F(FakeSys, OpensANodeItselfAndNamesTheSystemsError)
{
    fs::create_directories(root_ / "dir");
    write(root_ / "plain", "");
    std::string const fifo = (root_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(open_node("/dev/null"), 0);
    EXPECT_EQ(open_node((root_ / "plain").c_str()), 0);
    EXPECT_EQ(open_node(fifo.c_str()), 0);
    EXPECT_EQ(open_node((root_ / "dir").c_str()), EISDIR);
    EXPECT_EQ(open_node((root_ / "missing").c_str()), ENOENT);
    EXPECT_EQ(open_node((root_ / "plain/below").c_str()), ENOTDIR);
}

struct fix_case {
    char const* name;
    bool found;
    unsigned mode;
    char const* group;
    acl_verdict acl;
    uid_t uid;
    bool in_group_now;
    bool in_group_listed;
    seat_state seat;
    rule_state rule;
    bool group_exists;
    int open_error; // tally-check's own open: 0 when it opened
    access_fix fix;
};

constexpr unsigned chr = 0020000;
constexpr auto no_acl = acl_verdict::none;
constexpr auto away = seat_state::away;
constexpr auto installed = rule_state::installed;
std::vector<fix_case> const fix_cases{
    {"NotInPlugdev", true, chr | 0660, "plugdev", no_acl, 1000, false, false, away, installed, true, EACCES, access_fix::join_group_or_seat},
    {"JoinedAfterThisLogin", true, chr | 0660, "plugdev", no_acl, 1000, false, true, away, installed, true, EACCES, access_fix::log_in_again},
    {"NoRuleInstalled", true, chr | 0600, "root", no_acl, 1000, false, false, away, rule_state::absent, true, EACCES, access_fix::install_rule},
    {"RuleMasked", true, chr | 0600, "root", no_acl, 1000, false, false, away, rule_state::masked, true, EACCES, access_fix::unmask_rule},
    {"RuleHidden", true, chr | 0600, "root", no_acl, 1000, false, false, away, rule_state::hidden, true, EACCES, access_fix::unmask_rule},
    {"RuleNotYetApplied", true, chr | 0600, "root", no_acl, 1000, false, false, away, installed, true, EACCES, access_fix::reload_rules},
    {"RuleNotYetAppliedGroupRw", true, chr | 0660, "root", no_acl, 1000, false, false, away, installed, true, EACCES, access_fix::reload_rules},
    // udev cannot give the node to a group that is not there.
    {"NoPlugdevGroup", true, chr | 0660, "root", no_acl, 1000, false, false, away, installed, false, EACCES, access_fix::create_group},
    // The mode's group bits are the mask, which has cut the seat's entry;
    // the rule's MODE sets it again.
    {"AclMaskCutsTheEntry", true, chr | 0600, "plugdev", acl_verdict::masked, 1000, false, false, away, installed, true, EACCES,
     access_fix::reload_rules},
    {"AtTheSeatInAnInactiveSession", true, chr | 0660, "plugdev", acl_verdict::denies, 1000, false, false, seat_state::inactive,
     installed, true, EACCES, access_fix::join_group_or_switch},
    {"AtTheSeatActiveWithoutTheAcl", true, chr | 0660, "plugdev", no_acl, 1000, false, false, seat_state::active, installed, true,
     EACCES, access_fix::reload_rules},
    {"NoLogind", true, chr | 0660, "plugdev", no_acl, 1000, false, false, seat_state::no_logind, installed, true, EACCES,
     access_fix::join_group},
    // The mode and ACL let the user in, or it is root, yet the open is
    // refused: a security module, a sandbox, a device cgroup or the mount.
    {"InPlugdevYetNoOpen", true, chr | 0660, "plugdev", no_acl, 1000, true, true, away, installed, true, EACCES,
     access_fix::refused_beyond_mode},
    {"SeatAclYetNoOpen", true, chr | 0660, "plugdev", acl_verdict::grants, 1000, false, false, seat_state::active, installed, true,
     EACCES, access_fix::refused_beyond_mode},
    {"AnAclTheModeOverrulesLetsIn", true, chr | 0606, "root", acl_verdict::by_mode, 1000, false, false, away, installed, true, EACCES,
     access_fix::refused_beyond_mode},
    {"WorldWritableOnANodevMount", true, chr | 0666, "root", no_acl, 1000, false, false, away, rule_state::absent, true, EACCES,
     access_fix::refused_beyond_mode},
    {"RootInAContainerWithoutTheDevice", true, chr | 0600, "root", no_acl, 0, false, false, away, rule_state::absent, true, EPERM,
     access_fix::refused_beyond_mode},
    // Any other error is no matter of access.
    {"AllowedYetTheDeviceIsGone", true, chr | 0660, "plugdev", no_acl, 1000, true, true, away, installed, true, ENXIO,
     access_fix::not_access},
    {"NodeGone", false, 0, "", no_acl, 1000, false, false, away, installed, true, ENOENT, access_fix::not_access},
    // The node lets the user in by a way the mode and ACL do not show.
    {"OpensForTallyCheckYetNotForHidapi", true, chr | 0600, "root", no_acl, 1000, false, false, away, rule_state::absent, true, 0,
     access_fix::not_access},
};

void PrintTo(fix_case const& c, std::ostream* os) { *os << c.name; }

class ChooseFix : public testing::TestWithParam<fix_case> {};

TEST_P(ChooseFix, NamesTheFixThatMendsIt)
{
    fix_case const& c = GetParam();
    node_facts node;
    node.found = c.found;
    node.mode = c.mode;
    node.owner = 0;
    std::snprintf(node.group_name, sizeof node.group_name, "%s", c.group);
    node.acl.verdict = c.acl;
    // The owning group's own entry, read where there is an ACL.
    node.acl.group_bits = 06;
    node.open_error = c.open_error;
    user_facts user;
    user.uid = c.uid;
    user.in_group_now = c.in_group_now;
    user.in_group_listed = c.in_group_listed;
    user.seat = c.seat;
    system_facts system;
    system.rule = c.rule;
    system.access_group_exists = c.group_exists;
    EXPECT_EQ(choose_fix(node, user, system), c.fix);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChooseFix, testing::ValuesIn(fix_cases),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
