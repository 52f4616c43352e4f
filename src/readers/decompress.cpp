/*
 * Adapts zlib, libbz2 and liblzma to one stepwise interface and drives whichever one make() picks.
 * feed() queues compressed bytes, and take() loops over run(), which passes one piece to the
 * library and reports how much input it used and how much output it made. When a member ends,
 * take() checks what follows it and calls restart() before decoding goes on. The position in the
 * queue, the state and the counters live in the base class, so a call to take() that runs out of
 * input picks up where it stopped after the next feed().
 */
#include "readers/decompress.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#ifdef QUARN_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef QUARN_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef QUARN_HAVE_XZ
#include <lzma.h>
#endif

namespace quarn {

namespace {

// The libraries count their buffers in unsigned int; a piece is never larger.
constexpr size_t kMaxPiece = size_t{1} << 30;
// The output is grown by steps of this many bytes while the input lasts.
constexpr size_t kOutputStep = size_t{1} << 18;

#ifdef QUARN_HAVE_ZLIB
class GzipDecompressor final : public Decompressor {
 public:
  GzipDecompressor() {
    // zlib reads the allocator and input fields during set-up; zeroed, they select its default
    // allocator and say that no input is there yet.
    std::memset(&z_, 0, sizeof z_);
    // 15 + 16: a gzip header and trailer (CRC-32 and size checked), nothing else.
    ready_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~GzipDecompressor() override {
    if (ready_) inflateEnd(&z_);
  }
  bool ready() const { return ready_; }

 protected:
  Step run(const uint8_t* in, size_t in_size, size_t& in_used, uint8_t* out, size_t out_size,
           size_t& out_made, std::string& error) override {
    // zlib's input pointer may be declared non-const, but inflate() does not write through it.
    z_.next_in = const_cast<Bytef*>(in);
    // The narrowing loses nothing, because take() passes at most kMaxPiece bytes in and
    // kOutputStep bytes of room.
    z_.avail_in = static_cast<uInt>(in_size);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_size);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in_used = in_size - z_.avail_in;
    out_made = out_size - z_.avail_out;
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR: return Step::Progress;  // no progress possible without more input
      case Z_STREAM_END: return Step::MemberEnd;
      case Z_NEED_DICT: error = "the data needs a preset dictionary"; return Step::Error;
      case Z_MEM_ERROR: error = "out of memory"; return Step::Error;
      default: error = z_.msg ? z_.msg : "the data is damaged"; return Step::Error;
    }
  }
  // inflateReset() keeps the window setting and the allocated state, so the next member is again
  // read as gzip.
  bool restart(std::string& error) override {
    if (inflateReset(&z_) == Z_OK) return true;
    error = "cannot start the next member";
    return false;
  }
  size_t magic_size() const override { return 2; }
  // With fewer than two bytes the part at hand is compared, so a lone 0x1f passes and take() then
  // waits for the second byte.
  bool starts_member(const uint8_t* data, size_t n) const override {
    static const uint8_t magic[] = {0x1f, 0x8b};
    return std::memcmp(data, magic, std::min<size_t>(n, 2)) == 0;
  }
  const char* name() const override { return "gzip"; }

 private:
  z_stream z_;
  bool ready_ = false;
};
#endif

#ifdef QUARN_HAVE_BZIP2
class Bzip2Decompressor final : public Decompressor {
 public:
  Bzip2Decompressor() { start(); }
  ~Bzip2Decompressor() override {
    if (ready_) BZ2_bzDecompressEnd(&b_);
  }
  bool ready() const { return ready_; }

 protected:
  Step run(const uint8_t* in, size_t in_size, size_t& in_used, uint8_t* out, size_t out_size,
           size_t& out_made, std::string& error) override {
    b_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    b_.avail_in = static_cast<unsigned int>(in_size);
    b_.next_out = reinterpret_cast<char*>(out);
    b_.avail_out = static_cast<unsigned int>(out_size);
    const int rc = BZ2_bzDecompress(&b_);
    in_used = in_size - b_.avail_in;
    out_made = out_size - b_.avail_out;
    switch (rc) {
      case BZ_OK: return Step::Progress;
      case BZ_STREAM_END: return Step::MemberEnd;
      case BZ_DATA_ERROR_MAGIC: error = "the data does not start a bzip2 stream"; return Step::Error;
      case BZ_MEM_ERROR: error = "out of memory"; return Step::Error;
      case BZ_DATA_ERROR: error = "the data is damaged (a block or stream check fails)"; return Step::Error;
      default: error = "the decompressor failed (code " + std::to_string(rc) + ")"; return Step::Error;
    }
  }
  // libbz2 has no reset call, so the old state is freed and a new one made. If start() fails,
  // ready_ is false and the destructor does not free the state again.
  bool restart(std::string& error) override {
    if (ready_) BZ2_bzDecompressEnd(&b_);
    if (start()) return true;
    error = "cannot start the next stream";
    return false;
  }
  // "BZh" and the block size, a digit from 1 to 9.
  size_t magic_size() const override { return 4; }
  bool starts_member(const uint8_t* data, size_t n) const override {
    static const uint8_t magic[] = {'B', 'Z', 'h'};
    if (std::memcmp(data, magic, std::min<size_t>(n, 3)) != 0) return false;
    // Three bytes "BZh" pass for now; once the fourth is there, '0' is refused and '9' accepted.
    return n < 4 || (data[3] >= '1' && data[3] <= '9');
  }
  const char* name() const override { return "bzip2"; }

