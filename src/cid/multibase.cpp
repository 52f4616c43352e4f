#include "cid/multibase.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace quarn {

namespace {

// How a base turns symbols into bytes.
enum class Packing : uint8_t {
  Identity,   // the text is the bytes
  Bits,       // each symbol carries log2(alphabet size) bits, most significant first
  BigNumber,  // the text is one number, most significant digit first
};

enum class Letters : uint8_t { ExactCase, EitherCase };

struct BaseRow {
  MultibaseBase base;
  char prefix;
  Packing packing;
  const char* alphabet;
  Letters letters;
  bool padded;  // whole quanta, the last one filled up with "="
};

constexpr char kBase32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kBase32Upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase32HexLower[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char kBase32HexUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using P = Packing;
using L = Letters;
using B = MultibaseBase;

// One row per base, in the order of MultibaseBase. Base36 either way round turns the
// text to its own case first, which is the same as accepting either case.
constexpr BaseRow kBaseRows[] = {
    {B::Identity, '\0', P::Identity, "", L::ExactCase, false},
    {B::Base2, '0', P::Bits, "01", L::ExactCase, false},
    {B::Base8, '7', P::Bits, "01234567", L::ExactCase, false},
    {B::Base10, '9', P::BigNumber, "0123456789", L::ExactCase, false},
    {B::Base16, 'f', P::Bits, "0123456789abcdef", L::EitherCase, false},
    {B::Base16Upper, 'F', P::Bits, "0123456789ABCDEF", L::EitherCase, false},
    {B::Base32, 'b', P::Bits, kBase32Lower, L::EitherCase, false},
    {B::Base32Upper, 'B', P::Bits, kBase32Upper, L::EitherCase, false},
    {B::Base32Pad, 'c', P::Bits, kBase32Lower, L::EitherCase, true},
    {B::Base32PadUpper, 'C', P::Bits, kBase32Upper, L::EitherCase, true},
    {B::Base32Hex, 'v', P::Bits, kBase32HexLower, L::EitherCase, false},
    {B::Base32HexUpper, 'V', P::Bits, kBase32HexUpper, L::EitherCase, false},
    {B::Base32HexPad, 't', P::Bits, kBase32HexLower, L::EitherCase, true},
    {B::Base32HexPadUpper, 'T', P::Bits, kBase32HexUpper, L::EitherCase, true},
    {B::Base32Z, 'h', P::Bits, "ybndrfg8ejkmcpqxot1uwisza345h769", L::ExactCase, false},
    {B::Base36, 'k', P::BigNumber, "0123456789abcdefghijklmnopqrstuvwxyz", L::EitherCase, false},
    {B::Base36Upper, 'K', P::BigNumber, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", L::EitherCase, false},
    {B::Base58Flickr, 'Z', P::BigNumber, "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ",
     L::ExactCase, false},
    {B::Base58Btc, 'z', P::BigNumber, "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz",
     L::ExactCase, false},
    {B::Base64, 'm', P::Bits, kBase64, L::ExactCase, false},
    {B::Base64Pad, 'M', P::Bits, kBase64, L::ExactCase, true},
    {B::Base64Url, 'u', P::Bits, kBase64Url, L::ExactCase, false},
    {B::Base64UrlPad, 'U', P::Bits, kBase64Url, L::ExactCase, true},
};

constexpr bool rows_follow_enum() {
  for (size_t i = 0; i < kMultibaseBaseCount; ++i) {
    if (static_cast<size_t>(kBaseRows[i].base) != i) return false;
  }
  return sizeof(kBaseRows) / sizeof(kBaseRows[0]) == kMultibaseBaseCount;
}
static_assert(rows_follow_enum(), "kBaseRows must list every base in enum order");

// Symbol value by character; kNotSymbol for characters outside the alphabet.
using SymbolTable = std::array<uint8_t, 256>;
constexpr uint8_t kNotSymbol = 0xFF;

constexpr char other_case(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

constexpr SymbolTable make_symbol_table(const BaseRow& row) {
  SymbolTable table{};
  for (size_t c = 0; c < table.size(); ++c) table[c] = kNotSymbol;
  for (uint8_t value = 0; row.alphabet[value] != '\0'; ++value) {
    table[static_cast<uint8_t>(row.alphabet[value])] = value;
    if (row.letters == Letters::EitherCase) {
      table[static_cast<uint8_t>(other_case(row.alphabet[value]))] = value;
    }
  }
  return table;
}

constexpr std::array<SymbolTable, kMultibaseBaseCount> make_symbol_tables() {
  std::array<SymbolTable, kMultibaseBaseCount> tables{};
  for (size_t i = 0; i < kMultibaseBaseCount; ++i) tables[i] = make_symbol_table(kBaseRows[i]);
  return tables;
}

constexpr std::array<SymbolTable, kMultibaseBaseCount> kSymbolTables = make_symbol_tables();

unsigned alphabet_size(const BaseRow& row) {
  unsigned size = 0;
  while (row.alphabet[size] != '\0') ++size;
  return size;
}

// ---- Bit-packed bases (RFC 4648 packing) ----

// The decoders below say in `at` where they failed, as decode_in_base sets out.

unsigned bits_per_symbol(const BaseRow& row) {
  unsigned bits = 0;
  while ((1u << bits) < alphabet_size(row)) ++bits;
  return bits;
}

// A padded text is whole quanta (8 symbols for 5-bit bases, 4 for 6-bit ones), and "="
// may only fill the end of the last quantum: fewer "=" than a quantum, after `symbols`
// symbols. Whether the "=" count suits the symbols before it is left to the length rule.
bool padding_fits(unsigned bits, size_t symbols, size_t pad, size_t& at) {
  const size_t quantum = 8 / std::gcd(8u, bits);
  if ((symbols + pad) % quantum != 0) {
    at = symbols + pad;
    return false;
  }
  if (pad >= quantum) {
    at = symbols;
    return false;
  }
  return true;
}

bool decode_bits(const BaseRow& row, const SymbolTable& symbols, const char* text, size_t n, std::string& out,
                 size_t& at) {
  const unsigned bits = bits_per_symbol(row);
  // The "=" that end a padded text are set aside; one anywhere else is no symbol.
  size_t pad = 0;
  if (row.padded) {
    while (pad < n && text[n - 1 - pad] == '=') ++pad;
    n -= pad;
  }

  // Every character is looked at before the length and the padding are judged: one
  // that does not belong also makes the length wrong, and it is the place to point
  // at rather than the end of the text.
  out.reserve(n / 8 * bits + (n % 8) * bits / 8);
  uint32_t held_bits = 0;  // always fewer than 8 between symbols
  unsigned held = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t value = symbols[static_cast<uint8_t>(text[i])];
    if (value == kNotSymbol) {
      at = i;
      return false;
    }
    held_bits = (held_bits << bits) | value;
    held += bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(held_bits >> held));
      held_bits &= (1u << held) - 1;
    }
  }

  if (row.padded && !padding_fits(bits, n, pad, at)) return false;
  // Fewer bits may be left over after the last byte than one symbol carries.
  if (held >= bits) {
    at = n;
    return false;
  }
  if (held_bits == 0) return true;  // the bits left over must be zero
  at = n - 1;
  return false;
}

// ---- Big numbers: little-endian limbs, no zero limbs on top ----
//
// Turning n digits into binary one digit at a time costs n^2 limb steps, which for a
// megabyte of text is minutes. Instead the digits are split in halves recursively,
// the halves joined as high * radix^k + low, and the products made with Karatsuba.
// Limbs are 64 bits wide where the compiler has a 128-bit product, which quarters the
// number of limb products.

#if defined(__SIZEOF_INT128__)
using Limb = uint64_t;
__extension__ using WideLimb = unsigned __int128;
#else
using Limb = uint32_t;
using WideLimb = uint64_t;
#endif
constexpr unsigned kLimbBits = 8 * sizeof(Limb);

using Limbs = std::vector<Limb>;

constexpr size_t kKaratsubaMin = 32;  // limbs; below this schoolbook is faster
constexpr size_t kDirectGroups = 32;  // digit groups converted one after another

void trim(Limbs& x) {
  while (!x.empty() && x.back() == 0) x.pop_back();
}

// dst[0, dn) += src[0, sn) with sn <= dn; returns the carry out of dst.
Limb add_into(Limb* dst, size_t dn, const Limb* src, size_t sn) {
  WideLimb carry = 0;
  size_t i = 0;
  for (; i < sn; ++i) {
    carry += WideLimb{dst[i]} + src[i];
    dst[i] = static_cast<Limb>(carry);
    carry >>= kLimbBits;
  }
  for (; carry != 0 && i < dn; ++i) {
    carry += dst[i];
    dst[i] = static_cast<Limb>(carry);
    carry >>= kLimbBits;
  }
  return static_cast<Limb>(carry);
}

// dst[0, dn) -= src[0, sn) with sn <= dn and dst >= src.
void subtract_from(Limb* dst, size_t dn, const Limb* src, size_t sn) {
  Limb borrow = 0;
  size_t i = 0;
  for (; i < sn; ++i) {
    const WideLimb d = WideLimb{dst[i]} - src[i] - borrow;
    dst[i] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> (2 * kLimbBits - 1));  // set when it wrapped
  }
  for (; borrow != 0 && i < dn; ++i) {
    borrow = dst[i] == 0 ? 1 : 0;
    --dst[i];
  }
}

