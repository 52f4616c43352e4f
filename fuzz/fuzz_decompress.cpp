// The readers' decompressor (src/readers/decompress.cpp) over gzip, bzip2 and
// xz data, fed in pieces and drained in takes of varying size.
//
// Whatever the bytes: take() never hands out more than it was asked for, and
// hands out exactly that when it says Full; produced() is the count handed out
// and consumed() never passes the count fed; once finish() is called every
// take ends Full or finished (End, Cut, Damaged, and End or Cut only then), a
// finished status stays, with nothing more handed out; Damaged, and only
// Damaged, has its words in problem(); at End every byte fed was used.
//
// Round trip: a payload made from the input is compressed with the same
// library (one member, or two joined, with xz's zero padding between and after
// them now and then) and read back in pieces: exactly the payload, End, and
// the members counted. The same bytes cut short anywhere before their end give
// Cut and a prefix of the payload; a cut at the end of the first member (or
// within the padding behind it, at a multiple of four bytes) gives End and
// exactly the first member's part, a cut elsewhere within padding Damaged.
//
// Input: one byte that picks the format (byte % 3) and how the bytes go in and
// come out (byte / 3: the piece sizes fed, the sizes asked for, and the seed of
// the choices), then the compressed data, which is also the payload's source.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compress.hpp"
#include "fuzz_support.hpp"
#include "readers/decompress.hpp"

using fuzz::compress_member;
using fuzz::has_compressor;
using quarn::ByteBuffer;
using quarn::CompressionFormat;
using quarn::Decompressor;
using quarn::TakeStatus;