 private:
  bool start() {
    std::memset(&b_, 0, sizeof b_);
    ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
    return ready_;
  }
  bz_stream b_;
  bool ready_ = false;
};
#endif

#ifdef QUARN_HAVE_XZ
class XzDecompressor final : public Decompressor {
 public:
  XzDecompressor() { ready_ = start(); }
  // lzma_end() accepts a stream that is merely initialised, so no test of ready_ is needed.
  ~XzDecompressor() override { lzma_end(&s_); }
  bool ready() const { return ready_; }

 protected:
  Step run(const uint8_t* in, size_t in_size, size_t& in_used, uint8_t* out, size_t out_size,
           size_t& out_made, std::string& error) override {
    s_.next_in = in;
    s_.avail_in = in_size;
    s_.next_out = out;
    s_.avail_out = out_size;
    // LZMA_RUN is used even for the last bytes; take() recognises a cut from finished_ and a call
    // that makes no progress.
    const lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    in_used = in_size - s_.avail_in;
    out_made = out_size - s_.avail_out;
    switch (rc) {
      case LZMA_OK:
      case LZMA_BUF_ERROR: return Step::Progress;
      case LZMA_STREAM_END: return Step::MemberEnd;
      case LZMA_FORMAT_ERROR: error = "the data does not start an xz stream"; return Step::Error;
      case LZMA_DATA_ERROR:
        error = "the data is damaged (corrupt data or a failed check)";
        return Step::Error;
      case LZMA_OPTIONS_ERROR:
        error = "the stream uses options this decoder does not support";
        return Step::Error;
      case LZMA_MEM_ERROR: error = "out of memory"; return Step::Error;
      default:
        error = "the decoder failed (code " + std::to_string(static_cast<int>(rc)) + ")";
        return Step::Error;
    }
  }
  bool restart(std::string& error) override {
    if (start()) return true;
    error = "cannot start the next stream";
    return false;
  }
  // Streams are read one at a time (not with LZMA_CONCATENATED), so that the
  // end of each is known here: the input may end after any whole stream, and
  // bytes after one that are neither padding nor another stream are told apart
  // from a stream cut short.
  size_t magic_size() const override { return 6; }
  bool starts_member(const uint8_t* data, size_t n) const override {
    static const uint8_t magic[] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
    return std::memcmp(data, magic, std::min<size_t>(n, 6)) == 0;
  }
  bool padding(uint8_t byte) const override { return byte == 0; }
  size_t padding_unit() const override { return 4; }
  const char* name() const override { return "xz"; }

 private:
  // Also called on a stream already in use: liblzma then reuses its allocations, so restart()
  // needs no lzma_end() first. UINT64_MAX means no memory limit.
  bool start() { return lzma_stream_decoder(&s_, UINT64_MAX, 0) == LZMA_OK; }
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ready_ = false;
};
#endif

// Gives nullptr when the library could not set up its state, so callers of make() see that just as
// they see a format the build lacks.
template <class D>
std::unique_ptr<Decompressor> made(std::unique_ptr<D> d) {
  if (!d->ready()) return nullptr;
  return d;
}

}  // namespace

std::unique_ptr<Decompressor> Decompressor::make(CompressionFormat format) {
  switch (format) {
    case CompressionFormat::Gzip:
#ifdef QUARN_HAVE_ZLIB
      return made(std::make_unique<GzipDecompressor>());
#else
      return nullptr;
#endif
    case CompressionFormat::Bzip2:
#ifdef QUARN_HAVE_BZIP2
      return made(std::make_unique<Bzip2Decompressor>());
#else
      return nullptr;
#endif
    case CompressionFormat::Xz:
#ifdef QUARN_HAVE_XZ
      return made(std::make_unique<XzDecompressor>());
#else
      return nullptr;
#endif
  }
  return nullptr;
}

