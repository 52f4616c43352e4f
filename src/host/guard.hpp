// RAccessGuard: the single process-wide lock around groups of R API calls that
// create or change R objects. R itself is single-threaded; the guard makes sure
// native code can never touch it from two threads at once. It is re-entrant per
// thread, so nested groups (make_char inside make_strings) never block.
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