namespace {

struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// How the compressed bytes are fed (0: all at once, 1: byte by byte, 2: pieces
// of 1 to 16 bytes, 3: pieces of 1 to 2048) and how many bytes each take asks
// for (0: one, 1: 1 to 16, 2: 1 to 300,000, past the decompressor's 256 KiB
// output step, 3: all there are).
struct Pattern {
  unsigned feed, take;
};

size_t piece_size(Rng& rng, unsigned feed, size_t left) {
  switch (feed) {
    case 0: return left;
    case 1: return 1;
    case 2: return std::min(left, 1 + rng.below(16));
    default: return std::min(left, 1 + rng.below(2048));
  }
}

size_t ask_size(Rng& rng, unsigned take) {
  switch (take) {
    case 0: return 1;
    case 1: return 1 + rng.below(16);
    case 2: return 1 + rng.below(300000);
    default: return SIZE_MAX;
  }
}

bool finished_status(TakeStatus s) {
  return s == TakeStatus::End || s == TakeStatus::Cut || s == TakeStatus::Damaged;
}

struct Outcome {
  TakeStatus status = TakeStatus::Hungry;
  std::vector<uint8_t> out;  // what was handed out, when kept
  uint64_t members = 0;
  bool stopped = false;  // the run was cut off by the limits below, unfinished
};

// Limits on one run, so that a small input that decompresses to gigabytes
// (or asks for it a byte at a time) ends in time.
struct Limits {
  uint64_t output;
  uint64_t calls;
};

FUZZ_UNTRACED Outcome drive(CompressionFormat format, const uint8_t* data, size_t n, Rng& rng, Pattern p,
                            bool keep, Limits limits) {
  Outcome r;
  std::unique_ptr<Decompressor> d = Decompressor::make(format);
  FUZZ_CHECK(d != nullptr);
  FUZZ_CHECK(d->consumed() == 0 && d->produced() == 0 && d->members() == 0 && d->problem().empty());
  ByteBuffer out;
  uint64_t handed = 0, calls = 0;
  size_t fed = 0;
  bool finished = false;
  const auto feed = [&] {
    const size_t k = piece_size(rng, p.feed, n - fed);
    d->feed(data + fed, k);
    fed += k;
  };
  for (;;) {
    if (handed >= limits.output || ++calls > limits.calls) {
      r.stopped = true;
      return r;
    }
    // Never more than the output limit at once: a single take of everything
    // would otherwise decompress a bomb (bzip2 and xz go past 1:10,000) whole.
    const size_t max = static_cast<size_t>(std::min<uint64_t>(ask_size(rng, p.take), limits.output));
    // The buffer sometimes holds earlier bytes: take() appends behind them.
    if (out.size() > 65536 || rng.below(4) == 0) out.clear();
    const size_t before = out.size();
    const TakeStatus status = d->take(max, out);
    FUZZ_CHECK(out.size() >= before);
    const size_t got = out.size() - before;
    FUZZ_CHECK(got <= max);
    if (status == TakeStatus::Full) FUZZ_CHECK(got == max);
    handed += got;
    FUZZ_CHECK(d->produced() == handed);
    FUZZ_CHECK(d->consumed() <= fed);
    FUZZ_CHECK((status == TakeStatus::Damaged) == !d->problem().empty());
    if (keep) r.out.insert(r.out.end(), out.data() + before, out.data() + out.size());
    if (finished_status(status)) {
      if (status != TakeStatus::Damaged) FUZZ_CHECK(finished);
      if (status == TakeStatus::End) FUZZ_CHECK(fed == n && d->consumed() == n && d->members() >= 1);
      // A finished decompressor stays so, and hands out nothing more.
      const uint64_t consumed = d->consumed(), produced = d->produced(), members = d->members();
      const std::string problem = d->problem();
      for (int again = 0; again < 2; ++again) {
        ByteBuffer more;
        FUZZ_CHECK(d->take(ask_size(rng, p.take), more) == status);
        FUZZ_CHECK(more.size() == 0);
        FUZZ_CHECK(d->consumed() == consumed && d->produced() == produced && d->members() == members &&
                   d->problem() == problem);
      }
      r.status = status;
      r.members = members;
      return r;
    }
    // Once finished, only a take that filled its ask goes on.
    if (finished) FUZZ_CHECK(status == TakeStatus::Full);
    if (status == TakeStatus::Hungry) {
      if (fed < n) {
        feed();
      } else {
        d->finish();
        finished = true;
      }
    } else if (fed < n && rng.below(8) == 0) {
      feed();  // more input before it is needed
    }
  }
}

// The payload of the round trip: the input's bytes, repeated now and then so
// that the data compresses well, up to a length that keeps small takes quick.
FUZZ_UNTRACED std::vector<uint8_t> make_payload(const uint8_t* data, size_t n, Rng& rng, Pattern p) {
  size_t limit = p.take == 0 ? 2048 : p.take == 1 ? 8192 : 65536;
  // Sometimes more than one output step, read with large takes.
  if (p.take >= 2 && rng.below(4) == 0) limit = 300000;
  std::vector<uint8_t> payload(data, data + std::min(n, limit));
  if (n > 0 && rng.below(2) == 0) {
    const size_t times = limit == 300000 ? limit / n + 1 : 1 + rng.below(8);
    for (size_t t = 1; t < times && payload.size() < limit; ++t)
      payload.insert(payload.end(), data, data + std::min(n, limit - payload.size()));
  }
  return payload;
}

FUZZ_UNTRACED void round_trip(CompressionFormat format, const uint8_t* data, size_t n, Rng& rng, Pattern p) {
  const std::vector<uint8_t> payload = make_payload(data, n, rng, p);
  const bool two = rng.below(2) == 0;
  const size_t split = two ? rng.below(payload.size() + 1) : payload.size();
  std::vector<uint8_t> packed;
  FUZZ_CHECK(compress_member(format, payload.data(), split, static_cast<unsigned>(rng.below(10)), packed));
  const size_t first_end = packed.size();
  // xz allows zero padding after a stream, in fours; the others none.
  const bool xz = format == CompressionFormat::Xz;
  const size_t pad_between = xz && two ? 4 * rng.below(3) + (rng.below(2) == 0 ? 0 : 4) : 0;
  packed.insert(packed.end(), pad_between, 0);
  if (two) {
    FUZZ_CHECK(compress_member(format, payload.data() + split, payload.size() - split,
                               static_cast<unsigned>(rng.below(10)), packed));
  }
  const size_t last_end = packed.size();
  const size_t pad_after = xz ? 4 * rng.below(3) : 0;
  packed.insert(packed.end(), pad_after, 0);
  const Limits unlimited{UINT64_MAX, UINT64_MAX};

  const Outcome whole = drive(format, packed.data(), packed.size(), rng, p, true, unlimited);
  FUZZ_CHECK(whole.status == TakeStatus::End);
  FUZZ_CHECK(whole.out == payload);
  FUZZ_CHECK(whole.members == (two ? 2u : 1u));

  // Cut short: a few places at random, and one byte before the end.
  std::vector<size_t> cuts = {packed.size() - 1};
  for (int k = 0; k < 3; ++k) cuts.push_back(rng.below(packed.size()));
  if (two) cuts.push_back(first_end + pad_between);
  for (size_t cut : cuts) {
    const Outcome part = drive(format, packed.data(), cut, rng, p, true, unlimited);
    FUZZ_CHECK(part.out.size() <= payload.size());
    FUZZ_CHECK(std::equal(part.out.begin(), part.out.end(), payload.begin()));
    const bool in_between = two && cut >= first_end && cut <= first_end + pad_between;
    const bool in_after = cut >= last_end;  // within the padding after the last member
    if (in_between || in_after) {
      const size_t from = in_between ? first_end : last_end;
      if ((cut - from) % 4 == 0) {
        FUZZ_CHECK(part.status == TakeStatus::End);
        FUZZ_CHECK(part.out.size() == (in_between ? split : payload.size()));
        FUZZ_CHECK(part.members == (in_between ? 1u : (two ? 2u : 1u)));
      } else {
        FUZZ_CHECK(part.status == TakeStatus::Damaged);
      }
    } else {
      FUZZ_CHECK(part.status == TakeStatus::Cut);
    }
  }
}

}  // namespace

// An xz block may declare a dictionary of up to 4 GiB, which liblzma reserves
// whole when the block starts (the reader sets it no memory limit). Outside the
// sanitizers that costs address space only, since pages are touched as the
// output fills them; under ASan the allocation's shadow is written through, 9
// seconds and 550 MB for a 68-byte input, and libFuzzer would report it as
// running out of memory. So the harness runs as on a machine with little memory
// to give: an allocation over 128 MiB (twice the largest dictionary of xz's
// presets) fails, and the reader must then say Damaged (liblzma's
// LZMA_MEM_ERROR), as it must wherever memory runs out.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=128";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const CompressionFormat format = static_cast<CompressionFormat>(data[0] % 3);
  const unsigned choice = data[0] / 3u;
  const Pattern p{choice % 4, (choice / 4) % 4};
  Rng rng{(choice / 16) * 0x100000001b3u + size};
  if (Decompressor::make(format) == nullptr) return 0;  // a build without this format's library
  const Limits limits{uint64_t{1} << 22, uint64_t{1} << 15};
  drive(format, data + 1, size - 1, rng, p, false, limits);
  if (has_compressor(format)) round_trip(format, data + 1, size - 1, rng, p);
  return 0;
}