// out[0, na + nb) = a * b; out is zero on entry.
void multiply_schoolbook(const Limb* a, size_t na, const Limb* b, size_t nb, Limb* out) {
  for (size_t i = 0; i < na; ++i) {
    WideLimb carry = 0;
    for (size_t j = 0; j < nb; ++j) {
      carry += WideLimb{a[i]} * b[j] + out[i + j];
      out[i + j] = static_cast<Limb>(carry);
      carry >>= kLimbBits;
    }
    out[i + nb] = static_cast<Limb>(carry);
  }
}

// Karatsuba scratch for n limbs: 4 (n/2 + 1) here plus what the middle product needs,
// which stays under 8n.
size_t karatsuba_scratch(size_t n) { return 8 * n + 64; }

// out[0, 2n) = a * b for two n-limb numbers; out is zero on entry.
void multiply_equal(const Limb* a, const Limb* b, size_t n, Limb* out, Limb* scratch) {
  if (n < kKaratsubaMin) return multiply_schoolbook(a, n, b, n, out);
  const size_t lo = n / 2, hi = n - lo;
  multiply_equal(a, b, lo, out, scratch);                     // a_lo * b_lo
  multiply_equal(a + lo, b + lo, hi, out + 2 * lo, scratch);  // a_hi * b_hi

  Limb* sum_a = scratch;          // a_lo + a_hi, hi + 1 limbs
  Limb* sum_b = sum_a + hi + 1;   // b_lo + b_hi, hi + 1 limbs
  Limb* middle = sum_b + hi + 1;  // their product, 2 hi + 2 limbs
  std::copy(a + lo, a + n, sum_a);
  sum_a[hi] = add_into(sum_a, hi, a, lo);
  std::copy(b + lo, b + n, sum_b);
  sum_b[hi] = add_into(sum_b, hi, b, lo);
  std::fill(middle, middle + 2 * hi + 2, 0);
  multiply_equal(sum_a, sum_b, hi + 1, middle, middle + 2 * hi + 2);

  // middle - lo*lo - hi*hi = a_lo*b_hi + a_hi*b_lo, which fits in lo + hi + 1 limbs.
  subtract_from(middle, 2 * hi + 2, out, 2 * lo);
  subtract_from(middle, 2 * hi + 2, out + 2 * lo, 2 * hi);
  add_into(out + lo, 2 * n - lo, middle, std::min(2 * hi + 2, 2 * n - lo));
}

