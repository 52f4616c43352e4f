/*
 * Holds what unwind_protect shares: one preserved token per process, one region flag per thread.
 */
#include "host/unwind.hpp"

namespace quarn {

SEXP unwind_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

bool& unwind_detail::in_region() {
  static thread_local bool inside = false;
  return inside;
}

}  // namespace quarn
