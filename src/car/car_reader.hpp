// The CAR version 1 reader: frames an archive held in memory into sections,
// decodes and checks the header record, and hands out blocks one by one as a CID
// and the block's bytes.
//
// An archive is length-prefixed sections up to the end of the input: first the
// header (a DAG-CBOR map {roots, version}), then blocks (a binary CID followed by
// the data). There is no count and no trailer; the input's end is the only end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cid/cid.hpp"
#include "ipld/reader.hpp"

namespace quarn {

// A section's content may be 4 MiB at most; the limit is checked before anything
// is allocated, so a bad length cannot cause a huge allocation.
constexpr uint64_t kMaxCarSectionLength = 4194304;

// What was being decoded, as named in header failure texts.
inline constexpr char kCarHeaderLabel[] = "CAR header";
inline constexpr char kRootListLabel[] = "root list";
inline constexpr char kVersionLabel[] = "unsigned integer";
inline constexpr char kUnknownFieldLabel[] = "empty array";

enum class CarReadErrorKind : uint8_t { None = 0, MalformedFile, UnsupportedFile, SectionTooLarge };

// Where a failure was found, `offset`, counted in bytes from the archive's start:
//   a section length that is malformed or too large   the length's first byte
//   the input ending inside a length, or a section     where the input ended
//   a header that does not decode                      as DagCborError says, for
//                                                      the byte in the header section
//   a header map of more than two entries, or one
//   missing a key                                      the map's initial byte
//   an empty roots list                                the list's initial byte
//   a version other than 1                             the version's initial byte
//   a block's CID that cannot be read                  as read_cid says
struct CarReadError {
  CarReadErrorKind kind = CarReadErrorKind::None;
  std::string detail;   // MalformedFile, UnsupportedFile: what is wrong
  uint64_t length = 0;  // SectionTooLarge: the declared section length
  uint64_t offset = 0;  // where the failure was found, see above

  bool ok() const { return kind == CarReadErrorKind::None; }
  std::string message() const;
};

struct CarHeaderRecord {
  std::vector<Cid> roots;  // in file order, duplicates kept
  uint64_t version = 0;
  // Where the roots list and the version begin in the header section's content,
  // for the reports of a header that decodes but is not acceptable.
  uint64_t roots_at = 0;
  uint64_t version_at = 0;
};

enum class CarHeaderErrorKind : uint8_t {
  None = 0,
  Decoding,              // a DAG-CBOR failure, including a root's CID
  HeaderTooManyEntries,  // the header map declares more than two entries
  MissingHeaderKey,      // no "roots" or no "version"
};

struct CarHeaderError {
  CarHeaderErrorKind kind = CarHeaderErrorKind::None;
  DagCborError decoding;              // Decoding
  const char* missing_key = nullptr;  // MissingHeaderKey
  uint64_t offset = 0;                // where in the content, as for CarReadError

  bool ok() const { return kind == CarHeaderErrorKind::None; }
  std::string message() const;
};

struct CarBlock {
  Cid cid;
  std::vector<uint8_t> data;  // reused from block to block by the caller
};

// Reads the caller's bytes in place; they must outlive the reader.
struct CarFileReader {
  const uint8_t* input = nullptr;
  size_t size = 0;
  size_t position = 0;           // next unread input byte
  std::vector<uint8_t> section;  // reused for every section; grows, never shrinks
  CarHeaderRecord header;        // valid once open_car succeeded
  bool finished = false;         // the block sequence has ended or failed
};

// Cut: the input ends inside the section's content; `length` is the length the
// section declares and `error` is the early eof of a failed read (the readers
// that take bytes a piece at a time read on; the others treat it as Failed).
enum class CarSection : uint8_t { Read, NoSection, Failed, Cut };

// The next section's content, which lives in reader.section until the next read.
// NoSection when the input ends before a complete length varint (also at once).
CarSection read_car_section(CarFileReader& reader, const uint8_t*& content, size_t& length,
                            CarReadError& error);

// The header record from a header section's content.
CarHeaderError decode_car_header(const uint8_t* content, size_t length, CarHeaderRecord& out);

// Reads and checks the header; on success the reader stands on the first block
// section. A reader that failed to open is finished.
CarReadError open_car(const uint8_t* data, size_t size, CarFileReader& reader);

enum class CarStep : uint8_t { Block, End, Failed };

// The next block. After End or the first failure (reported once, through
// `error` when given) every further call gives End.
CarStep next_car_block(CarFileReader& reader, CarBlock& block, CarReadError* error = nullptr);

}  // namespace quarn
