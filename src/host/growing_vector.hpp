// GrowingVector: an R vector that grows as its elements arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/r.hpp"
#include "host/registry.hpp"

namespace quarn {

// A list (or character vector) filled element by element when its final length
// is not known ahead: the values of a stream, the blocks of an archive, or the
// items of a list whose declared count the input may not back. It is one R
// vector that doubles when full, so an element costs no registration of its
// own, as a handle per element would; its elements are made straight into it
// (RTreeBuilder::fill). Growing copies the element pointers, a small price
// next to the elements themselves.
class GrowingVector {
 public:
  // `type` is VECSXP or STRSXP; room for `capacity` elements to start with.
  // It never grows past `limit` unless asked to, so that a vector whose
  // final length is known ends exactly that long.
  GrowingVector(SEXPTYPE type, size_t capacity, size_t limit = SIZE_MAX);

  // Room for at least n elements. Called outside any unwind region: growing
  // allocates and registers.
  void ensure_capacity(size_t n);
  const RHandle& handle() const { return vector_; }
  SEXP get() const { return vector_.get(); }

  // The text of element i of a character vector.
  std::string_view text(size_t i) const;

  // Element `to` takes element `from`'s object, and `from` is NULL again; a
  // list only. The object `to` held loses that hold.
  void move(size_t from, size_t to);
  // Element `at` is NULL again; a list only.
  void clear(size_t at);

  // The vector of its first n elements (itself when they fill it).
  RHandle finish(size_t n) &&;

 private:
  SEXPTYPE type_;
  size_t capacity_;
  size_t limit_;
  RHandle vector_;
};

}  // namespace quarn
