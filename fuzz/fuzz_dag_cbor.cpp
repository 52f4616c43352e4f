// One DAG-CBOR value read from memory and through the 8192-byte buffer: both reads
// must agree on the error or the tree and on the bytes taken, an accepted tree must
// keep the layout promises, and reading only the bytes taken must give it again
// (the reader never looks ahead).
//
// Input: one control byte (where the buffer edge falls), then the value's bytes.
#include <string>

#include "fuzz_support.hpp"
#include "ipld/reader.hpp"
#include "ipld/utf8.hpp"

using namespace quarn;

namespace {

// A plain UTF-8 decoder: the offset of the first byte that does not start a valid
// scalar value in its shortest form, or n when the whole text is valid.
FUZZ_UNTRACED
size_t first_invalid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    const size_t width = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (width == 0 || i + width > n) return i;
    uint32_t cp = width == 1 ? b : b & (0x7f >> width);
    for (size_t k = 1; k < width; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[width] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += width;
  }
  return n;
}

void check_utf8_against_reference(const uint8_t* data, size_t size) {
  const Utf8Check check = check_utf8(data, size);
  const size_t bad = first_invalid_utf8(data, size);
  FUZZ_CHECK(check.ok == (bad == size));
  if (!check.ok) FUZZ_CHECK(check.valid_up_to == bad);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size == 0) return 0;
  const uint8_t* data = input + 1;
  const size_t size = input_size - 1;
  check_utf8_against_reference(data, size);

  MemorySource memory(data, size);
  IpldValue from_memory;
  const DagCborError memory_error = read_dag_cbor_value(memory, from_memory);
  const size_t taken = size - memory.remaining();
  FUZZ_CHECK(taken <= size);

  fuzz::ShiftedBuffer buffered(data, size, fuzz::boundary_from(input[0]));
  IpldValue from_buffer;
  const DagCborError buffer_error = read_dag_cbor_value(buffered.source, from_buffer);
  FUZZ_CHECK(buffered.consumed() == taken);
  FUZZ_CHECK(memory_error.kind == buffer_error.kind);
  FUZZ_CHECK(memory_error.message() == buffer_error.message());
  if (!memory_error.ok()) {
    FUZZ_CHECK(!memory_error.message().empty());
    return 0;
  }
  FUZZ_CHECK(fuzz::same_value(from_memory, from_buffer));
  fuzz::check_value(from_memory);

  MemorySource exact(data, taken);
  IpldValue again;
  FUZZ_CHECK(read_dag_cbor_value(exact, again).ok() && exact.remaining() == 0);
  FUZZ_CHECK(fuzz::same_value(from_memory, again));
  return 0;
}