Limbs multiply(const Limbs& x, const Limbs& y) {
  const Limbs& big = x.size() >= y.size() ? x : y;
  const Limbs& small = x.size() >= y.size() ? y : x;
  const size_t m = small.size();
  if (m == 0) return Limbs();
  Limbs out(big.size() + m, 0);
  if (m < kKaratsubaMin) {
    multiply_schoolbook(big.data(), big.size(), small.data(), m, out.data());
  } else {
    // The big factor in slices as long as the small one, each slice by Karatsuba.
    Limbs slice(m), part(2 * m), scratch(karatsuba_scratch(m));
    for (size_t at = 0; at < big.size(); at += m) {
      const size_t len = std::min(m, big.size() - at);
      std::copy(big.begin() + at, big.begin() + at + len, slice.begin());
      std::fill(slice.begin() + len, slice.end(), 0);
      std::fill(part.begin(), part.end(), 0);
      multiply_equal(slice.data(), small.data(), m, part.data(), scratch.data());
      add_into(out.data() + at, out.size() - at, part.data(), std::min(2 * m, out.size() - at));
    }
  }
  trim(out);
  return out;
}

// The value of digit groups (most significant first, each below group_value).
class GroupsToNumber {
 public:
  explicit GroupsToNumber(uint32_t group_value) : powers_{Limbs{group_value}} {}

