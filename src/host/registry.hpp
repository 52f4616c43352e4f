// Keeping R objects alive while native code holds them.
//
// PreservationRegistry keeps every registered object in one R list that is itself
// preserved, with a registration count per slot. Registering and releasing are
// constant time (a free list of slots, no search), and handles may be released in
// any order: native code never has to follow R's protect-stack discipline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/r.hpp"

namespace quarn {

class PreservationRegistry {
 public:
  static PreservationRegistry& instance();

  uint32_t add(SEXP x);         // a new slot holding x, count 1
  void retain(uint32_t slot);   // one more registration of the same slot
  void release(uint32_t slot);  // one less; the slot is freed at zero

  // The registration a slot holds now: a number given to no other registration
  // (64 bits never wrap), or 0 for a free slot. Whatever the object registered
  // keeps alive stays alive while this number stays the same.
  uint64_t registration(uint32_t slot) const { return slot < ids_.size() ? ids_[slot] : 0; }

  // Slots in use now. Between calls it is 0: every registration ends with its
  // handle, at the latest when the routine returns or fails (the R fuzz harness
  // checks this after every call).
  size_t live() const { return counts_.size() - free_.size(); }

 private:
  PreservationRegistry() = default;
  void grow();

  SEXP store_ = nullptr;  // VECSXP, preserved
  std::vector<uint32_t> counts_;
  std::vector<uint64_t> ids_;
  std::vector<uint32_t> free_;
  uint64_t last_id_ = 0;
};

// Owns one registration of an R object. A default or null handle holds R's NULL,
// which needs no protection and is never registered.
class RHandle {
 public:
  RHandle() = default;
  explicit RHandle(SEXP x);
  RHandle(const RHandle& other);
  RHandle(RHandle&& other) noexcept : sexp_(other.sexp_), slot_(other.slot_) {
    other.sexp_ = nullptr;
    other.slot_ = kNoSlot;
  }
  RHandle& operator=(RHandle other) noexcept {
    std::swap(sexp_, other.sexp_);
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~RHandle() { reset(); }

  SEXP get() const { return sexp_ ? sexp_ : R_NilValue; }
  void reset();

  // This handle's registry slot, or UINT32_MAX when it holds R's NULL.
  uint32_t slot() const { return slot_; }
  // A handle on `x`, an object that the object held here keeps alive (an
  // element of it, say), taking over this handle's registration; R's NULL
  // needs none, and releases it.
  RHandle transfer(SEXP x) &&;

 private:
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  SEXP sexp_ = nullptr;
  uint32_t slot_ = kNoSlot;
};

}  // namespace quarn
