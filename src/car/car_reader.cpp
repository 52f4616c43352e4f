/*
 * Reads a CAR file held in memory as a run of sections, each a varint length followed by that many
 * bytes. open_car must come first: it resets the reader, takes the first section as the header and
 * checks it. After that each next_car_block call splits one section into a CID and its data. Both
 * go through read_car_section, which moves reader.position on and reuses reader.section as its
 * buffer. The finished flag makes a refused header or a failed block final.
 */
#include "car/car_reader.hpp"

#include <algorithm>

#include "bytes/byte_source.hpp"

namespace quarn {

namespace {

CarReadError malformed(std::string detail, uint64_t offset) {
  CarReadError e;
  e.kind = CarReadErrorKind::MalformedFile;
  e.detail = std::move(detail);
  e.offset = offset;
  return e;
}

CarReadError unsupported(std::string detail, uint64_t offset) {
  CarReadError e;
  e.kind = CarReadErrorKind::UnsupportedFile;
  e.detail = std::move(detail);
  e.offset = offset;
  return e;
}

// The header is read from a MemorySource over the section's content, so the
// offsets of its DAG-CBOR failures are already counted from the content's start.
CarHeaderError decoding_failure(DagCborError e) {
  CarHeaderError out;
  out.kind = CarHeaderErrorKind::Decoding;
  out.decoding = e;
  out.offset = e.offset;
  return out;
}

// The initial byte of a header item: ended or never-allowed bytes fail as in any
// DAG-CBOR value, a byte of another major type fails naming what was expected.
bool header_initial_byte(MemorySource& src, MajorType major, const char* label, uint8_t& initial,
                         CarHeaderError& err) {
  DagCborError e = read_initial_byte(src, major, label, initial);
  if (e.ok()) return true;
  err = decoding_failure(e);
  return false;
}

// In CBOR the same argument field carries a length, an item count, a tag or a number, so all the
// readers below get theirs through this.
bool header_argument(MemorySource& src, uint8_t initial, uint64_t& out, CarHeaderError& err) {
  DagCborError e = read_argument(src, initial, out);
  if (e.ok()) return true;
  err = decoding_failure(e);
  return false;
}

bool read_header_key(MemorySource& src, std::string& key, CarHeaderError& err) {
  uint8_t initial;
  uint64_t length;
  if (!header_initial_byte(src, MajorType::Text, kTextKeyLabel, initial, err)) return false;
  if (!header_argument(src, initial, length, err)) return false;
  // The caller reuses one string for all the header's keys, so the last key is cleared first.
  key.clear();
  DagCborError e = read_string_content(src, length, key);
  if (e.ok()) {
    e = check_text_content(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // The check counts from the start of the text, while the source already stands behind it. For
    // five bytes of text ending at position 8, a failure at 2 becomes 2 + 3 = 5 in the content.
    e.offset += src.position() - key.size();  // where the key's text began
  }
  if (e.ok()) return true;
  err = decoding_failure(e);
  return false;
}

bool read_root(MemorySource& src, Cid& root, CarHeaderError& err) {
  uint8_t initial;
  uint64_t tag;
  if (!header_initial_byte(src, MajorType::Tag, kCidLabel, initial, err)) return false;
  if (!header_argument(src, initial, tag, err)) return false;
  if (tag != kLinkTag) {
    // The source is past the tag's head by now, so its size is taken off to point at the first
    // byte. Tag 100 has a two-byte head: read up to position 12, it is reported at 10.
    err = decoding_failure(unsupported_tag(tag, src.position() - head_size(tag)));
    return false;
  }
  DagCborError e = read_link(src, root);
  if (e.ok()) return true;
  err = decoding_failure(e);
  return false;
}

bool read_roots(MemorySource& src, std::vector<Cid>& roots, CarHeaderError& err) {
  uint8_t initial;
  uint64_t count;
  if (!header_initial_byte(src, MajorType::Array, kRootListLabel, initial, err)) return false;
  if (!header_argument(src, initial, count, err)) return false;
  roots.clear();
  // The count is only a claim until the roots are read, so the reservation is capped; beyond the
  // cap the vector grows with roots that are really there.
  roots.reserve(static_cast<size_t>(std::min<uint64_t>(count, kListReserveLimit)));
  for (uint64_t i = 0; i < count; ++i) {
    // Added before it is read, so after a failure the last element is not a usable CID.
    roots.emplace_back();
    if (!read_root(src, roots.back(), err)) return false;
  }
  return true;
}

bool read_version(MemorySource& src, uint64_t& version, CarHeaderError& err) {
  uint8_t initial;
  if (!header_initial_byte(src, MajorType::Unsigned, kVersionLabel, initial, err)) return false;
  // Any unsigned number passes here; open_car decides which version it accepts.
  return header_argument(src, initial, version, err);
}

// The value of a key the header does not know: only an empty array is allowed.
bool skip_unknown_value(MemorySource& src, CarHeaderError& err) {
  uint8_t b;
  if (!src.read_byte(b)) {
    err = decoding_failure(dag_cbor_error(DagCborErrorKind::InputExhausted, src.position()));
    return false;
  }
  // 0x80 is the whole encoding of an empty array, so the source now stands at the next key. For
  // any other byte the position steps back by one to name that byte.
  if (b == 0x80) return true;
  err = decoding_failure(bad_initial_byte(b, kUnknownFieldLabel, src.position() - 1));
  return false;
}

// Found at the header map's initial byte, the first of the content.
CarHeaderError missing_key(const char* key) {
  CarHeaderError e;
  e.kind = CarHeaderErrorKind::MissingHeaderKey;
  e.missing_key = key;
  return e;
}

}  // namespace

std::string CarReadError::message() const {
  switch (kind) {
    case CarReadErrorKind::None: return "";
    case CarReadErrorKind::MalformedFile: return "Failed to parse CAR file: " + detail;
    case CarReadErrorKind::UnsupportedFile: return "Invalid CAR file: " + detail;
    case CarReadErrorKind::SectionTooLarge: return "ld read too large " + std::to_string(length);
  }
  return "";
}

std::string CarHeaderError::message() const {
  switch (kind) {
    case CarHeaderErrorKind::None: return "";
    case CarHeaderErrorKind::Decoding: return decoding.message();
    case CarHeaderErrorKind::HeaderTooManyEntries:
      return std::string("Length out of range when decoding ") + kCarHeaderLabel + ".";
    case CarHeaderErrorKind::MissingHeaderKey:
      return std::string("Missing key `") + missing_key + "` for decoding `" + kCarHeaderLabel + "`.";
  }
  return "";
}

CarSection read_car_section(CarFileReader& reader, const uint8_t*& content, size_t& length,
                            CarReadError& error) {
  const size_t start = reader.position;
  MemorySource src(reader.input + start, reader.size - start);
  uint64_t declared = 0;
  switch (read_uvarint(src, declared)) {
    case VarintError::None: break;
    // Given both when no byte is left and when the input ends inside the length itself.
    // reader.position does not move.
    case VarintError::Ended: return CarSection::NoSection;
    case VarintError::NotMinimal:
      error = malformed("decode error: encoding is not minimal", start);
      return CarSection::Failed;
    case VarintError::Overflow:
      error = malformed("decode error: input bytes exceed maximum", start);
      return CarSection::Failed;
  }
  // Tested on the 64-bit value, before the cast to size_t. The offset given is that of the length,
  // not of the content.
  if (declared > kMaxCarSectionLength) {
    error.kind = CarReadErrorKind::SectionTooLarge;
    error.length = declared;
    error.offset = start;
    return CarSection::Failed;
  }
  length = static_cast<size_t>(declared);
  // Checked before the buffer grows, so a lying length costs no allocation.
  if (src.remaining() < length) {
    reader.position = reader.size;
    error = malformed("early eof", reader.size);
    return CarSection::Cut;
  }
  // The buffer only grows, so it may be longer than this section and `length` alone says how much
  // is valid. `content` points into it, and the next section read overwrites or moves it.
  if (reader.section.size() < length) reader.section.resize(length);
  src.read_exact(reader.section.data(), length);
  // The source ends where the input ends, so what remains gives the position. With 100 bytes, a
  // start at 40 and a one-byte length of 9, 50 bytes remain and the next section starts at 50.
  reader.position = reader.size - src.remaining();
  content = reader.section.data();
  return CarSection::Read;
}

CarHeaderError decode_car_header(const uint8_t* content, size_t length, CarHeaderRecord& out) {
  MemorySource src(content, length);
  CarHeaderError err;
  uint8_t initial;
  uint64_t entries;
  if (!header_initial_byte(src, MajorType::Map, kCarHeaderLabel, initial, err)) return err;
  if (!header_argument(src, initial, entries, err)) return err;
  // At most two entries, with both known keys required below, means that a header holding an
  // unknown or repeated key cannot pass. Reading such an entry only settles which error is
  // reported. The two keys may come in either order.
  if (entries > 2) {
    err.kind = CarHeaderErrorKind::HeaderTooManyEntries;
    return err;
  }
  bool have_roots = false, have_version = false;
  std::string key;
  for (uint64_t i = 0; i < entries; ++i) {
    if (!read_header_key(src, key, err)) return err;
    if (key == "roots") {
      // Counted from the start of the content, as version_at is; open_car adds the content's place
      // in the file.
      out.roots_at = src.position();
      if (!read_roots(src, out.roots, err)) return err;
      have_roots = true;
    } else if (key == "version") {
      out.version_at = src.position();
      if (!read_version(src, out.version, err)) return err;
      have_version = true;
    } else if (!skip_unknown_value(src, err)) {
      return err;
    }
  }
  if (!have_roots) return missing_key("roots");
  if (!have_version) return missing_key("version");
  return err;
}

CarReadError open_car(const uint8_t* data, size_t size, CarFileReader& reader) {
  reader = CarFileReader();
  // The input is not copied, so the caller's bytes must stay valid until the last block has been
  // read.
  reader.input = data;
  reader.size = size;
  reader.finished = true;  // until the header has passed
  const uint8_t* content = nullptr;
  size_t length = 0;
  CarReadError error;
  switch (read_car_section(reader, content, length, error)) {
    case CarSection::Read: break;
    case CarSection::NoSection: return malformed("failed to parse uvarint for header", size);
    case CarSection::Failed:
    case CarSection::Cut: return error;
  }
  // Turns offsets in the header into offsets in the file. With a one-byte length and 58 bytes of
  // content the position is 59, so the content starts at 1 and a failure at 3 is reported at 4.
  const uint64_t content_at = reader.position - length;
  // A reference, so it shows what decode_car_header fills in on the next line.
  const CarHeaderRecord& header = reader.header;
  CarHeaderError header_error = decode_car_header(content, length, reader.header);
  if (!header_error.ok()) return malformed(header_error.message(), content_at + header_error.offset);
  // Comes before the version check, so a header without roots is reported as empty whatever its
  // version.
  if (header.roots.empty()) return malformed("empty CAR file", content_at + header.roots_at);
  if (header.version != 1) {
    return unsupported("Only CAR file version 1 is supported", content_at + header.version_at);
  }
  // Reached only by an accepted header; after any earlier return next_car_block gives End at once.
  reader.finished = false;
  return error;
}

CarStep next_car_block(CarFileReader& reader, CarBlock& block, CarReadError* error) {
  if (reader.finished) return CarStep::End;
  const uint8_t* content = nullptr;
  size_t length = 0;
  CarReadError failure;
  switch (read_car_section(reader, content, length, failure)) {
    case CarSection::Read: break;
    // Running out of sections is the normal end and leaves `error` untouched.
    case CarSection::NoSection: reader.finished = true; return CarStep::End;
    case CarSection::Failed:
    case CarSection::Cut:
      reader.finished = true;
      // `error` may be null; the caller then learns of the failure from the step alone.
      if (error) *error = std::move(failure);
      return CarStep::Failed;
  }
  MemorySource src(content, length);
  uint64_t failed_at = 0;
  // The source covers this section only, so a damaged CID cannot read on into the next one.
  const CidError cid_error = read_cid(src, block.cid, failed_at);
  if (cid_error != CidError::None) {
    reader.finished = true;
    // The position is already behind the section, so its length is taken off to reach the start of
    // the content, where failed_at counts from.
    if (error) *error = malformed(message(cid_error), reader.position - length + failed_at);
    return CarStep::Failed;
  }
  // read_cid stops at the CID's last byte, so what is left is the block's data.
  const uint8_t* data = content + (length - src.remaining());
  // Copied because the next call reuses the section buffer, so a block stays valid after it. In a
  // 40-byte section with a 36-byte CID the data is the last 4 bytes; a CID that fills the section
  // leaves the data empty.
  block.data.assign(data, data + src.remaining());
  return CarStep::Block;
}

}  // namespace quarn
