// cid_table: many CID texts to one data frame of their parts, a row a text.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bytes/byte_source.hpp"
#include "cid/cid_text.hpp"
#include "host/guard.hpp"
#include "host/unwind.hpp"
#include "host/values.hpp"
#include "readers/bodies.hpp"

namespace quarn {

namespace {

int32_t low_32_bits(uint64_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

constexpr uint8_t kNotBase32 = 0xff;

// Each byte's value in lower-case base32 (a-z then 2-7), or kNotBase32.
struct Base32Table {
  uint8_t value[256];
  constexpr Base32Table() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kNotBase32;
    for (int i = 0; i < 26; ++i) value['a' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) value['2' + i] = static_cast<uint8_t>(26 + i);
  }
};
constexpr Base32Table kBase32Table;
constexpr const uint8_t* kBase32Value = kBase32Table.value;

// One row's parts, read and not yet made into R values.
struct Row {
  uint8_t state = 0;  // 1: a CID, 2: a CID in its own form
  uint8_t version = 0;
  uint8_t digest_size = 0;
  int32_t codec = 0, hash = 0;
};

// Reads a minimal varint of fewer than ten bytes from bytes[at, n) and moves `at`
// behind it. A varint of ten bytes (whose bits beyond the 64th read_cid would
// drop), one that is not minimal or one cut short gives false.
inline bool read_short_varint(const uint8_t* bytes, size_t n, size_t& at, uint64_t& out) {
  uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at == n) return false;
    const uint8_t b = bytes[at++];
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      if (i > 0 && b == 0) return false;
      out = value;
      return true;
    }
  }
  return false;
}

// The common case, a version-1 CID in its own form (lower-case base32 after
// "b"), read without the general multibase decoder: the text's bits straight
// into bytes (eight characters to five bytes at a time), then the binary CID.
// It succeeds only for a text that is the CID's own form, so it never differs
// from what parse_cid_text() reads: every byte taken by the CID, version 1 (the
// byte 0x01), every varint minimal and shorter than ten bytes (so that writing
// it again gives the same bytes), a digest of at most 64 bytes that ends the
// bytes, and no character beyond the last byte's, whose spare bits are 0. Then
// writing the CID again gives exactly this text. Anything else is left to the
// general path. The digest goes to `digest` (room for 64 bytes).
bool read_base32_cid(const char* text, size_t size, Row& row, uint8_t* digest) {
  constexpr size_t kMaxBytes = 128;
  if (size < 2 || text[0] != 'b' || (size - 1) * 5 / 8 > kMaxBytes) return false;
  uint8_t bytes[kMaxBytes + 8];
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text) + 1;
  const size_t chars = size - 1, groups = chars / 8, rest = chars % 8;
  // A tail of 1, 3 or 6 characters leaves 5 or more spare bits: no byte string
  // is written so.
  if (rest == 1 || rest == 3 || rest == 6) return false;
  unsigned bad = 0;  // the values or'ed: kNotBase32 sets the high bits
  uint8_t* out = bytes;
  for (size_t g = 0; g < groups; ++g, in += 8, out += 5) {
    const unsigned v0 = kBase32Value[in[0]], v1 = kBase32Value[in[1]], v2 = kBase32Value[in[2]],
                   v3 = kBase32Value[in[3]], v4 = kBase32Value[in[4]], v5 = kBase32Value[in[5]],
                   v6 = kBase32Value[in[6]], v7 = kBase32Value[in[7]];
    bad |= v0 | v1 | v2 | v3 | v4 | v5 | v6 | v7;
    const uint64_t acc = (uint64_t{v0} << 35) | (uint64_t{v1} << 30) | (uint64_t{v2} << 25) |
                         (uint64_t{v3} << 20) | (uint64_t{v4} << 15) | (uint64_t{v5} << 10) |
                         (uint64_t{v6} << 5) | v7;
    out[0] = static_cast<uint8_t>(acc >> 32);
    out[1] = static_cast<uint8_t>(acc >> 24);
    out[2] = static_cast<uint8_t>(acc >> 16);
    out[3] = static_cast<uint8_t>(acc >> 8);
    out[4] = static_cast<uint8_t>(acc);
  }
  uint64_t acc = 0;
  for (size_t j = 0; j < rest; ++j) {
    const uint8_t v = kBase32Value[in[j]];
    bad |= v;
    acc = (acc << 5) | v;
  }
  if (bad & ~31u) return false;
  const unsigned tail_bits = static_cast<unsigned>(rest) * 5, tail_bytes = tail_bits / 8,
                 spare = tail_bits % 8;
  if ((acc & ((uint64_t{1} << spare) - 1)) != 0) return false;
  acc >>= spare;
  for (unsigned j = 0; j < tail_bytes; ++j) out[j] = static_cast<uint8_t>(acc >> (8 * (tail_bytes - 1 - j)));
  const size_t n = groups * 5 + tail_bytes;
  if (n == 0 || bytes[0] != 0x01) return false;
  size_t at = 1;
  uint64_t codec = 0, hash = 0, digest_size = 0;
  if (!read_short_varint(bytes, n, at, codec) || !read_short_varint(bytes, n, at, hash) ||
      !read_short_varint(bytes, n, at, digest_size) || digest_size > 64 || n - at != digest_size)
    return false;
  std::memcpy(digest, bytes + at, static_cast<size_t>(digest_size));
  row.state = 2;
  row.version = 1;
  row.digest_size = static_cast<uint8_t>(digest_size);
  row.codec = low_32_bits(codec);
  row.hash = low_32_bits(hash);
  return true;
}

