// Internal faults: failed expectations and impossible states. They travel as C++
// exceptions to the routine boundary, which reports them and raises the R error.
#pragma once

#include <string>

namespace quarn {

struct InternalFault {
  std::string message;
  const char* file;
  int line;
};

// R signalled an error inside a guarded R API call. The condition waits in the
// unwind token until the routine boundary continues it, after every C++ frame of
// the call has been unwound.
struct RErrorJump {};

}  // namespace quarn

#define QUARN_FAULT(msg) \
  throw ::quarn::InternalFault { (msg), __FILE__, __LINE__ }