// Growing moves the bytes, so pointers from data() or extend() are invalid afterwards. The old
// block is replaced after the copy, so a failed allocation leaves the buffer as it was.
void ByteBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  std::unique_ptr<uint8_t[]> more(new uint8_t[n]);
  if (size_ != 0) std::memcpy(more.get(), data_.get(), size_);
  data_ = std::move(more);
  capacity_ = n;
}

uint8_t* ByteBuffer::extend(size_t n) {
  // Growth by at least half keeps repeated copying cheap: a full buffer of 1,048,576 bytes asked
  // for 262,144 more grows to 1,572,864, not 1,310,720.
  if (capacity_ - size_ < n) reserve(std::max(size_ + n, capacity_ + capacity_ / 2));
  uint8_t* at = data_.get() + size_;
  size_ += n;
  return at;
}

void Decompressor::feed(const uint8_t* data, size_t n) {
  if (n == 0) return;
  // Used bytes are dropped before new ones are added, so the queue holds just what is unread.
  // consumed_ is not reset and still counts from the start of the data.
  if (in_pos_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
    in_pos_ = 0;
  }
  in_.insert(in_.end(), data, data + n);
}

// Makes the failure final: the queue is emptied and later calls to take() return Damaged at once,
// with problem_ unchanged.
TakeStatus Decompressor::damaged(std::string words) {
  problem_ = std::string(name()) + ": " + words + ", at byte " + std::to_string(consumed_) +
             " of the compressed data";
  state_ = TakeStatus::Damaged;
  in_.clear();
  in_pos_ = 0;
  return state_;
}

TakeStatus Decompressor::take(size_t max, ByteBuffer& out) {
  // These three states are final; Full and Hungry let decoding go on.
  if (state_ == TakeStatus::Damaged || state_ == TakeStatus::End || state_ == TakeStatus::Cut) return state_;
  size_t made = 0;
  std::string error;
  while (made < max) {
    const size_t avail = in_.size() - in_pos_;
    if (between_) {
      // After a whole member: the end of the input, or the start of another,
      // with the padding the format allows between them.
      size_t zeros = 0;
      while (zeros < avail && padding(in_[in_pos_ + zeros])) ++zeros;
      // The counts outlive this call, so padding split over two feeds adds up: for xz, 2 zeros and
      // then 2 more make 4 and pass, while 3 before another member are damage.
      in_pos_ += zeros;
      consumed_ += zeros;
      padded_ += zeros;
      // All fed so far is padding: more of it, or another member, may follow.
      if (zeros == avail && !finished_) return state_ = TakeStatus::Hungry;
      if (padded_ % padding_unit() != 0) {
        return damaged("the padding after member " + std::to_string(members_) + " is not a multiple of " +
                       std::to_string(padding_unit()) + " bytes");
      }
      if (zeros == avail) return state_ = TakeStatus::End;
      const size_t left = avail - zeros;
      const size_t shown = std::min(left, magic_size());
      if (!starts_member(in_.data() + in_pos_, shown)) {
        return damaged("bytes after the end of member " + std::to_string(members_) +
                       " do not start another member");
      }
      if (shown < magic_size()) {
        if (finished_) return state_ = TakeStatus::Cut;  // the input ends inside the next member's header
        // in_pos_ stays at the start of the partial header, so the next feed() completes it and
        // the test runs again.
        return state_ = TakeStatus::Hungry;
      }
      // The header bytes are checked but not used up, since the library has to read them itself.
      if (!restart(error)) return damaged(error);
      between_ = false;
      padded_ = 0;
      continue;
    }
    const size_t step = std::min({max - made, kOutputStep, kMaxPiece});
    const size_t old = out.size();
    uint8_t* room = out.extend(step);
    size_t in_used = 0, out_made = 0;
    const Step result =
        run(in_.data() + in_pos_, std::min(avail, kMaxPiece), in_used, room, step, out_made, error);
    // Takes back the room not written: with 1,000 bytes before, a step of 262,144 and 500 made,
    // the size becomes 1,500.
    out.truncate(old + out_made);
    in_pos_ += in_used;
    // Counted before the error test, so that damaged() names the place the library reached.
    consumed_ += in_used;
    produced_ += out_made;
    made += out_made;
    if (result == Step::Error) return damaged(error);
    if (result == Step::MemberEnd) {
      ++members_;
      between_ = true;
      continue;
    }
    // Room was offered, as made < max, so a standstill means more input is needed. Input that is
    // finished without a single byte also ends here, as Cut, because between_ starts out false.
    if (in_used == 0 && out_made == 0) {
      // Nothing more comes out of the bytes fed so far.
      if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
      }
      if (finished_) return state_ = TakeStatus::Cut;
      return state_ = TakeStatus::Hungry;
    }
  }
  // Full is returned even if the data ends exactly here; the next call finds that out and returns
  // End.
  return state_ = TakeStatus::Full;
}

}  // namespace quarn
