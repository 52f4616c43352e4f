#include "host/values.hpp"

#include <algorithm>
#include <cstring>

#include "host/args.hpp"
#include "host/fault.hpp"
#include "host/guard.hpp"
#include "host/unwind.hpp"

namespace quarn {

namespace {

// Registers an object that the last unwind region left on R's protect stack.
RHandle hold_protected(SEXP x) {
  try {
    RHandle handle(x);
    Rf_unprotect(1);
    return handle;
  } catch (...) {
    Rf_unprotect(1);
    throw;
  }
}

// Allocates inside an unwind region and registers the result; R's protect stack is
// only used for the moment between allocation and registration.
template <class Fill>
RHandle build(SEXPTYPE type, R_xlen_t length, Fill&& fill) {
  RAccessGuard guard;
  SEXP x = nullptr;
  unwind_protect([&] {
    x = Rf_protect(Rf_allocVector(type, length));
    fill(x);
  });
  return hold_protected(x);
}

}  // namespace

RHandle alloc_vector(SEXPTYPE type, R_xlen_t length) {
  return build(type, length, [](SEXP) {});
}

RHandle make_null() { return RHandle(); }

RHandle make_logical(bool b) {
  return build(LGLSXP, 1, [&](SEXP x) { LOGICAL(x)[0] = b ? 1 : 0; });
}

RHandle make_integer(int32_t v) {
  return build(INTSXP, 1, [&](SEXP x) { INTEGER(x)[0] = v; });
}

RHandle make_double(double v) {
  return build(REALSXP, 1, [&](SEXP x) { REAL(x)[0] = v; });
}

RHandle make_raw(const uint8_t* bytes, size_t n) {
  return build(RAWSXP, static_cast<R_xlen_t>(n), [&](SEXP x) {
    if (n != 0) std::memcpy(RAW(x), bytes, n);
  });
}

void check_char(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) QUARN_FAULT("text too long for an R string");
  if (!text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr) {
    QUARN_FAULT("text holds a NUL character, which an R string cannot");
  }
}

SEXP make_char(std::string_view text) {
  if (text.empty()) return R_BlankString;
  return Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8);
}

RHandle make_string(std::string_view text) {
  check_char(text);
  return build(STRSXP, 1, [&](SEXP x) { SET_STRING_ELT(x, 0, make_char(text)); });
}

RHandle make_strings(const std::string_view* texts, size_t n) {
  for (size_t i = 0; i < n; ++i) check_char(texts[i]);
  return build(STRSXP, static_cast<R_xlen_t>(n), [&](SEXP x) {
    for (size_t i = 0; i < n; ++i) SET_STRING_ELT(x, static_cast<R_xlen_t>(i), make_char(texts[i]));
  });
}

RHandle make_list(RHandle* values, size_t n) {
  RHandle list = alloc_vector(VECSXP, static_cast<R_xlen_t>(n));
  RAccessGuard guard;
  SEXP x = list.get();
  for (size_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(x, static_cast<R_xlen_t>(i), values[i].get());
    values[i].reset();
  }
  return list;
}

// The two checks cannot fire for the vectors made here (a character vector of
// exactly n names for a list the caller made with n elements). They are kept so
// that a future caller passing a mismatched count gets a fault report rather
// than R's own error from Rf_setAttrib, which would name no function.
bool set_names(RHandle& x, const std::string_view* names, size_t n, std::string* error) {
  RHandle vec = make_strings(names, n);
  SEXP v = vec.get();
  if (!Rf_isVector(v) && !Rf_isList(v)) {
    *error = std::string("Expected Vector, got ") + r_type_name(v);
    return false;
  }
  if (Rf_xlength(v) != Rf_xlength(x.get())) {
    *error = "Length of names does not match vector. " + std::to_string(n) + " names";
    return false;
  }
  set_attribute(x, R_NamesSymbol, vec);
  return true;
}

RHandle make_named_list(RHandle* values, const std::string_view* names, size_t n) {
  RHandle list = make_list(values, n);
  std::string error;
  if (!set_names(list, names, n, &error)) QUARN_FAULT(error);
  return list;
}

