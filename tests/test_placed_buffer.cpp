// The data path's placed buffers: where each starts, that growing keeps
// what they hold, and that a moved buffer is the only owner of its memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "data/PlacedBuffer.h"

namespace {

using fei4::PlacedBuffer;
using fei4::PlacedMemory;

// Gives the address as an integer so that alignments can be checked with the remainder operator.
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(PlacedBuffer, StartsAtItsStaggerAndLargeOnesOnAHugePageBoundary) {
  struct Case {
    std::size_t stagger;
    std::size_t bytes;
    bool huge;
  };
  for (const Case& c : {Case{0, 100, false}, Case{fei4::kStaggerRecords, 64 << 10, false},
                        Case{fei4::kStaggerHits, 1 << 20, true}, Case{fei4::kStaggerEvents, 3 << 20, true},
                        Case{4096 + 64, 10, false}}) {
    PlacedMemory memory(c.stagger);
    memory.reserve(c.bytes);
    SCOPED_TRACE("stagger " + std::to_string(c.stagger) + ", " + std::to_string(c.bytes) + " bytes");
    ASSERT_NE(memory.data(), nullptr);
    EXPECT_GE(memory.capacity(), c.bytes);
    // Within a page the start sits at the stagger: with 4096 + 64 the data begins 64 bytes into a
    // page.
    EXPECT_EQ(address(memory.data()) % PlacedMemory::kPage, c.stagger % PlacedMemory::kPage);
    if (c.huge) {
      // Large buffers also start exactly stagger bytes past a huge-page boundary.
      EXPECT_EQ((address(memory.data()) - c.stagger) % PlacedMemory::kHugePage, 0u);
    }
    // Every byte is there to be written.
    memory.data()[0] = 1;
    // Writing the first and the last byte shows that the whole capacity is writable memory.
    memory.data()[memory.capacity() - 1] = 2;
  }
}

TEST(PlacedBuffer, GrowingKeepsTheContentsAndZeroesTheRest) {
  PlacedBuffer<std::uint64_t> buffer(fei4::kStaggerHits);
  buffer.reserve(1000);
  for (std::size_t i = 0; i < 1000; ++i) buffer.data()[i] = i * 7 + 1;
  // Growing past the old mapping must copy the first 1000 values and leave the new part zero, as
  // the next lines check.
  buffer.reserve(200000);  // past the huge-page size: a new mapping
  ASSERT_GE(buffer.size(), 200000u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(buffer.data()[i], i * 7 + 1) << i;
  EXPECT_EQ(buffer.data()[1000], 0u);
  EXPECT_EQ(buffer.data()[199999], 0u);
  const std::uint64_t* before = buffer.data();
  // A request below the current size keeps the same memory.
  buffer.reserve(10);  // smaller: nothing moves
  EXPECT_EQ(buffer.data(), before);
}

TEST(PlacedBuffer, AMovedBufferLeavesTheSourceEmpty) {
  PlacedMemory source(64);
  source.reserve(5000);
  source.data()[4999] = 9;
  unsigned char* const data = source.data();
  // Moving hands the memory over: the target holds the same pointer and contents, and the source
  // is left null with capacity 0.
  PlacedMemory target(std::move(source));
  EXPECT_EQ(target.data(), data);
  EXPECT_EQ(target.data()[4999], 9);
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.capacity(), 0u);
  PlacedMemory other;
  other.reserve(10);
  // Move assignment onto a buffer that already holds memory takes the source's memory and empties
  // the source in the same way.
  other = std::move(target);
  EXPECT_EQ(other.data(), data);
  EXPECT_EQ(target.data(), nullptr);
}

}  // namespace
