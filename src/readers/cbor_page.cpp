// cbor_page: DAG-CBOR values stored back to back, read from bytes held in
// memory, for read_dag_cbor(), read_dag_cbor_multi() and
// stream_dag_cbor_multi(). Values are read and made into R as
// decode_dag_cbor_multi() reads and makes them; where reading stops, the
// byte source tells a value cut short (it reached the end of the bytes) from a
// damaged one.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_source.hpp"
#include "host/fault.hpp"
#include "host/growing_vector.hpp"
#include "host/interrupt.hpp"
#include "host/values.hpp"
#include "ipld/r/to_frame.hpp"
#include "ipld/r/to_r.hpp"
#include "ipld/reader.hpp"
#include "readers/bodies.hpp"

namespace quarn {

namespace {

uint64_t count_arg(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(std::floor(x));
}

// The text of the fault that converting a refused value raises.
std::string refusal_text(const IpldToR& converter) {
  try {
    converter.fault_refused();
  } catch (const InternalFault& fault) {
    return fault.message;
  }
}

}  // namespace

// cbor_page(bytes, from, max_values, max_bytes, left, slices): the values of `bytes`
// from offset `from`, until `max_values` of them or `max_bytes` of their bytes
// (the value that crosses it included) or the bytes' end. `left` is how many
// bytes the input holds after these (0 at its end, Inf when it cannot tell).
// Gives list(values, end, count, bytes, state, at, need, reason):
//   values   the values read, an unnamed list; with `slices`, where they
//            lie instead, list(offsets, sizes) (offsets in `bytes`), for the
//            frame builder: no value is made into R
//   end      the offset after the last value read
//   count    how many were read; `bytes` the bytes they take
//   state    "full" (a limit reached), "end" (the bytes end after a value),
//            "cut" (a value runs past the bytes: more bytes may finish it;
//            `need` bytes at least when a length says so, NA otherwise) or
//            "bad" (a value that no bytes after it can make decode, one that
//            R cannot hold, or one whose length claims more than the `left`
//            bytes can give); `at` is where that value starts and `reason`
//            why it does not decode, as decode_dag_cbor() says
BodyResult cbor_page(RoutineArgs& args) {
  ByteView bytes;
  double from_arg = 0, max_values_arg = 0, max_bytes_arg = 0, left = 0;
  bool slices = false;
  if (!args.bytes(0, bytes) || !args.number(1, from_arg) || !args.number(2, max_values_arg) ||
      !args.number(3, max_bytes_arg) || !args.number(4, left) || !args.flag(5, slices)) {
    return args.fail();
  }
  const uint64_t from = std::min<uint64_t>(count_arg(from_arg), bytes.size);
  const uint64_t max_values = count_arg(max_values_arg), max_bytes = count_arg(max_bytes_arg);

  WatchedSource src(bytes.data + from, static_cast<size_t>(bytes.size - from));
  IpldValue value;  // reused: its buffers keep their capacity from value to value
  GrowingVector items(VECSXP, 64);
  IpldToR converter;
  InterruptTicker ticker(1024);
  std::vector<double> offsets, sizes;  // with `slices`
  uint64_t n = 0, used = 0;
  const char* state = "end";
  std::string reason;
  double need = NA_REAL;
  for (;;) {
    if (n >= max_values || used >= max_bytes) {
      state = "full";
      break;
    }
    if (src.remaining() == 0) break;
    const uint64_t start = src.position();
    src.clear_watch();
    const DagCborError error = read_dag_cbor_value(src, value);
    if (!error.ok()) {
      reason = error.message();
      state = src.ended() ? "cut" : "bad";
      if (src.ended() && src.shortfall() != 0) {
        need = static_cast<double>(src.shortfall());
        if (need > left) state = "bad";
      }
      src.rewind(start);
      break;
    }
    // With `slices`, a value is made into R only when R cannot hold it, for
    // the text of why.
    const bool made = slices && r_can_hold(value);
    if (!made) items.ensure_capacity(static_cast<size_t>(slices ? 1 : n + 1));
    if (!made && !converter.into(value, items.handle(), slices ? 0 : static_cast<R_xlen_t>(n))) {
      reason = refusal_text(converter);
      state = "bad";
      src.rewind(start);
      break;
    }
    if (slices) {
      offsets.push_back(static_cast<double>(from + start));
      sizes.push_back(static_cast<double>(src.position() - start));
    }
    ++n;
    used = src.position();
    ticker.tick();
  }
  RHandle got;
  if (slices) {
    RHandle offsets_r = alloc_vector(REALSXP, static_cast<R_xlen_t>(n));
    RHandle sizes_r = alloc_vector(REALSXP, static_cast<R_xlen_t>(n));
    for (size_t i = 0; i < offsets.size(); ++i) {
      REAL(offsets_r.get())[i] = offsets[i];
      REAL(sizes_r.get())[i] = sizes[i];
    }
    RHandle parts[] = {std::move(offsets_r), std::move(sizes_r)};
    const std::string_view part_names[] = {"offsets", "sizes"};
    got = make_named_list(parts, part_names, 2);
  } else {
    got = std::move(items).finish(static_cast<size_t>(n));
  }
  RHandle values[] = {std::move(got),
                      make_double(static_cast<double>(from + src.position())),
                      make_double(static_cast<double>(n)),
                      make_double(static_cast<double>(used)),
                      make_string(state),
                      make_double(static_cast<double>(from + src.position())),
                      make_double(need),
                      reason.empty() ? make_strings(nullptr, 0) : make_string(reason)};
  const std::string_view names[] = {"values", "end", "count", "bytes", "state", "at", "need", "reason"};
  return make_named_list(values, names, 8);
}

}  // namespace quarn
