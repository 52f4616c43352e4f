// Decompression of gzip, bzip2 and xz data for the readers, through zlib,
// libbz2 and liblzma, each present when the build found it (QUARN_HAVE_ZLIB,
// QUARN_HAVE_BZIP2, QUARN_HAVE_XZ). Compressed bytes are fed in as they are
// read; take() hands out at most the bytes asked for, so what is held stays
// bounded by one piece of input and one piece of output. Every member of a
// concatenated file is read (gzip members, bzip2 streams, xz streams), and the
// end of the input is judged: inside a member it is a cut, and bytes after a
// whole member that do not start another (beyond the padding xz allows) are
// damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn {

enum class CompressionFormat : uint8_t { Gzip, Bzip2, Xz };

// Decompressed bytes of a count not known beforehand: the room is grown
// without being zeroed first, since the decompressor writes every byte of it.
class ByteBuffer {
 public:
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void reserve(size_t n);
  // Room for `n` more bytes after the first size(), which then counts them.
  uint8_t* extend(size_t n);
  void truncate(size_t n) { size_ = n < size_ ? n : size_; }
  void clear() { size_ = 0; }
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// How one take() ended.
enum class TakeStatus : uint8_t {
  Full,     // the bytes asked for were handed out; more may follow
  Hungry,   // every byte fed is used: feed more, or finish()
  End,      // finished, and the input ended after a whole member
  Cut,      // finished, and the input ended inside a member
  Damaged,  // the data cannot be decompressed: problem() says why
};

class Decompressor {
 public:
  // A decompressor for `format`, or nullptr when the build has none for it.
  static std::unique_ptr<Decompressor> make(CompressionFormat format);
  virtual ~Decompressor() = default;
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // More compressed bytes, after those fed before.
  void feed(const uint8_t* data, size_t n);
  // No more compressed bytes will come.
  void finish() { finished_ = true; }
  // Appends up to `max` decompressed bytes to `out`.
  TakeStatus take(size_t max, ByteBuffer& out);
  // Where the routine that serves R gathers the bytes of one request across
  // the pieces of input it takes, so that they are copied out once.
  ByteBuffer& gathered() { return gathered_; }

  uint64_t consumed() const { return consumed_; }  // compressed bytes used
  uint64_t produced() const { return produced_; }  // decompressed bytes handed out
  uint64_t members() const { return members_; }    // whole members read
  // The library's words and the place, once take() has said Damaged.
  const std::string& problem() const { return problem_; }

 protected:
  Decompressor() = default;

  enum class Step : uint8_t { Progress, MemberEnd, Error };
  // Decompresses from `in` into `out`, telling how much of each it used; an
  // Error leaves its words in `error`.
  virtual Step run(const uint8_t* in, size_t in_size, size_t& in_used, uint8_t* out, size_t out_size,
                   size_t& out_made, std::string& error) = 0;
  // Starts the next member (after MemberEnd); false with words in `error` when
  // the library cannot.
  virtual bool restart(std::string& error) = 0;
  // How many bytes start every member, and whether `n` of them (fewer at the
  // end of what was fed) are such a start so far as they go.
  virtual size_t magic_size() const = 0;
  virtual bool starts_member(const uint8_t* data, size_t n) const = 0;
  // Bytes allowed between members, in runs of a multiple of padding_unit().
  virtual bool padding(uint8_t) const { return false; }
  virtual size_t padding_unit() const { return 1; }
  virtual const char* name() const = 0;

 private:
  TakeStatus damaged(std::string words);

  std::vector<uint8_t> in_;
  size_t in_pos_ = 0;
  bool finished_ = false;
  bool between_ = false;  // after a whole member, before a byte of the next
  uint64_t padded_ = 0;   // padding bytes since the last member's end
  TakeStatus state_ = TakeStatus::Hungry;
  uint64_t consumed_ = 0, produced_ = 0, members_ = 0;
  std::string problem_;
  ByteBuffer gathered_;
};

}  // namespace quarn
