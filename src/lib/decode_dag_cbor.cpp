// decode_dag_cbor and decode_dag_cbor_multi.
#include <algorithm>
#include <optional>
#include <vector>

#include "bytes/byte_source.hpp"
#include "host/fault.hpp"
#include "host/growing_vector.hpp"
#include "host/values.hpp"
#include "ipld/r/to_r.hpp"
#include "ipld/reader.hpp"
#include "ipld/value_buffers.hpp"
#include "lib/bodies.hpp"
#include "lib/positions.hpp"

namespace quarn {

namespace {

// The input is one byte source from its first byte, so a reader's failure
// offset is already an offset in `data`.
BodyResult read_failure(const DagCborError& error) {
  return QUARN_BODY_ERROR_AT(error.message(), byte_position(error.offset));
}

// A fault of the conversion keeps its message and its place in the source; a
// text that R cannot hold also says where it is in the input.
BodyResult conversion_failure(const InternalFault& fault, uint64_t at) {
  return BodyResult::failure(fault.message, fault.file, fault.line, byte_position(at));
}

// Called while handling `fault`, which converting `value` raised; `source` read
// the value from `start` (at `depth`, `top` for a top-level value). A text that R
// cannot hold becomes a failure saying where that text is; any other fault goes
// on as it came.
BodyResult conversion_failure(const InternalFault& fault, const IpldValue& value, BufferedSource& source,
                              uint64_t start, uint32_t depth, bool top) {
  uint64_t at;
  source.rewind(start);
  if (!refused_text_position(source, value, 0, depth, top, at)) throw;
  return conversion_failure(fault, at);
}

// The fault of a value that the conversion could not make, because it holds a
// text R cannot hold: the one check_char raises for its first such text.
InternalFault refusal(const IpldToR& converter) {
  try {
    converter.fault_refused();
  } catch (InternalFault& fault) {
    return std::move(fault);
  }
}

// A top-level list is read and converted item by item, every item in the same
// native buffers: a large array (of records, say) would otherwise be held whole
// in native form first, and memory touched for the first time costs more than
// decoding it. Items are read exactly as inside the whole value, so failures
// and results are the same; a text that R cannot hold is reported only once the
// whole value has been read, as it would be when the value is converted whole.
// Nothing comes back, and the source is put back at the start, when the value
// is not a list.
std::optional<BodyResult> read_list_by_items(BufferedSource& source, size_t input_size, IpldValue& item) {
  uint8_t initial;
  if (!read_initial_byte(source, MajorType::Array, kValueLabel, initial).ok()) {
    source.rewind(0);
    return std::nullopt;
  }
  uint64_t count = 0;
  DagCborError error = read_argument(source, initial, count);
  if (!error.ok()) return read_failure(error);
  // The count is the input's word, so the list only starts at a size that the
  // bytes left could back (an item takes a byte at least, its element eight).
  const uint64_t backed = (input_size - source.position()) / 8 + 1;
  GrowingVector items(VECSXP, static_cast<size_t>(std::min(count, backed)),
                      static_cast<size_t>(std::min<uint64_t>(count, SIZE_MAX)));
  IpldToR converter;
  std::optional<InternalFault> fault;
  // The refused text of the first refused item: where that item starts, its
  // node and the offending byte counted from the text's initial byte.
  uint64_t fault_item = 0, fault_node = 0, fault_from_head = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t start = source.position();
    error = read_top_list_item(source, item);
    if (!error.ok()) return read_failure(error);
    if (fault) continue;
    items.ensure_capacity(static_cast<size_t>(k + 1));
    if (!converter.into(item, items.handle(), static_cast<R_xlen_t>(k))) {
      fault = refusal(converter);
      fault_item = start;
      if (!find_refused_text(item, 0, fault_node, fault_from_head)) throw *fault;
    }
  }
  if (fault) {
    source.rewind(fault_item);
    return conversion_failure(*fault, locate_node(source, fault_node, 2, false) + fault_from_head);
  }
  return BodyResult(std::move(items).finish(static_cast<size_t>(count)));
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
  if (std::optional<BodyResult> list = read_list_by_items(source, data.size, value)) return std::move(*list);
  // Sized from the input only for a value read whole: items reuse buffers as
  // large as the largest item. Buffers sized for the whole input kept R's heap
  // from reusing the memory of the previous call's result (a repeated call on
  // the nested benchmark touched 250 MB of fresh memory, twice its time).
  reserve_for_input(value, data.size);
  const DagCborError error = read_dag_cbor_value(source, value);
  if (!error.ok()) return read_failure(error);
  try {
    return ipld_to_r(value);
  } catch (const InternalFault& fault) {
    return conversion_failure(fault, value, source, 0, 1, true);
  }
}

BodyResult decode_dag_cbor_multi(ByteView data) {
  BufferedSource source(data.data, data.size);
  IpldValue value;  // reused: its buffers keep their capacity from value to value
  GrowingVector items(VECSXP, 64);
  IpldToR converter;
  size_t n = 0;
  uint64_t consumed = 0;
  for (;; ++n) {
    if (!read_dag_cbor_value(source, value).ok()) {
      // The failed read consumed bytes of the value it could not finish;
      // bytes_consumed must say where that value starts, at the end of the last
      // whole one.
      source.rewind(consumed);
      break;
    }
    items.ensure_capacity(n + 1);
    // A value that R cannot hold (a text with a NUL) ends the stream as an
    // undecodable one does: its half-made element lies past the n that
    // finish() keeps, and bytes_consumed stops at its first byte.
    if (!converter.into(value, items.handle(), static_cast<R_xlen_t>(n))) break;
    // The reader never reads past a value's last byte, so this is where the
    // next value starts; a reader that read ahead would break bytes_consumed.
    consumed = source.position();
  }
  RHandle list = std::move(items).finish(n);
  RHandle name = make_string("bytes_consumed");
  set_attribute(list, name.get(), make_count(consumed));
  return list;
}

}  // namespace quarn
