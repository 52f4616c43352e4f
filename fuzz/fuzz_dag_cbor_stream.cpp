// DAG-CBOR values back to back, read as decode_dag_cbor_multi reads them: through
// the 8192-byte buffer until the first failure, then rewound to the end of the
// last good value. Every value must equal the one read from exactly its own bytes,
// and after the rewind the same failure must come back at the same place.
//
// Input: one control byte (where the buffer edge falls), then the stream's bytes.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "ipld/reader.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size == 0) return 0;
  const uint8_t* data = input + 1;
  const size_t size = input_size - 1;
  fuzz::ShiftedBuffer buffered(data, size, fuzz::boundary_from(input[0]));

  IpldValue value, alone;
  uint64_t consumed = 0;
  DagCborError error;
  for (;;) {
    error = read_dag_cbor_value(buffered.source, value);
    if (!error.ok()) break;
    const uint64_t end = buffered.consumed();
    FUZZ_CHECK(end > consumed && end <= size);
    fuzz::check_value(value);
    MemorySource own(data + consumed, static_cast<size_t>(end - consumed));
    FUZZ_CHECK(read_dag_cbor_value(own, alone).ok() && own.remaining() == 0);
    FUZZ_CHECK(fuzz::same_value(value, alone));
    consumed = end;
  }
  FUZZ_CHECK(consumed < size || error.kind == DagCborErrorKind::InputExhausted);

  // What follows the last good value fails again, the same way, from the rewound buffer
  // and from memory alike.
  buffered.source.rewind(buffered.pad + consumed);
  FUZZ_CHECK(buffered.consumed() == consumed);
  const DagCborError again = read_dag_cbor_value(buffered.source, value);
  MemorySource rest(data + consumed, static_cast<size_t>(size - consumed));
  const DagCborError from_memory = read_dag_cbor_value(rest, alone);
  FUZZ_CHECK(again.message() == error.message() && from_memory.message() == error.message());
  return 0;
}
