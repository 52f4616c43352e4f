// Conversion of decoded IPLD values into R objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry.hpp"
#include "host/tree_builder.hpp"
#include "ipld/value.hpp"

namespace quarn {

// The R object of the value's root (node 0). Every R vector is allocated once,
// at its final length. A text that R cannot hold faults (check_char's fault).
RHandle ipld_to_r(const IpldValue& value);

// Converts values one after another, straight into a vector that holds them,
// keeping its buffers (the texts of links) from value to value.
class IpldToR {
 public:
  // The R object of `value`'s root made at element `at` of the list `target`
  // holds. False when the value holds a text that R cannot hold: the element
  // is then left half made, and the caller must clear it or never hand it out
  // (and forget the builder's recent texts if it goes on converting).
  bool into(const IpldValue& value, const RHandle& target, R_xlen_t at);

  // For callers that make more in the same builder pass: prepare() once per
  // value, then convert() its node i (0 for the root) at element `at` of
  // `parent`, inside the pass. When the pass has refused a text or
  // unknown_kind() holds, fault_refused() faults as ipld_to_r does.
  void prepare(const IpldValue& value);
  void convert(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const;
  bool unknown_kind() const { return unknown_kind_; }
  [[noreturn]] void fault_refused() const;

  // The text of the prepared value's link k (an index into its cids), for
  // converters that place it themselves (the frame builder's columns).
  std::string_view link_text(uint64_t k) const;

 private:
  static void integer(RTreeBuilder& b, SEXP parent, R_xlen_t at, Int128 n);
  void list(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const;
  void map(RTreeBuilder& b, SEXP parent, R_xlen_t at, uint64_t i) const;
  std::string_view text(uint64_t i) const;

  const IpldValue* v_ = nullptr;
  std::string link_text_;          // the texts of v_->cids, back to back
  std::vector<size_t> link_ends_;  // where each of them ends
  mutable bool unknown_kind_ = false;
};

}  // namespace quarn
