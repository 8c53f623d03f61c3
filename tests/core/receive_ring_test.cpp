/*
 * Checks the ring's index arithmetic on a single thread: wrapping at the end, the capacity limit
 * and emptying. Reset with a position puts both indices there, so a test reaches the wrap with a
 * few bytes instead of filling the ring first.
 */
#include "transport/receive_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

std::vector<uint8_t> Sequence(int n, int nFirst = 1)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(nFirst));
    return bytes;
}

std::vector<uint8_t> TakeAll(CReceiveRing& ring)
{
    std::vector<uint8_t> out;
    uint8_t by = 0;
    while (ring.TakeByte(by))
        out.push_back(by);
    return out;
}

TEST(ReceiveRing, ChunkAcrossTheEndWrapsToTheStart)
{
    CReceiveRing ring;
    ring.Reset(RING_SIZE - 4);
    ASSERT_TRUE(ring.Append(Sequence(10).data(), 10));
    EXPECT_EQ(ring.WritePos(), 6);
    EXPECT_EQ(TakeAll(ring), Sequence(10));
    EXPECT_EQ(ring.ReadPos(), 6);
}

TEST(ReceiveRing, ChunkEndingAtTheLastByteLeavesIndexZero)
{
    CReceiveRing ring;
    ring.Reset(RING_SIZE - 10);
    ASSERT_TRUE(ring.Append(Sequence(10).data(), 10));
    EXPECT_EQ(ring.WritePos(), 0);
    EXPECT_EQ(TakeAll(ring), Sequence(10));
    EXPECT_EQ(ring.ReadPos(), 0);
    EXPECT_TRUE(ring.Empty());
}

TEST(ReceiveRing, HoldsAtMostSizeMinusOneAndRefusesWhatDoesNotFit)
{
    CReceiveRing ring(8);
    ring.Reset(5);
    // Six bytes from index 5 in a ring of 8 end at (5 + 6) % 8 = 3. One of the 7 usable places is
    // left.
    ASSERT_TRUE(ring.Append(Sequence(6).data(), 6));
    EXPECT_EQ(ring.FreeSpace(), 1);
    EXPECT_FALSE(ring.Append(Sequence(2, 50).data(), 2));
    EXPECT_EQ(ring.WritePos(), 3);  // unchanged by the refusal
    ASSERT_TRUE(ring.Append(Sequence(1, 7).data(), 1));
    EXPECT_EQ(ring.FreeSpace(), 0);
    EXPECT_FALSE(ring.Append(Sequence(1, 60).data(), 1));
    // Exactly 1 to 7 come out, so neither refused chunk (50, 51 and 60) left a byte behind, not
    // even the part that would have fitted.
    EXPECT_EQ(TakeAll(ring), Sequence(7));
    EXPECT_EQ(ring.FreeSpace(), 7);
}

TEST(ReceiveRing, ResetEmptiesIt)
{
    CReceiveRing ring(16);
    ASSERT_TRUE(ring.Append(Sequence(5).data(), 5));
    ring.Reset();
    EXPECT_TRUE(ring.Empty());
    EXPECT_EQ(ring.WritePos(), 0);
    EXPECT_EQ(ring.ReadPos(), 0);
}

} // namespace
