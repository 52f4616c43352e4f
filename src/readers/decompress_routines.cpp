// decompressor_new, decompressor_take and decompressor_release: a Decompressor
// (decompress.hpp) held by R in an external pointer, for the readers' input
// layer (R/input.R). The pointer's finalizer frees the library's stream when R
// collects it; decompressor_release frees it as soon as the input is closed.
#include <algorithm>
#include <string_view>

#include "host/guard.hpp"
#include "host/unwind.hpp"
#include "host/values.hpp"
#include "readers/bodies.hpp"
#include "readers/decompress.hpp"

namespace quarn {

namespace {

SEXP decompressor_tag() {
  static SEXP tag = nullptr;
  if (tag == nullptr) {
    RAccessGuard guard;
    unwind_protect([&] { tag = Rf_install("libquarn_decompressor"); });
  }
  return tag;
}

// Called by R's collector, or at the end of the session: nothing may throw.
void finalize(SEXP pointer) {
  delete static_cast<Decompressor*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

// The decompressor an argument holds, or nullptr with the reason in `error`.
Decompressor* held(SEXP x, const char*& error) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != decompressor_tag()) {
    error = "`state` is not a decompressor";
    return nullptr;
  }
  auto* d = static_cast<Decompressor*>(R_ExternalPtrAddr(x));
  if (d == nullptr) error = "the decompressor has been released";
  return d;
}

const char* status_name(TakeStatus s) {
  switch (s) {
    case TakeStatus::Full: return "full";
    case TakeStatus::Hungry: return "hungry";
    case TakeStatus::End: return "end";
    case TakeStatus::Cut: return "cut";
    case TakeStatus::Damaged: return "damaged";
  }
  return "damaged";
}

}  // namespace

// A decompressor for "gzip", "bzip2" or "xz", or NULL when the package was
// built without that format's library.
BodyResult decompressor_new(RoutineArgs& args) {
  TextView format;
  if (!args.text(0, format)) return args.fail();
  const std::string_view name(format.data, format.size);
  CompressionFormat f;
  if (name == "gzip") {
    f = CompressionFormat::Gzip;
  } else if (name == "bzip2") {
    f = CompressionFormat::Bzip2;
  } else if (name == "xz") {
    f = CompressionFormat::Xz;
  } else {
    return QUARN_BODY_ERROR("`format` must be \"gzip\", \"bzip2\" or \"xz\"");
  }
  std::unique_ptr<Decompressor> d = Decompressor::make(f);
  if (!d) return make_null();
  SEXP tag = decompressor_tag();
  RAccessGuard guard;
  SEXP pointer = nullptr;
  unwind_protect([&] {
    pointer = Rf_protect(R_MakeExternalPtr(d.get(), tag, R_NilValue));
    R_RegisterCFinalizerEx(pointer, finalize, TRUE);
  });
  // The pointer owns the decompressor from here on.
  d.release();
  RHandle out;
  try {
    out = RHandle(pointer);
  } catch (...) {
    Rf_unprotect(1);
    throw;
  }
  Rf_unprotect(1);
  return out;
}

// Feeds `input` (a raw vector, or NULL when the compressed input has ended) and
// decompresses towards `max` bytes: list(bytes, status, numbers, problem) with
// status "full" (the `max` bytes are in `bytes`), "hungry" (feed more; the
// bytes so far are kept for the next call, and `bytes` is empty), "end" or
// "cut" (the bytes up to the end), or "damaged"; numbers are c(compressed
// bytes used, decompressed bytes made, whole members).
BodyResult decompressor_take(RoutineArgs& args) {
  const char* error = nullptr;
  Decompressor* d = held(args.object(0), error);
  if (d == nullptr) return QUARN_BODY_ERROR(error);
  double max = 0;
  if (!args.number(2, max)) return args.fail();
  if (!(max >= 0)) return QUARN_BODY_ERROR("`max` must not be negative");
  if (Rf_isNull(args.object(1))) {
    d->finish();
  } else {
    ByteView input;
    if (!args.bytes(1, input)) return args.fail();
    d->feed(input.data, input.size);
  }
  ByteBuffer& out = d->gathered();
  const double limit = static_cast<double>(R_XLEN_T_MAX);
  const size_t want = static_cast<size_t>(max < limit ? max : limit);
  // Room for the whole request up to 64 MiB, so that the bytes are not moved
  // as they come.
  if (out.capacity() < want) out.reserve(std::min<size_t>(want, size_t{1} << 26));
  const TakeStatus status = d->take(want > out.size() ? want - out.size() : 0, out);
  const bool hand_over = status == TakeStatus::Full || status == TakeStatus::End || status == TakeStatus::Cut;
  RHandle parts[4] = {hand_over ? make_raw(out.data(), out.size()) : make_raw(nullptr, 0),
                      make_string(status_name(status)), alloc_vector(REALSXP, 3),
                      make_string(status == TakeStatus::Damaged ? d->problem() : std::string_view())};
  if (hand_over || status == TakeStatus::Damaged) {
    out.clear();
    // A large buffer is not kept for the next, maybe small, request.
    if (out.capacity() > (size_t{1} << 24)) out.release();
  }
  double* numbers = REAL(parts[2].get());
  numbers[0] = static_cast<double>(d->consumed());
  numbers[1] = static_cast<double>(d->produced());
  numbers[2] = static_cast<double>(d->members());
  return make_list(parts, 4);
}

// Frees the library's stream now; the pointer is left empty.
BodyResult decompressor_release(RoutineArgs& args) {
  SEXP x = args.object(0);
  const char* error = nullptr;
  if (held(x, error) != nullptr) finalize(x);
  return make_null();
}

}  // namespace quarn
