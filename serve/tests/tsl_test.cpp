// TSL UMD in, slot values out: packets built here from the protocol's
// published layout (not from any sender's code), read by tally-serve's
// decoder and map.

#include "tsl.hpp"
#include "tsl_packets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tsl_packets;

// --- what the decoder made of it --------------------------------------------

using values_t = std::array<std::uint8_t, tally_value_count>;

struct outcome {
    values_t values{};
    std::vector<tsl_fault> faults;
    std::vector<std::string> notes; // "off 9", "control 3", "screen control"
    unsigned changed = 0;           // slots changed, over all packets
};

struct reader {
    tsl_map map = default_tsl_map();
    tsl_memory memory{};
    outcome out{};

    void packet(tsl_version version, std::uint8_t const* data, std::size_t size)
    {
        std::uint8_t values[tally_value_count];
        std::copy(out.values.begin(), out.values.end(), values);
        tsl_taken const taken =
            take_tsl_packet(version, data, size, map, memory, values, [&](tsl_note note, tsl_message const& m) {
                out.notes.push_back(note == tsl_note::off_map        ? "off " + std::to_string(m.address)
                                    : note == tsl_note::control_data ? "control " + std::to_string(m.address)
                                                                     : std::string("screen control"));
            });
        if (taken.fault != tsl_fault::none) {
            out.faults.push_back(taken.fault);
            return; // nothing of it taken
        }
        std::copy(values, values + tally_value_count, out.values.begin());
        out.changed |= taken.changed;
    }

    // As a datagram of a listener of this version.
    void datagram(tsl_version version, bytes const& d)
    {
        if (version == tsl_version::v31) {
            tsl_fault const fault = check_tsl31_datagram(d.size());
            if (fault != tsl_fault::none) {
                out.faults.push_back(fault);
                return;
            }
            for (std::size_t at = 0; at < d.size(); at += tsl31_frame_size) {
                packet(version, d.data() + at, tsl31_frame_size);
            }
            return;
        }
        static std::uint8_t unwrapped[tsl50_packet_most];
        std::size_t size = 0;
        tsl_fault const fault = unwrap_tsl50_datagram(d.data(), d.size(), unwrapped, size);
        if (fault != tsl_fault::none) {
            out.faults.push_back(fault);
            return;
        }
        packet(version, unwrapped, size);
    }

    // As a stream of a connection, cut into reads of piece bytes. False
    // once a 3.1 stream is lost (the connection closed there).
    bool stream(tsl_version version, bytes const& s, std::size_t piece)
    {
        static tsl50_stream stream50;
        stream50 = tsl50_stream{};
        tsl31_stream stream31{};
        for (std::size_t at = 0; at < s.size(); at += piece) {
            std::uint8_t const* data = s.data() + at;
            std::size_t left = std::min(piece, s.size() - at);
            while (left > 0) {
                tsl_stream_step const step = version == tsl_version::v31 ? split_tsl31_bytes(stream31, data, left)
                                                                         : split_tsl50_bytes(stream50, data, left);
                EXPECT_GT(step.used, 0u);
                data += step.used;
                left -= step.used;
                if (step.event == tsl_stream_event::packet) {
                    if (version == tsl_version::v31) {
                        packet(version, stream31.frame, tsl31_frame_size);
                    } else {
                        packet(version, stream50.packet, stream50.length);
                    }
                } else if (step.event == tsl_stream_event::fault) {
                    out.faults.push_back(step.fault);
                    if (version == tsl_version::v31) {
                        return false;
                    }
                }
            }
        }
        return true;
    }
};

values_t slots(std::initializer_list<std::uint8_t> first)
{
    values_t v{};
    std::copy(first.begin(), first.end(), v.begin());
    return v;
}

// --- datagrams --------------------------------------------------------------

struct datagram_case {
    char const* name;
    tsl_version version;
    bytes datagram;
    values_t values;
    std::vector<tsl_fault> faults;
    std::vector<std::string> notes;
};

