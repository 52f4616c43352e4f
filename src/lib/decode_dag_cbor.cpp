// decode_dag_cbor and decode_dag_cbor_multi.
#include <optional>
#include <vector>

#include "cid/byte_source.hpp"
#include "host/fault.hpp"
#include "host/values.hpp"
#include "ipld/reader.hpp"
#include "ipld/to_r.hpp"
#include "lib/bodies.hpp"
#include "lib/value_buffers.hpp"

namespace quarn {

namespace {

// A top-level list is read and converted item by item, every item in the same
// native buffers: a large array (of records, say) would otherwise be held whole
// in native form first, and memory touched for the first time costs more than
// decoding it. Items are read exactly as inside the whole value, so failures
// and results are the same; a text that R cannot hold is reported only once the
// whole value has been read, as it would be when the value is converted whole.
// `list` stays empty, and the source is put back at the start, when the value
// is not a list.
DagCborError read_list_by_items(BufferedSource& source, IpldValue& item, std::optional<RHandle>& list) {
  uint8_t initial;
  if (!source.read_byte(initial) || (initial >> 5) != 4 || (initial & 0x1f) >= 28) {
    source.rewind(0);
    return DagCborError();
  }
  uint64_t count;
  DagCborError error = read_argument(source, initial, count);
  if (!error.ok()) return error;
  std::vector<RHandle> items;
  std::optional<InternalFault> fault;
  for (uint64_t k = 0; k < count; ++k) {
    error = read_top_list_item(source, item);
    if (!error.ok()) return error;
    if (fault) continue;
    try {
      items.push_back(ipld_to_r(item));
    } catch (InternalFault& f) {
      fault = std::move(f);
      items.clear();
    }
  }
  if (fault) throw *fault;
  list = make_list(items.data(), items.size());
  return error;
}

// Counts above R's integer range stay exact as doubles.
RHandle make_count(uint64_t n) {
  if (n <= static_cast<uint64_t>(INT32_MAX)) return make_integer(static_cast<int32_t>(n));
  return make_double(static_cast<double>(n));
}

}  // namespace

BodyResult decode_dag_cbor(ByteView data) {
  BufferedSource source(data.data, data.size);
  IpldValue value;
  reserve_for_input(value, data.size);
  std::optional<RHandle> list;
  DagCborError error = read_list_by_items(source, value, list);
  if (error.ok() && !list) error = read_dag_cbor_value(source, value);
  if (!error.ok()) return QUARN_BODY_ERROR(error.message());
  if (list) return std::move(*list);
  return ipld_to_r(value);
}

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
