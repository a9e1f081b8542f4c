// tally-check's Linux reasoning, on a small tree of its own in place of this
// machine's /sys and rules folders, and on node and user facts given as
// data: which fix it names for each situation.

#include "linux_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdint>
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

TEST_F(FakeSys, FindsTheFirstFolderHoldingTheRule)
{
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "lib");
    std::string const etc = (root_ / "etc").string();
    std::string const lib = (root_ / "lib").string();
    char const* dirs[] = {etc.c_str(), lib.c_str(), nullptr};
    EXPECT_EQ(rule_dir(dirs), nullptr);
    write(root_ / "lib" / tally_rule_name, "");
    EXPECT_EQ(rule_dir(dirs), lib.c_str());
}

// A posix_acl_xattr value: version 2, then tag, permissions and id.
std::vector<unsigned char> acl(std::vector<std::array<std::uint32_t, 3>> const& entries)
{
    std::vector<unsigned char> value{2, 0, 0, 0};
    for (auto const& [tag, perm, id] : entries) {
        for (std::uint32_t const part : {tag, perm}) {
            value.push_back(static_cast<unsigned char>(part & 0xFF));
            value.push_back(static_cast<unsigned char>(part >> 8));
        }
        for (int shift = 0; shift < 32; shift += 8) {
            value.push_back(static_cast<unsigned char>((id >> shift) & 0xFF));
        }
    }
    return value;
}

TEST(AclGrants, OnlyAReadWriteEntryForTheUser)
{
    constexpr std::uint32_t user_obj = 0x01, user = 0x02, group_obj = 0x04, mask = 0x10, other = 0x20;
    constexpr std::uint32_t none = 0xFFFFFFFF;
    auto const seat = acl({{user_obj, 6, none}, {user, 6, 1000}, {group_obj, 6, none}, {mask, 6, none}, {other, 0, none}});
    EXPECT_TRUE(acl_grants(seat.data(), seat.size(), 1000));
    EXPECT_FALSE(acl_grants(seat.data(), seat.size(), 1001));
    EXPECT_FALSE(acl_grants(seat.data(), 4 + 8 + 4, 1000)) << "the entry cut off";
    auto const read_only = acl({{user_obj, 6, none}, {user, 4, 1000}});
    EXPECT_FALSE(acl_grants(read_only.data(), read_only.size(), 1000));
}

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
    bool acl_for_user;
    uid_t uid;
    bool in_group_now;
    bool in_group_listed;
    bool rule_installed;
    bool opens; // tally-check opened the node itself
    access_fix fix;
};

constexpr unsigned chr = 0020000;
std::vector<fix_case> const fix_cases{
    {"NotInPlugdev", true, chr | 0660, "plugdev", false, 1000, false, false, true, false, access_fix::join_group_or_seat},
    {"JoinedAfterThisLogin", true, chr | 0660, "plugdev", false, 1000, false, true, true, false, access_fix::log_in_again},
    {"NoRuleInstalled", true, chr | 0600, "root", false, 1000, false, false, false, false, access_fix::install_rule},
    {"RuleNotYetApplied", true, chr | 0600, "root", false, 1000, false, false, true, false, access_fix::reload_rules},
    {"RuleNotYetAppliedGroupRw", true, chr | 0660, "root", false, 1000, false, false, true, false, access_fix::reload_rules},
    {"InPlugdevYetNoOpen", true, chr | 0660, "plugdev", false, 1000, true, true, true, false, access_fix::not_access},
    {"SeatAclYetNoOpen", true, chr | 0660, "plugdev", true, 1000, false, false, true, false, access_fix::not_access},
    {"WorldWritable", true, chr | 0666, "root", false, 1000, false, false, false, false, access_fix::not_access},
    {"RootIsNeverDenied", true, chr | 0600, "root", false, 0, false, false, false, false, access_fix::not_access},
    {"NodeGone", false, 0, "", false, 1000, false, false, true, false, access_fix::not_access},
    // The node lets the user in by a way the mode and ACL do not show.
    {"OpensForTallyCheckYetNotForHidapi", true, chr | 0600, "root", false, 1000, false, false, false, true,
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
    node.has_acl = c.acl_for_user;
    node.acl_grants_user = c.acl_for_user;
    node.opens = c.opens;
    user_facts user;
    user.uid = c.uid;
    user.in_group_now = c.in_group_now;
    user.in_group_listed = c.in_group_listed;
    EXPECT_EQ(choose_fix(node, user, c.rule_installed), c.fix);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChooseFix, testing::ValuesIn(fix_cases),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