  Limbs convert(const uint32_t* groups, size_t count) {
    if (count <= kDirectGroups) return convert_directly(groups, count);
    size_t p = 0;  // the largest 2^p below count, so the low part is the longer one
    while ((size_t{2} << p) < count) ++p;
    const size_t low_count = size_t{1} << p;
    Limbs result = convert(groups, count - low_count);
    result = multiply(result, power(p));
    const Limbs low = convert(groups + count - low_count, low_count);
    result.resize(std::max(result.size(), low.size()) + 1, 0);
    add_into(result.data(), result.size(), low.data(), low.size());
    trim(result);
    return result;
  }

 private:
  Limbs convert_directly(const uint32_t* groups, size_t count) const {
    const Limb group_value = powers_[0][0];
    Limbs number;
    for (size_t i = 0; i < count; ++i) {
      WideLimb carry = groups[i];
      for (Limb& limb : number) {
        carry += WideLimb{limb} * group_value;
        limb = static_cast<Limb>(carry);
        carry >>= kLimbBits;
      }
      if (carry != 0) number.push_back(static_cast<Limb>(carry));
    }
    return number;
  }

  // group_value^(2^p), squared up on first use.
  const Limbs& power(size_t p) {
    while (powers_.size() <= p) powers_.push_back(multiply(powers_.back(), powers_.back()));
    return powers_[p];
  }

  std::vector<Limbs> powers_;
};

void append_big_endian(const Limbs& number, std::string& out) {
  bool started = false;
  for (size_t i = number.size(); i-- > 0;) {
    for (int shift = kLimbBits - 8; shift >= 0; shift -= 8) {
      const uint8_t byte = static_cast<uint8_t>(number[i] >> shift);
      if (byte == 0 && !started) continue;
      started = true;
      out.push_back(static_cast<char>(byte));
    }
  }
}

// ---- The first bytes of a long big number, without converting all of it ----
//
// A caller that reads only the start of the result (a CID is at most 104 bytes) need
// not pay for the whole conversion. The number N of n digits lies in
// [A * radix^m, (A + 1) * radix^m), where A is the value of its first k digits and
// m = n - k. radix^m is bounded from below and from above by binary powering on
// mantissas of a few limbs, rounded down for the one and up for the other, so N lies
// between two numbers that are known exactly. Whenever both bounds have the same
// length in bytes and the same first bytes, so does N, since length and first bytes
// never decrease as a number grows. Otherwise (N lies within a hair of a change in
// its first bytes, which random digits hit with a chance of about 2^-100, and which
// only a text made for it reaches) the caller converts the whole number.

constexpr size_t kExactDigits = 1024;   // shorter numbers are converted whole
constexpr size_t kMaxHeadBytes = 1024;  // longer heads are not worth the detour

// mant * 2^(kLimbBits * shift)
struct Scaled {
  Limbs mant;
  size_t shift = 0;
};