std::vector<datagram_case> datagram_cases()
{
    constexpr auto v31 = tsl_version::v31;
    constexpr auto v50 = tsl_version::v50;
    bytes const two = packet50(0, {{1, control50(0, 0, 1)}, {2, control50(2, 0, 0)}});
    bytes truncated = two;
    truncated.pop_back();
    bytes long_count = packet50(0, {{1, control50(0, 0, 1)}});
    long_count.push_back(0);
    bytes seventeen = frame31(1, 1);
    seventeen.pop_back();
    bytes overrun = packet50(0, {{1, control50(0, 0, 1), "CAM 1"}});
    overrun[10] = 200; // LENGTH far past the packet's end, PBC still right
    return {
        {"3.1 tally 1 and tally 2", v31, join({frame31(1, 0x01), frame31(2, 0x02), frame31(3, 0x03)}),
         slots({1, 2, 3}), {}, {}},
        {"3.1 brightness in bits 6-7 (0xC0) is not tally", v31, frame31(1, 0xC2), slots({2}), {}, {}},
        {"3.1 brightness bits and tallies 3-4 ignored", v31, frame31(2, 0x3D), slots({0, 1}), {}, {}},
        {"3.1 address 126 tally 2 begins FE 02, still 3.1", v31, frame31(126, 0x02), slots({}), {}, {"off 126"}},
        {"3.1 a datagram of 17 bytes", v31, seventeen, slots({}),
         {tsl_fault::frame_length}, {}},
        {"3.1 address 0 is off the default map", v31, frame31(0, 0x01), slots({}), {}, {"off 0"}},
        {"5.0 several messages in one packet", v50,
         packet50(0, {{1, control50(0, 0, 1)}, {2, control50(2, 0, 0)}, {3, control50(2, 0, 1)}}), slots({1, 2, 3}),
         {}, {}},
        {"5.0 colours of the three fields combined", v50, packet50(0, {{4, control50(1, 2, 0)}}),
         slots({0, 0, 0, 3}), {}, {}},
        {"5.0 screen 0xFFFF: every screen", v50, packet50(0xFFFF, {{5, control50(0, 0, 1)}}),
         slots({0, 0, 0, 0, 1}), {}, {}},
        {"5.0 UTF-16 text read by its byte length", v50,
         packet50(0, {{1, control50(0, 0, 1), "Kamera 1", true}, {2, control50(2, 0, 0), "K2", true}}, 0x01),
         slots({1, 2}), {}, {}},
        {"5.0 a control-data message is skipped, the next read", v50,
         packet50(0, {{3, 0x8000 | 0x11, "\x01\x02\x03"}, {2, control50(2, 0, 0)}}), slots({0, 2}), {},
         {"control 3"}},
        {"5.0 screen control data is skipped whole", v50, packet50(0, {{1, control50(0, 0, 1)}}, 0x02), slots({}),
         {}, {"screen control"}},
        {"5.0 index 0xFFFF sets every slot that follows an address", v50,
         packet50(0, {{0xFFFF, control50(0, 0, 1)}}), slots({1, 1, 1, 1, 1, 1, 1, 1}), {}, {}},
        {"5.0 index 254 wrapped, FE doubled", v50,
         wrap50(packet50(0, {{254, control50(0, 0, 1)}, {1, control50(0, 0, 1)}})), slots({1}), {}, {"off 254"}},
        {"5.0 index 9 is off the default map", v50, packet50(0, {{9, control50(0, 0, 1)}}), slots({}), {},
         {"off 9"}},
        {"5.0 a truncated packet takes nothing", v50, truncated, slots({}), {tsl_fault::short_packet}, {}},
        {"5.0 a truncated PBC", v50, bytes{0x0A}, slots({}), {tsl_fault::short_packet}, {}},
        {"5.0 PBC short of the packet", v50, long_count, slots({}), {tsl_fault::wrong_count}, {}},
        {"5.0 a length past the packet takes nothing", v50, overrun, slots({}), {tsl_fault::message_overrun}, {}},
        {"5.0 VER 1 is unknown", v50, packet50(0, {{1, control50(0, 0, 1)}}, 0, 1), slots({}),
         {tsl_fault::unknown_version}, {}},
        {"5.0 a wrapped datagram with a lone DLE", v50, bytes{0xFE, 0x02, 0x08, 0x00, 0xFE, 0x00}, slots({}),
         {tsl_fault::bad_escape}, {}},
    };
}

