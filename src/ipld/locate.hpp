// Where a failure lies, when the first reading cannot say: the value is read a
// second time, from where it began, with a trace that notes where a given node
// starts. Used for a repeated map key (known as a node only once its map has
// been read) and for a text that R refuses after decoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipld/dag_cbor_error.hpp"
#include "ipld/reader.hpp"
#include "ipld/value.hpp"

namespace quarn {
namespace dag_cbor_detail {

// Finds where one node of a value begins, for failure reports: the value is
// read a second time with this trace, which notes the source's position at each
// initial byte and keeps the one of node `target`.
class NodeTrace {
 public:
  explicit NodeTrace(uint64_t target) : target_(target) {}

  template <class Source>
  void value_starts(const Source& src) {
    start_ = src.position();
  }
  void node_added(size_t index) {
    if (index == target_) {
      found_ = true;
      at_ = start_;
    }
  }

  bool found() const { return found_; }
  uint64_t at() const { return at_; }

 private:
  uint64_t target_;
  uint64_t start_ = 0;
  uint64_t at_ = 0;
  bool found_ = false;
};

}  // namespace dag_cbor_detail

// Where node `node` (counted from the value's root) of the value that starts at
// the source's position begins, as a source position: the value is read again,
// into a scratch value, up to its end or its failure. For failure reports only;
// `depth` and `top` must make this reading go as the first one did up to the
// node (those of the first reading always do). The source is left wherever this
// reading stopped.
template <class Source>
uint64_t locate_node(Source& src, uint64_t node, uint32_t depth, bool top) {
  const uint64_t start = src.position();
  IpldValue scratch;
  DagCborError err;
  dag_cbor_detail::ValueReader<Source, dag_cbor_detail::NodeTrace> reader(src, scratch, err, 0,
                                                                          dag_cbor_detail::NodeTrace(node));
  reader.read(depth, top);
  return reader.trace().found() ? reader.trace().at() : start;
}

namespace dag_cbor_detail {

// A key is only known as a node once its map has been read. Where it lies in
// the input is found by reading the value once more from where it began, so
// the source must be able to rewind, as the sources of whole values can; it is
// then put back where this reading stands. The second reading goes as the first
// up to the key, even from level 1 and not as the top-level value: the key lies
// before anything that could fail.
template <class Source, class Trace>
uint64_t ValueReader<Source, Trace>::locate_key(uint64_t node) {
  const uint64_t stop = src_.position();
  src_.rewind(start_);
  const uint64_t at = locate_node(src_, node, 1, false);
  src_.rewind(stop);
  return at;
}

}  // namespace dag_cbor_detail
}  // namespace quarn
