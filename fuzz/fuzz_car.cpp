// A CAR archive opened and read to its end as decode_car reads it: every block's
// data decoded as DAG-CBOR through the 8192-byte buffer, every CID put in its text
// form. Sections never reach past the input, and a finished reader stays finished.
#include <string>

#include "car/car_reader.hpp"
#include "cid/cid_text.hpp"
#include "fuzz_support.hpp"
#include "ipld/reader.hpp"

using namespace quarn;

namespace {

void check_cid_text(const Cid& cid) {
  fuzz::check_cid(cid);
  const std::string text = cid_to_text(cid);
  Cid back;
  FUZZ_CHECK(parse_cid_text(text.data(), text.size(), back) == CidError::None && back == cid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CarFileReader reader;
  const CarReadError opened = open_car(data, size, reader);
  FUZZ_CHECK(reader.position <= size);
  CarBlock block;
  if (!opened.ok()) {
    FUZZ_CHECK(!opened.message().empty() && reader.finished);
    FUZZ_CHECK(next_car_block(reader, block) == CarStep::End);
    return 0;
  }
  FUZZ_CHECK(!reader.header.roots.empty() && reader.header.version == 1);
  for (const Cid& root : reader.header.roots) check_cid_text(root);

  IpldValue value;
  CarReadError error;
  CarStep step;
  while ((step = next_car_block(reader, block, &error)) == CarStep::Block) {
    FUZZ_CHECK(reader.position <= size && block.data.size() < reader.position);
    check_cid_text(block.cid);
    BufferedSource source(block.data.data(), block.data.size());
    if (read_dag_cbor_value(source, value).ok()) {
      fuzz::check_value(value);
      FUZZ_CHECK(source.position() <= block.data.size());
    }
  }
  FUZZ_CHECK(reader.finished && reader.position <= size);
  if (step == CarStep::Failed) FUZZ_CHECK(!error.message().empty());
  FUZZ_CHECK(next_car_block(reader, block) == CarStep::End);
  return 0;
}
