// The map between bus positions and NATS stream sequence numbers: a replay that reaches the
// stream's end joins the bus at the position of the event after the last one it sent.
#include "server/nats/sequence_map.hpp"

#include <gtest/gtest.h>

namespace vantrel::nats {
namespace {

TEST(SequenceMap, NumbersAdvanceTogetherFromTheFirstRecord) {
    SequenceMap m;
    m.record(0, 206);
    for (std::uint64_t p = 1; p < 50; ++p) m.record(p, 206 + p);
    EXPECT_EQ(m.seq_of(0), 206u);
    EXPECT_EQ(m.seq_of(49), 255u);
    EXPECT_EQ(m.seq_of(1000), 1206u);  // not recorded yet: expected to go on together
    EXPECT_EQ(m.position_of(206), 0u);
    EXPECT_EQ(m.position_of(300), 94u);
    // Before the first record: counted back, never below 1 nor position 0.
    EXPECT_EQ(m.position_of(5), 0u);
}

// An edge that resumed after the stream dropped events it had not read: numbers skip.
TEST(SequenceMap, SkippedNumbersMapToTheNextPosition) {
    SequenceMap m;
    m.record(0, 1);
    m.record(1, 2);
    m.record(2, 10);  // 3..9 were never delivered
    m.record(3, 11);
    EXPECT_EQ(m.seq_of(1), 2u);
    EXPECT_EQ(m.seq_of(2), 10u);
    EXPECT_EQ(m.seq_of(3), 11u);
    for (std::uint64_t s = 3; s <= 10; ++s) EXPECT_EQ(m.position_of(s), 2u) << s;
    EXPECT_EQ(m.position_of(11), 3u);
    EXPECT_EQ(m.position_of(2), 1u);
}

// A publishing node that dropped events: bus positions the stream never saw.
TEST(SequenceMap, PositionsWithoutNumbersAreSteppedOver) {
    SequenceMap m;
    m.record(0, 100);
    m.record(1, 101);
    // positions 2..4 dropped before the stream
    m.record(5, 102);
    EXPECT_EQ(m.position_of(101), 1u);
    EXPECT_EQ(m.position_of(102), 5u);
    EXPECT_EQ(m.position_of(103), 6u);
    EXPECT_EQ(m.seq_of(5), 102u);
    EXPECT_EQ(m.seq_of(6), 103u);
}

TEST(SequenceMap, ReRecordingAPositionCorrectsIt) {
    SequenceMap m;
    m.record(7, 1);   // the guess made when the stream was found
    m.record(7, 40);  // the first acknowledgement says otherwise
    EXPECT_EQ(m.seq_of(7), 40u);
    EXPECT_EQ(m.position_of(41), 8u);
}

// A cursor past every retained event starts at the number the next event takes: the one
// expected, or the one after the last recorded.
TEST(SequenceMap, NextIsTheNumberTheNextEventTakes) {
    SequenceMap m;
    EXPECT_EQ(m.next(), 0u);
    m.expect(7, 40);  // nothing delivered yet: the event at 7 is expected to be 40
    EXPECT_EQ(m.next(), 40u);
    EXPECT_EQ(m.seq_of(7), 40u);
    m.record(7, 52);  // it came with another number
    EXPECT_EQ(m.next(), 53u);
    m.record(8, 53);
    EXPECT_EQ(m.next(), 54u);
    m.reset();
    EXPECT_EQ(m.next(), 0u);
}

}  // namespace
}  // namespace vantrel::nats