void set_attribute(RHandle& x, SEXP name, const RHandle& value) {
  RAccessGuard guard;
  SEXP sym = name;
  SEXP obj = x.get(), val = value.get();
  try {
    unwind_protect([&] { Rf_setAttrib(obj, sym, val); });
  } catch (const RErrorJump&) {
    QUARN_FAULT("R has thrown an error.");
  }
}

namespace {
// Builder passes are counted so that the recent-string cache (below) can retire
// its entries by pass.
uint64_t current_pass = 1;     // entries of pass 0 were never made
uint64_t first_live_pass = 1;  // entries last used by an earlier pass are retired
}  // namespace

// The holder is registered rather than protected, so that the handle on the
// result can take over its registration: the CHARSXPs that the tree holds are
// then known to live as long as that registration (see chars()).
RHandle RTreeBuilder::build(void (*fill)(RTreeBuilder&, SEXP, void*), void* context, bool* refused) {
  RHandle holder = alloc_vector(VECSXP, 1);
  *refused = fill_target(holder, fill, context);
  RAccessGuard guard;
  SEXP result = VECTOR_ELT(holder.get(), 0);
  return std::move(holder).transfer(result);
}

bool RTreeBuilder::fill_target(const RHandle& target, void (*fill)(RTreeBuilder&, SEXP, void*),
                               void* context) {
  RAccessGuard guard;
  bool refusal = false;
  ++current_pass;
  unwind_protect([&] {
    RTreeBuilder builder(target.slot());
    fill(builder, target.get(), context);
    refusal = builder.refused_;
  });
  return refusal;
}

void RTreeBuilder::raw(SEXP parent, R_xlen_t at, const uint8_t* bytes, size_t n) {
  SEXP x = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n));
  if (n != 0) std::memcpy(RAW(x), bytes, n);
  SET_VECTOR_ELT(parent, at, x);
}

// Stored before its element is made, which allocates.
void RTreeBuilder::string(SEXP parent, R_xlen_t at, std::string_view text) {
  SEXP x = Rf_allocVector(STRSXP, 1);
  SET_VECTOR_ELT(parent, at, x);
  SET_STRING_ELT(x, 0, chars(text));
}

SEXP RTreeBuilder::list(SEXP parent, R_xlen_t at, size_t count) {
  SEXP x = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(count));
  SET_VECTOR_ELT(parent, at, x);
  return x;
}

// The names are attached while still blank (R's attribute setter looks only at
// their type and length); from then on the list protects them.
SEXP RTreeBuilder::named_list(SEXP parent, R_xlen_t at, size_t count, SEXP* names) {
  SEXP x = list(parent, at, count);
  SEXP v = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count)));
  Rf_setAttrib(x, R_NamesSymbol, v);
  Rf_unprotect(1);
  *names = v;
  return x;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
uint32_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
// Non-zero when a byte of w is zero.
uint64_t zero_byte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
uint32_t zero_byte(uint32_t w) {
  return (w - static_cast<uint32_t>(kOnes)) & ~w & static_cast<uint32_t>(kHighs);
}
uint64_t mix(uint64_t h, uint64_t w) {
  h = (h ^ w) * kMultiplier;
  return h ^ (h >> 29);
}
// The n bytes at a and b are the same; n is 1 to 64. Short texts (keys, most
// of all) are compared in words as they are hashed, without a call to memcmp.
bool same_bytes(const char* a, const char* b, size_t n) {
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (load8(a + i) != load8(b + i)) return false;
  }
  return load8(a + n - 8) == load8(b + n - 8);
}

// Short texts recur (keys above all, links, codes), within a value and from
// one top-level value to the next; their CHARSXPs are looked up here before
// asking R. An entry is only used while the registration that keeps its tree
// alive (and with it the CHARSXP) is still the same: so an entry outlives
// neither the tree's handle nor the call, and trees held side by side (the
// items of a list being decoded) share their entries. An entry is compared byte
// by byte only when its hash and size match, so texts that do not recur (the
// keys of a wide map) cost a hash and a probe.
// An entry also carries the builder pass that last made or reused it, so that
// whole generations of entries retire at once: retiring is one store, and an
// archive that replaces a block again and again pays nothing per entry for it.
struct RecentChars {
  SEXP chars;
  uint64_t hash;
  uint64_t registration;
  uint64_t pass;
  uint32_t slot;
  uint32_t size;
};
constexpr size_t kRecentChars = 512;
constexpr size_t kRecentMaxLength = 64;
RecentChars recent_chars[kRecentChars];

}  // namespace