size_t bit_length(const Limbs& x) {
  if (x.empty()) return 0;
  size_t bits = (x.size() - 1) * kLimbBits;
  for (Limb top = x.back(); top != 0; top >>= 1) ++bits;
  return bits;
}

void multiply_add_small(Limbs& x, Limb factor, Limb addend) {
  WideLimb carry = addend;
  for (Limb& limb : x) {
    carry += WideLimb{limb} * factor;
    limb = static_cast<Limb>(carry);
    carry >>= kLimbBits;
  }
  if (carry != 0) x.push_back(static_cast<Limb>(carry));
}

// Keeps the top `keep` limbs, rounding down, or up when `up` and a dropped limb was
// not zero.
void keep_top(Scaled& x, size_t keep, bool up) {
  if (x.mant.size() <= keep) return;
  const size_t drop = x.mant.size() - keep;
  const bool inexact = std::any_of(x.mant.begin(), x.mant.begin() + drop, [](Limb l) { return l != 0; });
  x.mant.erase(x.mant.begin(), x.mant.begin() + drop);
  x.shift += drop;
  if (up && inexact) multiply_add_small(x.mant, 1, 1);
}

// A lower (up = false) or upper (up = true) bound of radix^m, m >= 1.
Scaled power_bound(Limb radix, size_t m, size_t keep, bool up) {
  Scaled x{Limbs{1}, 0};
  int bit = 0;
  while (bit + 1 < int(8 * sizeof(size_t)) && (m >> (bit + 1)) != 0) ++bit;
  for (; bit >= 0; --bit) {
    x.mant = multiply(x.mant, x.mant);
    x.shift *= 2;
    keep_top(x, keep, up);
    if ((m >> bit) & 1) {
      multiply_add_small(x.mant, radix, 0);
      keep_top(x, keep, up);
    }
  }
  return x;
}

// The length in bytes of x and, in `head`, its first `count` bytes; 0 when x is
// shorter than that.
size_t first_bytes(const Scaled& x, size_t count, std::string& head) {
  const size_t low_bits = x.shift * kLimbBits;  // all zero
  const size_t length = (bit_length(x.mant) + low_bits + 7) / 8;
  if (length < count) return 0;
  head.assign(count, '\0');
  for (size_t j = 0; j < count; ++j) {
    unsigned byte = 0;
    const size_t lowest = 8 * (length - 1 - j);
    for (size_t b = lowest + 8; b-- > lowest;) {
      unsigned bit = 0;
      if (b >= low_bits && (b - low_bits) / kLimbBits < x.mant.size()) {
        const size_t i = b - low_bits;
        bit = static_cast<unsigned>(x.mant[i / kLimbBits] >> (i % kLimbBits)) & 1u;
      }
      byte = (byte << 1) | bit;
    }
    head[j] = static_cast<char>(byte);
  }
  return length;
}

// The first `count` bytes of the number written by n valid digits, the first of them
// not zero; false when the bounds leave them open.
bool big_number_head(Limb radix, const SymbolTable& symbols, const char* text, size_t n, size_t count,
                     std::string& head) {
  // Enough leading digits that A is worth 128 bits more than the head asks for, and
  // mantissas another 64 bits wider than that for the error of the powering.
  const size_t want_bits = 8 * count + 128;
  size_t digit_bits = 0;  // whole bits per digit, rounded down
  while ((Limb{2} << digit_bits) <= radix) ++digit_bits;
  const size_t k = want_bits / digit_bits + 2;
  if (k >= n) return false;
  const size_t keep = (want_bits + 64) / kLimbBits + 2;

  Limbs a;
  for (size_t i = 0; i < k; ++i) {
    multiply_add_small(a, radix, symbols[static_cast<uint8_t>(text[i])]);
  }
  const Scaled low = power_bound(radix, n - k, keep, false);
  const Scaled high = power_bound(radix, n - k, keep, true);
  const Scaled below{multiply(a, low.mant), low.shift};  // <= N
  multiply_add_small(a, 1, 1);
  const Scaled above{multiply(a, high.mant), high.shift};  // > N

  std::string other;
  const size_t length = first_bytes(below, count, head);
  return length != 0 && first_bytes(above, count, other) == length && other == head;
}

