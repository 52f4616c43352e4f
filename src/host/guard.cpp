/*
 * The outermost guard on a thread takes the mutex; inner ones see the thread's flag, stay
 * non-owners and leave unlocking to it.
 */
#include "host/guard.hpp"

#include <mutex>

namespace quarn {

namespace {
std::mutex& r_access_mutex() {
  static std::mutex m;
  return m;
}
thread_local bool held_by_this_thread = false;
}  // namespace

RAccessGuard::RAccessGuard() {
  if (held_by_this_thread) return;
  r_access_mutex().lock();
  held_by_this_thread = true;
  owner_ = true;
}

RAccessGuard::~RAccessGuard() {
  if (!owner_) return;
  held_by_this_thread = false;
  r_access_mutex().unlock();
}

}  // namespace quarn
