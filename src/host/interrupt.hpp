// Lets long native work answer Ctrl-C. R delivers an interrupt by jumping out
// of R_CheckUserInterrupt(), so the check runs in an unwind region: the jump
// becomes RErrorJump, which unwinds this call's C++ frames (freeing what they
// own) before the routine boundary lets R's jump go on.
#pragma once

#include <cstddef>

namespace quarn {

void check_interrupt();

// Checks for an interrupt once every `every` calls of tick(): cheap enough for
// a loop over blocks or values.
class InterruptTicker {
 public:
  explicit InterruptTicker(size_t every = 4096) : every_(every) {}
  void tick() {
    if (++count_ >= every_) {
      count_ = 0;
      check_interrupt();
    }
  }

 private:
  size_t every_;
  size_t count_ = 0;
};

}  // namespace quarn