bool decode_big_number(const BaseRow& row, const SymbolTable& symbols, const char* text, size_t n,
                       size_t head, std::string& out, size_t& at) {
  for (size_t i = 0; i < n; ++i) {
    if (symbols[static_cast<uint8_t>(text[i])] == kNotSymbol) {
      at = i;
      return false;
    }
  }
  // Every leading zero digit (the alphabet's first character) stands for a zero byte.
  size_t zeros = 0;
  while (zeros < n && symbols[static_cast<uint8_t>(text[zeros])] == 0) ++zeros;
  text += zeros;
  n -= zeros;
  out.assign(zeros, '\0');

  const uint32_t radix = alphabet_size(row);
  if (zeros >= head) return true;  // the head is all zero bytes
  if (n > kExactDigits && head - zeros <= kMaxHeadBytes) {
    std::string first;
    if (big_number_head(radix, symbols, text, n, head - zeros, first)) {
      out += first;
      return true;
    }
  }

  // As many digits per group as keep the group's value within 32 bits.
  uint32_t group_value = radix;
  size_t group_digits = 1;
  while (uint64_t{group_value} * radix <= UINT32_MAX) {
    group_value *= radix;
    ++group_digits;
  }

  std::vector<uint32_t> groups;
  groups.reserve(n / group_digits + 1);
  size_t len = n % group_digits == 0 ? group_digits : n % group_digits;  // first group short
  for (size_t at = 0; at < n; at += len, len = group_digits) {
    uint32_t value = 0;
    for (size_t k = at; k < at + len; ++k) {
      value = value * radix + symbols[static_cast<uint8_t>(text[k])];
    }
    groups.push_back(value);
  }

  const Limbs number = GroupsToNumber(group_value).convert(groups.data(), groups.size());
  out.reserve(zeros + number.size() * sizeof(Limb));
  append_big_endian(number, out);
  return true;
}

}  // namespace

bool multibase_base_of(char prefix, MultibaseBase& out) {
  for (const BaseRow& row : kBaseRows) {
    if (row.prefix == prefix) {
      out = row.base;
      return true;
    }
  }
  return false;
}

char multibase_prefix(MultibaseBase base) { return kBaseRows[static_cast<size_t>(base)].prefix; }

unsigned multibase_symbol_bits(MultibaseBase base) {
  const BaseRow& row = kBaseRows[static_cast<size_t>(base)];
  switch (row.packing) {
    case Packing::Identity: return 8;
    case Packing::Bits: return bits_per_symbol(row);
    case Packing::BigNumber: return 0;
  }
  return 0;
}

bool decode_in_base(MultibaseBase base, const char* text, size_t n, std::string& out, size_t head,
                    size_t* failed_at) {
  const BaseRow& row = kBaseRows[static_cast<size_t>(base)];
  const SymbolTable& symbols = kSymbolTables[static_cast<size_t>(base)];
  out.clear();
  size_t at = 0;
  bool ok = false;
  switch (row.packing) {
    case Packing::Identity: out.assign(text, n); return true;
    case Packing::Bits: ok = decode_bits(row, symbols, text, n, out, at); break;
    case Packing::BigNumber: ok = decode_big_number(row, symbols, text, n, head, out, at); break;
  }
  if (!ok && failed_at) *failed_at = at;
  return ok;
}

bool decode_multibase(const char* text, size_t n, std::string& out, size_t head, size_t* failed_at) {
  MultibaseBase base;
  if (n == 0 || !multibase_base_of(text[0], base)) {
    if (failed_at) *failed_at = 0;  // no prefix, or one that names no base
    return false;
  }
  if (decode_in_base(base, text + 1, n - 1, out, head, failed_at)) return true;
  if (failed_at) ++*failed_at;  // counted from the prefix
  return false;
}

}  // namespace quarn
