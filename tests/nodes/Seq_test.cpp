/*
 * Tests the record descriptor `Seq_t`: its default state and how the node address is separated
 * from the two low flag bits.
 */
#include "nodes/Seq.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(SeqTest, ServerBuiltRecordsStartZeroed) {
    const Seq_t seq;
    EXPECT_EQ(seq.data, nullptr);
    EXPECT_EQ(seq.length, 0u);
    EXPECT_EQ(seq.address, 0u);
    EXPECT_EQ(seq.packageCounter, 0u);
    EXPECT_EQ(seq.id, 0u);
    EXPECT_EQ(seq.flags, 0u);
    EXPECT_EQ(seq.timeStamp, 0);
}

TEST(SeqTest, NodeAddressDropsTheTwoFlagBits) {
    Seq_t seq;
    seq.address = 0x0000C003;
    // The two low bits are flags and are cleared: 0xC003 gives 0xC000, and the answer flag is one
    // of the cleared bits.
    EXPECT_EQ(seqNodeAddress(seq), 0xC000u);
    EXPECT_TRUE(seq.address & kSeqAddressAnswer);
    seq.address = 0xF0000004;
    // An address whose two low bits are already zero comes back unchanged.
    EXPECT_EQ(seqNodeAddress(seq), 0xF0000004u);
}

}  // namespace
}  // namespace talvo
