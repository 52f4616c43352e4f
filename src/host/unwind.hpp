// R reports errors with longjmp, which would skip C++ destructors on the way out.
// Every R API call that can raise runs inside unwind_protect: R's jump is caught
// by R_UnwindProtect, taken back to this frame and turned into RErrorJump, which
// unwinds C++ frames normally. The routine boundary continues R's jump at the end.
#pragma once

#include <csetjmp>
#include <type_traits>

#include "host/fault.hpp"
#include "host/r.hpp"

namespace quarn {

// The continuation token shared by every call; kept alive for the process.
SEXP unwind_token();

namespace unwind_detail {
// Whether this thread is inside an unwind_protect region already.
bool& in_region();

// What R_UnwindProtect calls: C frames sit between it and us, so nothing may be
// thrown out of here (an RErrorJump from a nested region would be).
template <class Code>
SEXP run(void* data) noexcept {
  (*static_cast<Code*>(data))();
  return R_NilValue;
}

inline void jump_back(void* buf, Rboolean jump) {
  if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
}
}  // namespace unwind_detail

template <class Code>
void unwind_protect(Code&& code) {
  // A nested region runs its code directly. Its own R_UnwindProtect would turn an
  // R error into a C++ exception inside the outer region's C frames, which no
  // exception may cross; left alone, the error jumps to the outer region instead,
  // as any R error inside it does.
  bool& in_region = unwind_detail::in_region();
  if (in_region) {
    code();
    return;
  }
  SEXP token = unwind_token();
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) {
    in_region = false;
    throw RErrorJump{};
  }
  in_region = true;
  // The body returns R_NilValue, so after a normal exit the token holds nothing
  // that it would keep alive, and it needs no clearing.
  R_UnwindProtect(unwind_detail::run<std::remove_reference_t<Code>>, &code, unwind_detail::jump_back, &jmpbuf,
                  token);
  in_region = false;
}

}  // namespace quarn
