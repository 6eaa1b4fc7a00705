/*
 * Obtains a block from mmap or malloc depending on its size and records which in mapped_, so that
 * Release hands it back to the same allocator.
 */
#include "core/io/large_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tabulo {

LargeBlock::LargeBlock(size_t bytes, size_t populate) {
  if (bytes == 0) return;
  if (bytes >= kMappedBytes) {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      data_ = static_cast<uint8_t*>(mapped);
      size_ = bytes;
      mapped_ = true;
#ifdef MADV_HUGEPAGE
      (void)::madvise(mapped, bytes, MADV_HUGEPAGE);
#endif
      Populate(0, populate);
      return;
    }
  }
  data_ = static_cast<uint8_t*>(std::malloc(bytes));
  if (data_ == nullptr) throw std::bad_alloc();
  size_ = bytes;
}

void LargeBlock::Populate(size_t offset, size_t length) const noexcept {
#ifdef MADV_POPULATE_WRITE
  if (!mapped_ || offset >= size_ || length == 0) return;
  // madvise wants a start on a page (the mapping's own start is one) and
  // rounds the end up to one.
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, offset 5000 and length 100 give start 4096 and end 5100, which the
  // kernel rounds up to 8192. Clamping length against size_ - offset keeps the sum from
  // overflowing.
  const size_t start = offset / page * page;
  const size_t end = offset + std::min(length, size_ - offset);
  (void)::madvise(data_ + start, end - start, MADV_POPULATE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

void LargeBlock::Release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    std::free(data_);
  }
  // Clearing the fields makes a second Release, such as the destructor's, do nothing.
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace tabulo
