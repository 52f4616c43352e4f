/*
 * Fills an R vector of guessed size, swaps it for a larger copy when room runs out, and trims the
 * spare tail at the end. Growth replaces the R object, so a SEXP taken from get() earlier must be
 * fetched again.
 */
#include "host/growing_vector.hpp"

#include <algorithm>

#include "host/guard.hpp"
#include "host/values.hpp"

namespace quarn {

namespace {

// A new vector of `length` elements holding the first n of `from`.
RHandle copy_prefix(SEXPTYPE type, SEXP from, size_t n, size_t length) {
  RHandle to = alloc_vector(type, static_cast<R_xlen_t>(length));
  RAccessGuard guard;
  SEXP x = to.get();
  for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(n); ++i) {
    if (type == STRSXP) {
      SET_STRING_ELT(x, i, STRING_ELT(from, i));
    } else {
      SET_VECTOR_ELT(x, i, VECTOR_ELT(from, i));
    }
  }
  return to;
}

}  // namespace

GrowingVector::GrowingVector(SEXPTYPE type, size_t capacity, size_t limit)
    : type_(type),
      capacity_(capacity),
      limit_(limit),
      vector_(alloc_vector(type, static_cast<R_xlen_t>(capacity))) {}

void GrowingVector::ensure_capacity(size_t n) {
  if (n <= capacity_) return;
  // With capacity 4 and limit 10, asking for 5 gives 8, then 9 gives 10, and 11 gives 11.
  const size_t bigger = std::max(n, std::min(capacity_ * 2, limit_));
  vector_ = copy_prefix(type_, vector_.get(), capacity_, bigger);
  // Updated last, so a throwing allocation leaves the old vector and its capacity in step.
  capacity_ = bigger;
}

std::string_view GrowingVector::text(size_t i) const {
  SEXP c = STRING_ELT(vector_.get(), static_cast<R_xlen_t>(i));
  // The view points into the R string and must not outlive it.
  return std::string_view(R_CHAR(c), static_cast<size_t>(LENGTH(c)));
}

void GrowingVector::move(size_t from, size_t to) {
  RAccessGuard guard;
  SEXP x = vector_.get();
  SET_VECTOR_ELT(x, static_cast<R_xlen_t>(to), VECTOR_ELT(x, static_cast<R_xlen_t>(from)));
  // `from` and `to` must differ, or the element is lost.
  SET_VECTOR_ELT(x, static_cast<R_xlen_t>(from), R_NilValue);
}

void GrowingVector::clear(size_t at) {
  RAccessGuard guard;
  SET_VECTOR_ELT(vector_.get(), static_cast<R_xlen_t>(at), R_NilValue);
}

RHandle GrowingVector::finish(size_t n) && {
  if (n == capacity_) return std::move(vector_);
  return copy_prefix(type_, vector_.get(), n, n);
}

}  // namespace quarn
