/*
 * Gives each buffer its own anonymous memory mapping. reserve() maps a larger region, trims it to
 * an aligned piece, copies the old contents in at the same stagger and unmaps the old region.
 * Moves hand the mapping over and leave the source empty, so only one object ever unmaps a given
 * region.
 */
#include "data/PlacedBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace fei4 {

namespace {

// E.g. roundUp(5000, 4096) is 8192.
std::size_t roundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

PlacedMemory::~PlacedMemory() { release(); }

// The source is left with a null mapping, so its destructor unmaps nothing.
PlacedMemory::PlacedMemory(PlacedMemory&& other) noexcept
    : mStagger(other.mStagger),
      mMapping(std::exchange(other.mMapping, nullptr)),
      mMappingSize(std::exchange(other.mMappingSize, 0)),
      mData(std::exchange(other.mData, nullptr)),
      mCapacity(std::exchange(other.mCapacity, 0)),
      mHuge(std::exchange(other.mHuge, false)) {}

PlacedMemory& PlacedMemory::operator=(PlacedMemory&& other) noexcept {
  if (this != &other) {
    release();
    mStagger = other.mStagger;
    mMapping = std::exchange(other.mMapping, nullptr);
    mMappingSize = std::exchange(other.mMappingSize, 0);
    mData = std::exchange(other.mData, nullptr);
    mCapacity = std::exchange(other.mCapacity, 0);
    mHuge = std::exchange(other.mHuge, false);
  }
  return *this;
}

void PlacedMemory::release() {
  if (mMapping != nullptr) ::munmap(mMapping, mMappingSize);
  mMapping = nullptr;
  mMappingSize = 0;
  mData = nullptr;
  mCapacity = 0;
  mHuge = false;
}

void PlacedMemory::reserve(std::size_t bytes) {
  if (bytes <= mCapacity) return;
  const bool huge = bytes >= kHugeFrom;
  const std::size_t alignment = huge ? kHugePage : kPage;
  // The stagger is paid for inside the mapping, e.g. stagger 1088 and 10000 bytes map 12288 and
  // give a capacity of 11200.
  const std::size_t used = roundUp(mStagger + bytes, alignment);
  // Mapped with room to cut an aligned piece out of it; the rest is unmapped.
  const std::size_t mapped = used + alignment - kPage;
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  unsigned char* const start = static_cast<unsigned char*>(mapping);
  unsigned char* const aligned = reinterpret_cast<unsigned char*>(
      roundUp(reinterpret_cast<std::uintptr_t>(start), alignment));
  // The unused head and tail are unmapped so that only `used` bytes from `aligned` stay mapped,
  // matching what release() will unmap.
  if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t after = static_cast<std::size_t>(start + mapped - (aligned + used));
  if (after > 0) ::munmap(aligned + used, after);
  bool advised = false;
#ifdef MADV_HUGEPAGE
  // Only advice: without transparent huge pages the buffer works the same.
  if (huge) advised = ::madvise(aligned, used, MADV_HUGEPAGE) == 0;
#endif

  unsigned char* const data = aligned + mStagger;
  // Old contents move to the same stagger; bytes past them are zero because anonymous mappings
  // start zero-filled.
  if (mCapacity > 0) std::memcpy(data, mData, mCapacity);
  // Released only after the copy, since release() unmaps the old data.
  release();
  mMapping = aligned;
  mMappingSize = used;
  mData = data;
  mCapacity = used - mStagger;
  mHuge = advised;
}

}  // namespace fei4
