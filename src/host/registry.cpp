/*
 * Keeps each registered object in one slot of a preserved R list, with its count, registration
 * number and free slots in vectors beside it. An RHandle takes a slot when built, shares it when
 * copied and gives it back in reset(). The last handle to go clears the slot, which the next add()
 * may hand out again.
 */
#include "host/registry.hpp"

#include "host/fault.hpp"
#include "host/guard.hpp"
#include "host/unwind.hpp"

namespace quarn {

PreservationRegistry& PreservationRegistry::instance() {
  static PreservationRegistry registry;
  return registry;
}

void PreservationRegistry::grow() {
  R_xlen_t old_size = store_ ? Rf_xlength(store_) : 0;
  R_xlen_t new_size = old_size ? 2 * old_size : 256;
  // Sizes double from 256, so 2^30 is the last to pass and no slot number can equal kNoSlot.
  if (new_size > INT32_MAX) QUARN_FAULT("too many R objects held at once");
  unwind_protect([&] {
    SEXP bigger = Rf_protect(Rf_allocVector(VECSXP, new_size));
    for (R_xlen_t i = 0; i < old_size; ++i) SET_VECTOR_ELT(bigger, i, VECTOR_ELT(store_, i));
    // The new list is preserved before the old one is released, so the objects stay reachable
    // throughout.
    R_PreserveObject(bigger);
    if (store_) R_ReleaseObject(store_);
    store_ = bigger;
    Rf_unprotect(1);
  });
  counts_.resize(static_cast<size_t>(new_size), 0);
  ids_.resize(static_cast<size_t>(new_size), 0);
  // Pushed from high to low: after the first growth 255 goes in first and add() takes slot 0.
  for (R_xlen_t i = new_size; i-- > old_size;) free_.push_back(static_cast<uint32_t>(i));
}

uint32_t PreservationRegistry::add(SEXP x) {
  RAccessGuard guard;
  if (free_.empty()) {
    Rf_protect(x);  // growing allocates; x is not in the store yet
    try {
      grow();
    } catch (...) {
      Rf_unprotect(1);
      throw;
    }
    Rf_unprotect(1);
  }
  uint32_t slot = free_.back();
  free_.pop_back();
  SET_VECTOR_ELT(store_, slot, x);
  counts_[slot] = 1;
  ids_[slot] = ++last_id_;
  return slot;
}

void PreservationRegistry::retain(uint32_t slot) {
  RAccessGuard guard;
  if (slot >= counts_.size() || counts_[slot] == 0) QUARN_FAULT("retaining an unregistered R object");
  ++counts_[slot];
}

void PreservationRegistry::release(uint32_t slot) {
  RAccessGuard guard;
  if (slot >= counts_.size() || counts_[slot] == 0) QUARN_FAULT("releasing an unregistered R object");
  if (--counts_[slot] != 0) return;
  SET_VECTOR_ELT(store_, slot, R_NilValue);
  ids_[slot] = 0;
  free_.push_back(slot);
}

RHandle::RHandle(SEXP x) {
  if (x == R_NilValue) return;
  slot_ = PreservationRegistry::instance().add(x);
  sexp_ = x;
}

RHandle::RHandle(const RHandle& other) : sexp_(other.sexp_), slot_(other.slot_) {
  if (slot_ != kNoSlot) PreservationRegistry::instance().retain(slot_);
}

RHandle RHandle::transfer(SEXP x) && {
  RHandle out;
  if (x == R_NilValue) {
    reset();
    return out;
  }
  if (slot_ == kNoSlot) QUARN_FAULT("transferring no registration");
  // The store still holds the old object, not x, so count and registration number stay unchanged.
  out.sexp_ = x;
  out.slot_ = slot_;
  sexp_ = nullptr;
  slot_ = kNoSlot;
  return out;
}

void RHandle::reset() {
  if (slot_ != kNoSlot) {
    // Cleared before the release, so a second reset() finds nothing to give back.
    uint32_t slot = slot_;
    slot_ = kNoSlot;
    sexp_ = nullptr;
    // A destructor must not throw; a bad slot here is a bug caught by tests instead.
    try {
      PreservationRegistry::instance().release(slot);
    } catch (...) {
    }
  }
  sexp_ = nullptr;
}

}  // namespace quarn