struct Failures {
  std::vector<int> rows;  // 1-based
  std::vector<std::string> reasons;
};

// What the read of a text left for R's thread to do.
enum State : uint8_t {
  kDone = 0,      // NA: its row is made already
  kRead = 1,      // its own form, read: the row and a digest of at most kDigestSlot bytes
  kReadLong = 2,  // its own form with a longer digest: read again on R's thread
  kLeft = 3,      // for the general reader
};

constexpr size_t kDigestSlot = 32;

// A text's bytes, taken on R's thread; data is null for NA.
struct Text {
  const char* data;
  size_t size;
};

// A hint to fetch the memory at p into the cache (nothing where unsupported).
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// How many texts ahead a loop over them has their memory fetched: the texts are
// scattered over R's heap, and each read would wait for its memory otherwise.
constexpr size_t kAhead = 8;

// The fast reads of texts[begin, end), touching no R object.
void read_texts(const Text* texts, size_t begin, size_t end, Row* rows, uint8_t* digests, uint8_t* states) {
  uint8_t digest[64];
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end && texts[i + kAhead].data) {
      const char* ahead = texts[i + kAhead].data;
      prefetch(ahead);
      if (texts[i + kAhead].size) prefetch(ahead + texts[i + kAhead].size - 1);
    }
    const Text& t = texts[i];
    if (!t.data) {
      states[i] = kDone;
      continue;
    }
    Row& row = rows[i];
    if (!read_base32_cid(t.data, t.size, row, digest)) {
      states[i] = kLeft;
    } else if (row.digest_size > kDigestSlot) {
      states[i] = kReadLong;
    } else {
      std::memcpy(digests + i * kDigestSlot, digest, row.digest_size);
      states[i] = kRead;
    }
  }
}

size_t thread_count(size_t texts) {
  const size_t hw = std::thread::hardware_concurrency();
  if (texts < 4096 || hw < 2) return 1;
  return std::min<size_t>(std::min<size_t>(hw, 4), texts / 2048);
}

// Texts read in chunks side by side with R's thread. R's thread takes the
// texts' bytes and publishes them chunk by chunk, up to three threads read the
// chunks as they are published, and R's thread then makes each chunk's rows
// once it is read, reading chunks no thread has taken while it waits. Without
// threads (few texts, or none would start), R's thread reads them all itself.
class ChunkReader {
 public:
  static constexpr size_t kChunk = 4096;

  ChunkReader(const Text* texts, size_t n, Row* rows, uint8_t* digests, uint8_t* states)
      : texts_(texts),
        n_(n),
        chunks_((n + kChunk - 1) / kChunk),
        rows_(rows),
        digests_(digests),
        states_(states),
        done_(new std::atomic<bool>[chunks_]) {
    for (size_t k = 0; k < chunks_; ++k) done_[k].store(false, std::memory_order_relaxed);
    const size_t threads = thread_count(n) - 1;
    for (size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] {
          while (read_one()) {
          }
        });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  // Stops the threads, also on the way out of a region that failed.
  ~ChunkReader() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  size_t chunks() const { return chunks_; }
  // The texts before `end` have their bytes.
  void publish(size_t end) { published_.store(end, std::memory_order_release); }
  // Returns once chunk k is read; called when every text is published.
  void wait_read(size_t k) {
    while (!done_[k].load(std::memory_order_acquire)) {
      if (!read_one()) std::this_thread::yield();
    }
  }

