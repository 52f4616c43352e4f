// decode_dag_cbor and decode_dag_cbor_multi.
#include "cid/byte_source.hpp"
#include "host/values.hpp"
#include "ipld/reader.hpp"
#include "ipld/to_r.hpp"
#include "lib/bodies.hpp"
#include "lib/value_buffers.hpp"

namespace quarn {

BodyResult decode_dag_cbor(ByteView data) {
  BufferedSource source(data.data, data.size);
  IpldValue value;
  reserve_for_input(value, data.size);
  DagCborError error = read_dag_cbor_value(source, value);
  if (!error.ok()) return QUARN_BODY_ERROR(error.message());
  return ipld_to_r(value);
}

namespace {

// Counts above R's integer range stay exact as doubles.
RHandle make_count(uint64_t n) {
  if (n <= static_cast<uint64_t>(INT32_MAX)) return make_integer(static_cast<int32_t>(n));
  return make_double(static_cast<double>(n));
}

}  // namespace

BodyResult decode_dag_cbor_multi(ByteView data) {
  BufferedSource source(data.data, data.size);
  IpldValue value;  // reused: its buffers keep their capacity from value to value
  reserve_for_input(value, data.size);
  std::vector<RHandle> items;
  uint64_t consumed = 0;
  for (;;) {
    if (!read_dag_cbor_value(source, value).ok()) {
      source.rewind(consumed);
      break;
    }
    items.push_back(ipld_to_r(value));
    consumed = source.position();
  }
  RHandle list = make_list(items.data(), items.size());
  RHandle name = make_string("bytes_consumed");
  set_attribute(list, name.get(), make_count(consumed));
  return list;
}

}  // namespace quarn
