// Byte sources: readers over bytes held in memory, shared by the CID, DAG-CBOR
// and CAR readers. They move forward as they hand bytes out; the ones that
// whole values are read from can also go back (see rewind below).
//
// Every decoder reads through one of these and never asks for a byte beyond the
// value it is reading, so the caller always knows exactly where a value ended.
// A source offers:
//   bool     read_byte(uint8_t& out)             false once the input has ended
//   size_t   read_some(uint8_t* dst, size_t n)   up to n bytes; fewer only at the end
//   bool     read_exact(uint8_t* dst, size_t n)  false when the input ends first
//   uint64_t position() const                   bytes handed out since the start
//   bool     has(uint64_t n)                     whether n more bytes are there
//   void     skip_rest()                         hands out every byte left, for a
//                                                read that wants more than there is
// has() and skip_rest() let a reader fail at once on a length that claims more
// bytes than the input holds, where reading them would copy the rest first.
// Decoders ask for the position only when something fails, to say where; the
// sources that whole values are read from (MemorySource, BufferedSource) can
// also rewind(pos) to an earlier position, which failure reports use to read a
// value a second time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quarn {

// A cursor over a byte array.
class MemorySource {
 public:
  MemorySource(const uint8_t* data, size_t size) : begin_(data), pos_(data), end_(data + size) {}

  bool read_byte(uint8_t& out) {
    if (pos_ == end_) return false;
    out = *pos_++;
    return true;
  }
  size_t read_some(uint8_t* dst, size_t n) {
    size_t k = std::min(n, remaining());
    if (k != 0) std::memcpy(dst, pos_, k);
    pos_ += k;
    return k;
  }
  bool read_exact(uint8_t* dst, size_t n) { return read_some(dst, n) == n; }

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  bool has(uint64_t n) const { return n <= remaining(); }
  void skip_rest() { pos_ = end_; }
  uint64_t position() const { return static_cast<uint64_t>(pos_ - begin_); }
  void rewind(uint64_t pos) { pos_ = begin_ + pos; }

 private:
  const uint8_t* begin_;
  const uint8_t* pos_;
  const uint8_t* end_;
};

// A fixed 8192-byte buffer refilled from a byte view that is never copied whole.
// position() is the number of bytes handed out so far; rewind() moves back to an
// earlier position and drops what is buffered.
class BufferedSource {
 public:
  static constexpr size_t kCapacity = 8192;

  BufferedSource(const uint8_t* data, size_t size) : data_(data), size_(size), buf_(new uint8_t[kCapacity]) {}

  bool read_byte(uint8_t& out) {
    if (head_ == fill_ && !refill()) return false;
    out = buf_[head_++];
    return true;
  }
  size_t read_some(uint8_t* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (head_ == fill_) {
        // A read at least as large as the buffer skips it, as a buffered file would.
        if (n - done >= kCapacity) {
          size_t k = std::min(n - done, size_ - cursor_);
          if (k != 0) std::memcpy(dst + done, data_ + cursor_, k);
          cursor_ += k;
          return done + k;
        }
        if (!refill()) break;
      }
      size_t k = std::min(n - done, fill_ - head_);
      std::memcpy(dst + done, buf_.get() + head_, k);
      head_ += k;
      done += k;
    }
    return done;
  }
  bool read_exact(uint8_t* dst, size_t n) { return read_some(dst, n) == n; }

  uint64_t remaining() const { return (size_ - cursor_) + (fill_ - head_); }
  bool has(uint64_t n) const { return n <= remaining(); }
  void skip_rest() {
    cursor_ = size_;
    head_ = fill_ = 0;
  }

  uint64_t position() const { return cursor_ - (fill_ - head_); }
  void rewind(uint64_t pos) {
    cursor_ = static_cast<size_t>(pos);
    head_ = fill_ = 0;
  }
  // Reads another byte view from its start, through the same buffer: a reader
  // of many small inputs (blocks) allocates its buffer once.
  void reset(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    rewind(0);
  }

 private:
  bool refill() {
    size_t k = std::min(kCapacity, size_ - cursor_);
    if (k == 0) return false;
    std::memcpy(buf_.get(), data_ + cursor_, k);
    cursor_ += k;
    head_ = 0;
    fill_ = k;
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t cursor_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
  size_t head_ = 0;
  size_t fill_ = 0;
};

// At most `limit` further bytes of another source; its end counts as the end of input.
template <class Source>
class LimitedSource {
 public:
  LimitedSource(Source& inner, uint64_t limit) : inner_(inner), left_(limit) {}

  bool read_byte(uint8_t& out) {
    if (left_ == 0 || !inner_.read_byte(out)) return false;
    --left_;
    return true;
  }
  size_t read_some(uint8_t* dst, size_t n) {
    size_t k = inner_.read_some(dst, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    left_ -= k;
    return k;
  }
  bool read_exact(uint8_t* dst, size_t n) { return read_some(dst, n) == n; }

  bool has(uint64_t n) { return n <= left_ && inner_.has(n); }
  // Up to the limit or the inner source's end, whichever comes first.
  void skip_rest() {
    uint8_t byte;
    while (left_ > 0 && inner_.read_byte(byte)) --left_;
  }

  // The inner source's position: the limit changes where input ends, not where it is.
  uint64_t position() const { return inner_.position(); }
  // Bytes the limit still allows; more than zero after a failed read means that
  // the inner source ended first.
  uint64_t left() const { return left_; }

 private:
  Source& inner_;
  uint64_t left_;
};

// A BufferedSource that remembers whether a read found the end of its bytes, so
// that a reader that failed can tell a value cut short (more bytes may finish
// it) from a damaged one (no bytes can). `shortfall` is what has() last found
// missing: how many more bytes a length needs, when one claimed more than there is.
class WatchedSource {
 public:
  WatchedSource(const uint8_t* data, size_t size) : src_(data, size) {}

  bool read_byte(uint8_t& out) { return src_.read_byte(out) || ran_out(); }
  size_t read_some(uint8_t* dst, size_t n) {
    const size_t k = src_.read_some(dst, n);
    if (k < n) ran_out();
    return k;
  }
  bool read_exact(uint8_t* dst, size_t n) { return read_some(dst, n) == n; }
  bool has(uint64_t n) {
    if (src_.has(n)) return true;
    shortfall_ = n - src_.remaining();
    return false;
  }
  void skip_rest() {
    src_.skip_rest();
    ran_out();
  }
  uint64_t remaining() const { return src_.remaining(); }
  uint64_t position() const { return src_.position(); }
  void rewind(uint64_t pos) { src_.rewind(pos); }

  bool ended() const { return ended_; }
  uint64_t shortfall() const { return shortfall_; }
  void clear_watch() {
    ended_ = false;
    shortfall_ = 0;
  }

 private:
  bool ran_out() {
    ended_ = true;
    return false;
  }
  BufferedSource src_;
  bool ended_ = false;
  uint64_t shortfall_ = 0;
};

}  // namespace quarn