 private:
  // Takes the next chunk and reads it once published; false when none is left.
  bool read_one() {
    const size_t k = next_.fetch_add(1);
    if (k >= chunks_) return false;
    const size_t begin = k * kChunk, end = std::min(n_, begin + kChunk);
    while (published_.load(std::memory_order_acquire) < end) {
      if (stop_.load(std::memory_order_relaxed)) return false;
      std::this_thread::yield();
    }
    read_texts(texts_, begin, end, rows_, digests_, states_);
    done_[k].store(true, std::memory_order_release);
    return true;
  }

  const Text* texts_;
  const size_t n_, chunks_;
  Row* rows_;
  uint8_t* digests_;
  uint8_t* states_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<size_t> next_{0}, published_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A text's bytes as UTF-8, as enc2utf8() would give them: a text marked as
// bytes is taken as it is, and so is one in UTF-8 or ASCII; another is
// translated (a CID text is ASCII, so such a text is never one, but what its
// failure says is what decode_cid() would say of its UTF-8 form).
const char* utf8_bytes(SEXP chars, const Text& t, std::string& translated, size_t& size) {
  size = t.size;
  bool ascii = true;
  for (size_t j = 0; j < t.size && ascii; ++j) ascii = static_cast<unsigned char>(t.data[j]) < 0x80;
  const cetype_t ce = ascii ? CE_NATIVE : Rf_getCharCE(chars);
  if (ascii || ce == CE_UTF8 || ce == CE_BYTES) return t.data;
  const void* vmax = vmaxget();
  const char* utf8 = nullptr;
  unwind_protect([&] { utf8 = Rf_translateCharUTF8(chars); });
  translated.assign(utf8);
  vmaxset(vmax);
  size = translated.size();
  return translated.data();
}

}  // namespace

