// R reports errors with longjmp, which would skip C++ destructors on the way out.
// Every R API call that can raise runs inside unwind_protect: R's jump is caught
// by R_UnwindProtect, taken back to this frame and turned into RErrorJump, which
// unwinds C++ frames normally. The routine boundary continues R's jump at the end.
#pragma once

#include <csetjmp>

#include "host/fault.hpp"
#include "host/r.hpp"

namespace quarn {

// The continuation token shared by every call; kept alive for the process.
SEXP unwind_token();

template <class Code>
void unwind_protect(Code&& code) {
  SEXP token = unwind_token();
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) throw RErrorJump{};
  R_UnwindProtect(
      [](void* data) -> SEXP {
        (*static_cast<Code*>(data))();
        return R_NilValue;
      },
      &code,
      [](void* buf, Rboolean jump) {
        if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
      },
      &jmpbuf, token);
}

}  // namespace quarn