TEST(TslDatagram, EachCaseGivesItsValuesFaultsAndNotes)
{
    for (datagram_case const& c : datagram_cases()) {
        SCOPED_TRACE(c.name);
        reader r;
        r.datagram(c.version, c.datagram);
        EXPECT_EQ(r.out.values, c.values);
        EXPECT_EQ(r.out.faults, c.faults);
        EXPECT_EQ(r.out.notes, c.notes);
    }
}

// A plain packet whose PBC is 0x02FE begins FE 02 as a wrapped one does:
// its size decides.
TEST(TslDatagram, PlainPacketThatBeginsLikeTheWrapperIsPlain)
{
    std::string text(0x02FE - 4 - 6, 'x');
    bytes const p = packet50(0, {{1, control50(0, 0, 1), text}});
    ASSERT_EQ(p.size(), 0x02FEu + 2);
    ASSERT_EQ(p[0], 0xFE);
    ASSERT_EQ(p[1], 0x02);
    reader r;
    r.datagram(tsl_version::v50, p);
    EXPECT_EQ(r.out.values, slots({1}));
    EXPECT_TRUE(r.out.faults.empty());
}

// --- a change, not a level ---------------------------------------------------

TEST(TslChange, RefreshChangesNothingAfterALineSetTheSlot)
{
    reader r;
    bytes const program1 = packet50(0, {{1, control50(0, 0, 1)}});
    r.datagram(tsl_version::v50, program1);
    EXPECT_EQ(r.out.values, slots({1}));
    // A line sets all eleven since.
    r.out.values = slots({7, 7, 7});
    r.out.changed = 0;
    r.datagram(tsl_version::v50, program1); // the sender's refresh
    EXPECT_EQ(r.out.values, slots({7, 7, 7}));
    EXPECT_EQ(r.out.changed, 0u);
    // A real change from that address still counts.
    r.datagram(tsl_version::v50, packet50(0, {{1, control50(2, 0, 0)}}));
    EXPECT_EQ(r.out.values, slots({2, 7, 7}));
    EXPECT_EQ(r.out.changed, 1u);
}

TEST(TslChange, FirstWordOfAnAddressIsAChangeEvenWhenOff)
{
    reader r;
    r.out.values = slots({5});
    r.datagram(tsl_version::v31, frame31(1, 0x00));
    EXPECT_EQ(r.out.values, slots({0}));
    EXPECT_EQ(r.out.changed, 1u);
}

// --- the map ------------------------------------------------------------------