// Columns cid (the CID's own text), version, codec, hash, size, digest (a list
// of raw vectors); a text that is not a CID gives NA in every column and NULL
// digest. The attribute "failures" is list(row, reason) of the texts that were
// not CIDs, for the R function's warning.
//
// The common texts, version-1 CIDs in their own form (a block's name), are read
// by read_base32_cid(), which neither allocates, throws nor touches R. So R's
// thread first takes every text's bytes and puts the text in the cid column as
// it is (which also keeps a text an ALTREP vector makes alive); then the texts
// are read in parts on up to four threads into plain arrays, and R's thread
// makes their rows. The other texts are then parsed and written again in
// their own form in C++ (which may throw), and their rows made in a last unwind
// region, which nothing may throw out of.
BodyResult cid_table(RoutineArgs& args) {
  SEXP texts = R_NilValue;
  if (!args.strings(0, texts)) return args.fail();
  const R_xlen_t n = Rf_xlength(texts);
  const size_t count = static_cast<size_t>(n);
  RHandle cid = alloc_vector(STRSXP, n), version = alloc_vector(INTSXP, n), codec = alloc_vector(INTSXP, n),
          hash = alloc_vector(INTSXP, n), size = alloc_vector(INTSXP, n), digest = alloc_vector(VECSXP, n);
  std::unique_ptr<Text[]> bytes(new Text[count]);
  std::unique_ptr<Row[]> rows(new Row[count]);
  std::unique_ptr<uint8_t[]> digests(new uint8_t[count * kDigestSlot]), states(new uint8_t[count]);
  RAccessGuard guard;
  int* v = INTEGER(version.get());
  int* c = INTEGER(codec.get());
  int* h = INTEGER(hash.get());
  int* s = INTEGER(size.get());
  SEXP cid_column = cid.get(), digest_column = digest.get();
  const auto set_parts = [&](R_xlen_t i, const Row& x, const uint8_t* bytes) {
    v[i] = x.version;
    c[i] = x.codec;
    h[i] = x.hash;
    s[i] = x.digest_size;
    SEXP raw = Rf_allocVector(RAWSXP, x.digest_size);
    SET_VECTOR_ELT(digest_column, i, raw);
    if (x.digest_size) std::memcpy(RAW(raw), bytes, x.digest_size);
  };
  const auto set_na = [&](R_xlen_t i) {
    v[i] = c[i] = h[i] = s[i] = NA_INTEGER;
    SET_STRING_ELT(cid_column, i, NA_STRING);
  };
  // Declared after the arrays it reads and writes, so that its threads are
  // stopped before they go.
  ChunkReader reader(bytes.get(), count, rows.get(), digests.get(), states.get());
  unwind_protect([&] {
    const SEXP* elements = ALTREP(texts) ? nullptr : STRING_PTR_RO(texts);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (elements && i + static_cast<R_xlen_t>(kAhead) < n) prefetch(elements[i + kAhead]);
      SEXP chars = elements ? elements[i] : STRING_ELT(texts, i);
      Text& t = bytes[static_cast<size_t>(i)];
      if (chars == R_NaString) {
        set_na(i);
        t.data = nullptr;
      } else {
        SET_STRING_ELT(cid_column, i, chars);
        t.data = R_CHAR(chars);
        t.size = static_cast<size_t>(LENGTH(chars));
      }
      if ((static_cast<size_t>(i) + 1) % ChunkReader::kChunk == 0) reader.publish(static_cast<size_t>(i) + 1);
    }
    reader.publish(count);
  });
  bool any_left = false;
  unwind_protect([&] {
    uint8_t again[64];
    for (size_t i = 0; i < count; ++i) {
      if (i % ChunkReader::kChunk == 0) reader.wait_read(i / ChunkReader::kChunk);
      switch (states[i]) {
        case kRead: set_parts(static_cast<R_xlen_t>(i), rows[i], digests.get() + i * kDigestSlot); break;
        case kReadLong:
          read_base32_cid(bytes[i].data, bytes[i].size, rows[i], again);
          set_parts(static_cast<R_xlen_t>(i), rows[i], again);
          break;
        case kLeft: any_left = true; break;
        default: break;
      }
    }
  });
  Failures failures;
  if (any_left) {
    struct Other {
      R_xlen_t i;
      Row row;
      size_t end;  // of its text written again in `own`, when not its own form
      uint8_t digest[64];
    };
    std::vector<Other> others;
    std::string own, translated;
    for (size_t k = 0; k < count; ++k) {
      if (states[k] != kLeft) continue;
      const R_xlen_t i = static_cast<R_xlen_t>(k);
      size_t text_size = 0;
      const char* text = utf8_bytes(STRING_ELT(cid_column, i), bytes[k], translated, text_size);
      Cid parsed;
      const CidError error = parse_cid_text(text, text_size, parsed);
      if (error != CidError::None) {
        failures.rows.push_back(static_cast<int>(i + 1));
        failures.reasons.push_back(std::string("Failed to decode CID: ") + message(error));
        continue;
      }
      Other other{i, Row(), 0, {}};
      other.row.version = parsed.version;
      other.row.digest_size = parsed.digest_size;
      other.row.codec = low_32_bits(parsed.codec);
      other.row.hash = low_32_bits(parsed.hash_code);
      std::memcpy(other.digest, parsed.digest, sizeof other.digest);
      const size_t at = own.size();
      append_cid_text(parsed, own);
      const bool same = own.size() - at == text_size && std::memcmp(own.data() + at, text, text_size) == 0;
      if (same) own.resize(at);
      other.row.state = same ? 2 : 1;
      other.end = own.size();
      others.push_back(other);
    }
    unwind_protect([&] {
      size_t begin = 0;
      for (const Other& x : others) {
        // The text is in the cid column already when it is its own form.
        if (x.row.state != 2) {
          SET_STRING_ELT(cid_column, x.i,
                         Rf_mkCharLenCE(own.data() + begin, static_cast<int>(x.end - begin), CE_UTF8));
        }
        begin = x.end;
        set_parts(x.i, x.row, x.digest);
      }
      for (int row : failures.rows) set_na(static_cast<R_xlen_t>(row) - 1);
    });
  }
  RHandle columns[] = {std::move(cid),  std::move(version), std::move(codec),
                       std::move(hash), std::move(size),    std::move(digest)};
  const std::string_view names[] = {"cid", "version", "codec", "hash", "size", "digest"};
  RHandle frame = make_data_frame(columns, names, 6, n);
  std::vector<std::string_view> reasons(failures.reasons.begin(), failures.reasons.end());
  RHandle rows_failed = alloc_vector(INTSXP, static_cast<R_xlen_t>(failures.rows.size()));
  for (size_t i = 0; i < failures.rows.size(); ++i) INTEGER(rows_failed.get())[i] = failures.rows[i];
  RHandle parts[] = {std::move(rows_failed), make_strings(reasons.data(), reasons.size())};
  const std::string_view part_names[] = {"row", "reason"};
  RHandle failed = make_named_list(parts, part_names, 2);
  set_attribute(frame, Rf_install("failures"), failed);
  return frame;
}

}  // namespace quarn
