// Room for decoded values, taken once before reading.
//
// A decoded value lives in a few flat buffers (see ipld/value.hpp) that grow as
// the reader fills them. On large inputs, growing them step by step costs more
// than the decoding: every step copies the buffer and touches fresh memory, and
// fresh memory is paid for page by page. The input bounds what a value can hold,
// so the buffers are sized from the bytes that are really there, never from a
// declared length, and large ones are asked to use huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "ipld/value.hpp"

namespace quarn {

// Below this a buffer is left to the allocator as it comes.
constexpr size_t kHugePageHintMinimum = size_t{4} << 20;

// A hint only: memory that cannot use huge pages works as before.
inline void advise_huge_pages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kHugePageHintMinimum) return;
  const uintptr_t page = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// Sizes `value`'s buffers for the values that `input_size` bytes can hold. A
// value's text is part of its input, so the text buffer never grows; every node
// takes at least one input byte, every map one plus two per entry and every link
// eight, and the shares below cover dense data (3 bytes a node, 4 bytes a map or
// entry, 128 a link) without touching the memory that a sparser value leaves
// unused: memory reserved but never written costs no page. Where memory
// is short, the buffers are left to grow as the reader fills them.
inline void reserve_for_input(IpldValue& value, size_t input_size) {
  try {
    value.text.reserve(input_size);
    value.nodes.reserve(input_size / 3 + 1);
    value.map_keys.reserve(input_size / 4 + 1);
    value.cids.reserve(input_size / 128 + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  advise_huge_pages(value.text.data(), value.text.capacity());
  advise_huge_pages(value.nodes.data(), value.nodes.capacity() * sizeof(IpldNode));
  advise_huge_pages(value.map_keys.data(), value.map_keys.capacity() * sizeof(uint64_t));
  advise_huge_pages(value.cids.data(), value.cids.capacity() * sizeof(Cid));
}

}  // namespace quarn
