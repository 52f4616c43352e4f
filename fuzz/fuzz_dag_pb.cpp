// One DAG-PB node: an accepted node must keep the layout promises of a decoded
// value, and since only the one encoding of each node is accepted, encoding its
// model again must give back the input byte for byte, which reads back to the
// same value. A failure must have its text and lie within the input.
//
// Input: the node's bytes.
#include <string>

#include "dag_pb_writer.hpp"
#include "fuzz_support.hpp"
#include "ipld/dag_pb.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IpldValue value;
  const DagPbError error = read_dag_pb(data, size, value);
  if (!error.ok()) {
    FUZZ_CHECK(!error.message().empty());
    FUZZ_CHECK(error.offset <= size);
    return 0;
  }
  fuzz::check_value(value);
  const std::string again = dag_pb_writer::encode(value);
  FUZZ_CHECK(again.size() == size && (size == 0 || std::memcmp(again.data(), data, size) == 0));
  IpldValue reread;
  FUZZ_CHECK(read_dag_pb(reinterpret_cast<const uint8_t*>(again.data()), again.size(), reread).ok());
  FUZZ_CHECK(fuzz::same_value(value, reread));
  return 0;
}
