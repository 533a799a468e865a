#ifndef DATA_PLACEDBUFFER_H
#define DATA_PLACEDBUFFER_H

// Memory for the data path's large buffers that are reused from block to
// block (received bytes, framed records, hits, events). The decoder streams
// through several of them at once, so where they lie decides its speed:
//  - each starts at its own offset within a 4 KiB page (the `stagger`), so
//    that a load from one never shares its low twelve address bits with a
//    store in flight to another (the core then holds the load back as if it
//    read that store);
//  - buffers of 512 KiB and more are aligned to 2 MiB and asked for huge
//    pages, so that they lie contiguously in physical memory and fill the
//    second-level cache's sets evenly instead of as the kernel happened to
//    hand out 4 KiB pages.
// Contents are kept when the buffer grows; new bytes are zero.

#include <cstddef>

namespace fei4 {

class PlacedMemory {
 public:
  explicit PlacedMemory(std::size_t stagger = 0) : mStagger(stagger % kPage) {}
  ~PlacedMemory();
  PlacedMemory(const PlacedMemory&) = delete;
  PlacedMemory& operator=(const PlacedMemory&) = delete;
  PlacedMemory(PlacedMemory&& other) noexcept;
  PlacedMemory& operator=(PlacedMemory&& other) noexcept;

  // At least `bytes` usable bytes; throws std::bad_alloc when the system
  // has no memory for them.
  void reserve(std::size_t bytes);
  unsigned char* data() const { return mData; }
  std::size_t capacity() const { return mCapacity; }
  // Whether the kernel was asked to back this buffer with huge pages.
  bool hugePagesAdvised() const { return mHuge; }

  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kHugeFrom = std::size_t{512} << 10;

 private:
  void release();

  std::size_t mStagger;
  void* mMapping = nullptr;
  std::size_t mMappingSize = 0;
  unsigned char* mData = nullptr;
  std::size_t mCapacity = 0;
  bool mHuge = false;
};

// Staggers of the buffers that are streamed together: apart by more than a
// 64-byte vector store and by more than a cache line's neighbour.
constexpr std::size_t kStaggerReceived = 0;
constexpr std::size_t kStaggerRecords = 1024 + 64;
constexpr std::size_t kStaggerHits = 2048 + 128;
constexpr std::size_t kStaggerEvents = 3072 + 192;

// Typed view: `T` must be trivially copyable (the bytes are copied and
// zero-filled as they are).
template <class T>
class PlacedBuffer {
 public:
  explicit PlacedBuffer(std::size_t stagger = 0) : mMemory(stagger) {}
  // At least `count` elements; grows only.
  void reserve(std::size_t count) {
    if (count > size()) mMemory.reserve(count * sizeof(T));
  }
  T* data() const { return reinterpret_cast<T*>(mMemory.data()); }
  std::size_t size() const { return mMemory.capacity() / sizeof(T); }
  bool hugePagesAdvised() const { return mMemory.hugePagesAdvised(); }
  // Before any reserve(): null.

 private:
  PlacedMemory mMemory;
};

}  // namespace fei4

#endif
