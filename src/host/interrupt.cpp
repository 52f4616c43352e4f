/*
 * Polls R for a pending user interrupt.
 */
#include "host/interrupt.hpp"

#include "host/guard.hpp"
#include "host/r.hpp"
#include "host/unwind.hpp"

namespace quarn {

void check_interrupt() {
  // Taken outside the region, so RErrorJump's unwinding releases it.
  RAccessGuard guard;
  unwind_protect([] { R_CheckUserInterrupt(); });
}

}  // namespace quarn
