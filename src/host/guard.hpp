// RAccessGuard: the single process-wide lock around groups of R API calls that
// create or change R objects. R itself is single-threaded; the guard makes sure
// native code can never touch it from two threads at once. It is re-entrant per
// thread, so nested groups (make_char inside make_strings) never block.
//
// Today every call runs on R's main thread and the lock is never contended, so
// the guard can look dead. It stays because nothing else would catch a future
// worker thread (a parallel block decoder, say) making an R object: with the
// guard it waits its turn, without it R's heap is corrupted silently. An
// uncontended lock costs one atomic operation per group, not per object.
#pragma once

namespace quarn {

class RAccessGuard {
 public:
  RAccessGuard();
  ~RAccessGuard();
  RAccessGuard(const RAccessGuard&) = delete;
  RAccessGuard& operator=(const RAccessGuard&) = delete;

 private:
  bool owner_ = false;
};

}  // namespace quarn