void RTreeBuilder::forget_recent_texts() { first_live_pass = current_pass + 1; }
void RTreeBuilder::keep_recent_texts_of_last_pass() { first_live_pass = current_pass; }

// One pass over the text finds a NUL byte and hashes it, eight bytes at a time
// (the last eight overlap the ones before when the length is not a multiple).
SEXP RTreeBuilder::chars(std::string_view text) {
  const size_t n = text.size();
  const char* p = text.data();
  if (n == 0) return R_BlankString;
  if (n > kRecentMaxLength) {
    if (n > static_cast<size_t>(INT32_MAX) || std::memchr(p, 0, n) != nullptr) return refuse();
    return make_char(text);
  }
  uint64_t h = n, zero = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      const uint64_t w = load8(p + i);
      zero |= zero_byte(w);
      h = mix(h, w);
    }
    const uint64_t w = load8(p + n - 8);
    zero |= zero_byte(w);
    h = mix(h, w);
  } else if (n >= 4) {
    const uint32_t a = load4(p), b = load4(p + n - 4);
    zero = zero_byte(a) | zero_byte(b);
    h = mix(h, (static_cast<uint64_t>(a) << 32) | b);
  } else {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = static_cast<uint8_t>(p[i]);
      zero |= c == 0;
      w = (w << 8) | c;
    }
    h = mix(h, w);
  }
  if (zero != 0) return refuse();
  h *= kMultiplier;
  RecentChars& entry = recent_chars[(h >> 40) % kRecentChars];
  if (entry.hash == h && entry.size == n && entry.pass >= first_live_pass &&
      registry_.registration(entry.slot) == entry.registration && same_bytes(R_CHAR(entry.chars), p, n)) {
    entry.pass = current_pass;  // this pass's object holds it too
    return entry.chars;
  }
  SEXP c = make_char(text);
  entry = RecentChars{c, h, registration_, current_pass, slot_, static_cast<uint32_t>(n)};
  return c;
}

namespace {

// A new vector of `length` elements holding the first n of `from`.
RHandle copy_prefix(SEXPTYPE type, SEXP from, size_t n, size_t length) {
  RHandle to = alloc_vector(type, static_cast<R_xlen_t>(length));
  RAccessGuard guard;
  SEXP x = to.get();
  for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(n); ++i) {
    if (type == STRSXP) {
      SET_STRING_ELT(x, i, STRING_ELT(from, i));
    } else {
      SET_VECTOR_ELT(x, i, VECTOR_ELT(from, i));
    }
  }
  return to;
}

}  // namespace

GrowingVector::GrowingVector(SEXPTYPE type, size_t capacity, size_t limit)
    : type_(type),
      capacity_(capacity),
      limit_(limit),
      vector_(alloc_vector(type, static_cast<R_xlen_t>(capacity))) {}

void GrowingVector::ensure_capacity(size_t n) {
  if (n <= capacity_) return;
  const size_t bigger = std::max(n, std::min(capacity_ * 2, limit_));
  vector_ = copy_prefix(type_, vector_.get(), capacity_, bigger);
  capacity_ = bigger;
}

void GrowingVector::move(size_t from, size_t to) {
  RAccessGuard guard;
  SEXP x = vector_.get();
  SET_VECTOR_ELT(x, static_cast<R_xlen_t>(to), VECTOR_ELT(x, static_cast<R_xlen_t>(from)));
  SET_VECTOR_ELT(x, static_cast<R_xlen_t>(from), R_NilValue);
}

void GrowingVector::clear(size_t at) {
  RAccessGuard guard;
  SET_VECTOR_ELT(vector_.get(), static_cast<R_xlen_t>(at), R_NilValue);
}

RHandle GrowingVector::finish(size_t n) && {
  if (n == capacity_) return std::move(vector_);
  return copy_prefix(type_, vector_.get(), n, n);
}

}  // namespace quarn
