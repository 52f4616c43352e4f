#include "host/tree_builder.hpp"

#include <cstring>

#include "host/guard.hpp"
#include "host/unwind.hpp"

namespace quarn {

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
  RecentChars::begin_pass();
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

// Texts up to RecentChars::kMaxLength bytes go through the recent-string
// cache, whose hash also finds a NUL byte; longer ones are checked on their own.
SEXP RTreeBuilder::chars(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return R_BlankString;
  if (n > RecentChars::kMaxLength) {
    if (n > static_cast<size_t>(INT32_MAX) || std::memchr(text.data(), 0, n) != nullptr) return refuse();
    return make_char(text);
  }
  uint64_t hash;
  if (!RecentChars::hash(text, &hash)) return refuse();
  return RecentChars::get(text, hash, registry_, slot_, registration_, [&] { return make_char(text); });
}

}  // namespace quarn