TEST(TslMap, SlotsFollowAddressesAndScreensBytesAreMapped)
{
    reader r;
    r.map.slots[0] = {true, false, 0, 0};  // slot 1 follows address 0: the off-by-one answered
    r.map.slots[8] = {true, true, 2, 40};  // talent follows index 40 on screen 2 only
    r.map.bytes[1] = 2;                    // a sender that swaps program and preview
    r.map.bytes[2] = 1;
    r.datagram(tsl_version::v31, frame31(0, 0x01));
    r.datagram(tsl_version::v50, packet50(1, {{40, control50(0, 0, 1)}})); // screen 1: not followed
    EXPECT_EQ(r.out.values, slots({2}));
    EXPECT_EQ(r.out.notes, std::vector<std::string>{"off 40"});
    r.datagram(tsl_version::v31, frame31(40, 0x02)); // 3.1 has no screen 2
    EXPECT_EQ(r.out.values, slots({2}));
    r.datagram(tsl_version::v50, packet50(2, {{40, control50(2, 0, 0)}}));
    r.datagram(tsl_version::v50, packet50(0xFFFF, {{0, control50(0, 0, 0)}}));
    EXPECT_EQ(r.out.values, slots({0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

// --- streams ------------------------------------------------------------------

TEST(TslStream, JoinedFramesSplitAtEveryByte)
{
    bytes const s = join({frame31(1, 0x01), frame31(2, 0x02), frame31(3, 0xC3)});
    for (std::size_t piece = 1; piece <= s.size(); ++piece) {
        SCOPED_TRACE(piece);
        reader r;
        EXPECT_TRUE(r.stream(tsl_version::v31, s, piece));
        EXPECT_EQ(r.out.values, slots({1, 2, 3}));
        EXPECT_TRUE(r.out.faults.empty());
    }
}

TEST(TslStream, FrameWithoutItsAddressBitLosesTheStream)
{
    bytes bad = frame31(2, 0x02);
    bad[0] = 0x02;
    reader r;
    EXPECT_FALSE(r.stream(tsl_version::v31, join({frame31(1, 0x01), bad, frame31(3, 0x01)}), 7));
    EXPECT_EQ(r.out.values, slots({1}));
    EXPECT_EQ(r.out.faults, std::vector<tsl_fault>{tsl_fault::no_address_bit});
}

TEST(TslStream, FiveZeroWrappedSplitAtEveryByteWithIndex254)
{
    tsl_map map = default_tsl_map();
    bytes const s = join({wrap50(packet50(0, {{254, control50(0, 0, 1)}, {1, control50(2, 0, 0)}})),
                          wrap50(packet50(0xFEFE, {{2, control50(0, 0, 1), "\xFE\xFE"}}))});
    for (std::size_t piece = 1; piece <= s.size(); ++piece) {
        SCOPED_TRACE(piece);
        reader r;
        r.map = map;
        r.map.slots[2] = {true, false, 0, 254};
        EXPECT_TRUE(r.stream(tsl_version::v50, s, piece));
        EXPECT_EQ(r.out.values, slots({2, 1, 1}));
        EXPECT_TRUE(r.out.faults.empty());
    }
}

struct resync_case {
    char const* name;
    bytes stream;
    values_t values;
    std::vector<tsl_fault> faults;
};

TEST(TslStream, FiveZeroFindsItsWayBackAtTheNextStart)
{
    bytes const good = wrap50(packet50(0, {{2, control50(0, 0, 1)}}));
    bytes cut = wrap50(packet50(0, {{1, control50(0, 0, 1)}}));
    cut.resize(cut.size() - 3);
    bytes bad_escape = wrap50(packet50(0, {{1, control50(0, 0, 1)}}));
    bad_escape[5] = 0xFE; // a lone DLE where a byte was
    bad_escape[6] = 0x41;
    std::vector<resync_case> const cases = {
        {"garbage before", join({bytes{'h', 'i', 0xFE, 0x41}, good}), slots({0, 1}), {tsl_fault::stray_bytes}},
        {"cut short by the next start", join({cut, good}), slots({0, 1}), {tsl_fault::cut_short}},
        {"a lone DLE", join({bad_escape, good}), slots({0, 1}), {tsl_fault::bad_escape}},
        {"a wrong version inside", join({wrap50(packet50(0, {{1, control50(0, 0, 1)}}, 0, 7)), good}),
         slots({0, 1}), {tsl_fault::unknown_version}},
    };
    for (resync_case const& c : cases) {
        SCOPED_TRACE(c.name);
        reader r;
        EXPECT_TRUE(r.stream(tsl_version::v50, c.stream, 5));
        EXPECT_EQ(r.out.values, c.values);
        EXPECT_EQ(r.out.faults, c.faults);
    }
}

} // namespace
