#include "ipld/dag_pb.hpp"

#include <cstring>

#include "bytes/byte_source.hpp"
#include "ipld/utf8.hpp"

namespace quarn {

const char* dag_pb_error_text(DagPbErrorKind kind) {
  switch (kind) {
    case DagPbErrorKind::None: return "";
    case DagPbErrorKind::UnexpectedEnd: return "DAG-PB: unexpected end of input";
    case DagPbErrorKind::LinkTruncated: return "DAG-PB: link ends inside a field";
    case DagPbErrorKind::BadVarint: return "DAG-PB: varint not minimal or too long";
    case DagPbErrorKind::UnknownField: return "DAG-PB: unknown field";
    case DagPbErrorKind::WrongWireType: return "DAG-PB: wrong wire type";
    case DagPbErrorKind::FieldsOutOfOrder: return "DAG-PB: fields out of order";
    case DagPbErrorKind::DuplicateData: return "DAG-PB: duplicate Data";
    case DagPbErrorKind::DuplicateLinkField: return "DAG-PB: duplicate field in link";
    case DagPbErrorKind::LinkWithoutHash: return "DAG-PB: link has no Hash";
    case DagPbErrorKind::BadLinkHash: return "DAG-PB: bad CID in link Hash";
    case DagPbErrorKind::HashTrailingBytes: return "DAG-PB: bytes after the CID in link Hash";
    case DagPbErrorKind::InvalidUtf8Name: return "DAG-PB: Name is not valid UTF-8";
  }
  return "";
}

std::string DagPbError::message() const {
  std::string text = dag_pb_error_text(kind);
  if (kind == DagPbErrorKind::BadLinkHash) text += std::string(": ") + quarn::message(cid_error);
  return text;
}

namespace {

// The keys, held once at the start of the text arena and shared by every key
// node; each map lists its keys in byte order, "Data" < "Links" and
// "Hash" < "Name" < "Tsize", which is also the order they are pushed in.
constexpr char kKeys[] = "DataLinksHashNameTsize";
constexpr uint64_t kData = 0, kLinks = 4, kHash = 9, kName = 13, kTsize = 17;

// Protobuf wire types.
constexpr uint64_t kVarintWire = 0, kLengthWire = 2;

// The fields of a node, of a link.
constexpr uint64_t kDataField = 1, kLinksField = 2;
constexpr uint64_t kHashField = 1, kNameField = 2, kTsizeField = 3;

DagPbError failure(DagPbErrorKind kind, uint64_t offset) {
  DagPbError e;
  e.kind = kind;
  e.offset = offset;
  return e;
}

class NodeReader {
 public:
  NodeReader(const uint8_t* data, size_t size, IpldValue& out) : d_(data), size_(size), out_(out) {}

  bool read() {
    out_.clear();
    out_.text.resize(sizeof kKeys - 1);
    std::memcpy(out_.text.data(), kKeys, sizeof kKeys - 1);
    out_.map_keys.insert(out_.map_keys.end(), {2, 1, 3});
    out_.nodes.push_back(IpldNode(IpldKind::Map, 0, 0));
    key(kData, 4);
    out_.nodes.push_back(IpldNode(IpldKind::Null, 0, 0));  // replaced by a Data field
    key(kLinks, 5);
    out_.nodes.push_back(IpldNode(IpldKind::List, 0, 0));

    bool seen_data = false;
    uint64_t links = 0;
    size_t pos = 0;
    while (pos < size_) {
      const size_t tag_at = pos;
      uint64_t tag = 0;
      if (!varint(pos, size_, DagPbErrorKind::UnexpectedEnd, tag)) return false;
      const uint64_t field = tag >> 3, wire = tag & 7;
      if (field != kDataField && field != kLinksField) return fail(DagPbErrorKind::UnknownField, tag_at);
      if (wire != kLengthWire) return fail(DagPbErrorKind::WrongWireType, tag_at);
      if (seen_data) {
        return fail(field == kDataField ? DagPbErrorKind::DuplicateData : DagPbErrorKind::FieldsOutOfOrder,
                    tag_at);
      }
      uint64_t length = 0;
      if (!content_length(pos, size_, DagPbErrorKind::UnexpectedEnd, length)) return false;
      if (field == kDataField) {
        seen_data = true;
        out_.nodes[2] = IpldNode(IpldKind::Bytes, append_text(pos, length), length);
      } else {
        if (!read_link(tag_at, pos, pos + length)) return false;
        ++links;
      }
      pos += length;
    }
    out_.nodes[4] = IpldNode(IpldKind::List, links, out_.nodes.size());
    out_.nodes[0].set_end(out_.nodes.size());
    return true;
  }

  const DagPbError& error() const { return err_; }

 private:
  bool fail(DagPbErrorKind kind, uint64_t offset) {
    err_ = failure(kind, offset);
    return false;
  }

  void key(uint64_t offset, uint64_t length) {
    out_.nodes.push_back(IpldNode(IpldKind::String, offset, length));
  }

  // Appends d_[pos, pos + length) to the text arena; returns where it starts there.
  uint64_t append_text(size_t pos, uint64_t length) {
    const size_t at = out_.text.size();
    out_.text.resize(at + static_cast<size_t>(length));
    if (length != 0) std::memcpy(out_.text.data() + at, d_ + pos, static_cast<size_t>(length));
    return at;
  }

  // A varint at d_[pos, end): at most ten bytes, the tenth no more than 1 (so
  // the value fits in 64 bits), and no final byte 0 after the first (a shorter
  // form would do). `ended` is the failure when the bytes end first.
  bool varint(size_t& pos, size_t end, DagPbErrorKind ended, uint64_t& out) {
    const size_t start = pos;
    uint64_t value = 0;
    for (unsigned i = 0;; ++i) {
      if (pos == end) return fail(ended, end);
      const uint8_t b = d_[pos++];
      if (i == 9 && b > 1) return fail(DagPbErrorKind::BadVarint, start);
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        if (i > 0 && b == 0) return fail(DagPbErrorKind::BadVarint, start);
        out = value;
        return true;
      }
    }
  }

  // The length of a length-delimited field, checked against the bytes left.
  bool content_length(size_t& pos, size_t end, DagPbErrorKind ended, uint64_t& length) {
    if (!varint(pos, end, ended, length)) return false;
    if (length > end - pos) return fail(ended, end);
    return true;
  }

  // One PBLink in d_[begin, end), whose Links field's tag is at `tag_at`: its
  // map and the six nodes of its keys and values.
  bool read_link(size_t tag_at, size_t begin, size_t end) {
    const DagPbErrorKind ended = DagPbErrorKind::LinkTruncated;
    uint64_t last = 0;  // the field read last, 0 before the first
    bool has_hash = false, has_name = false, has_tsize = false;
    uint64_t name_at = 0, name_length = 0, tsize = 0;
    Cid cid;
    size_t pos = begin;
    while (pos < end) {
      const size_t field_at = pos;
      uint64_t tag = 0;
      if (!varint(pos, end, ended, tag)) return false;
      const uint64_t field = tag >> 3, wire = tag & 7;
      if (field < kHashField || field > kTsizeField) return fail(DagPbErrorKind::UnknownField, field_at);
      if (wire != (field == kTsizeField ? kVarintWire : kLengthWire)) {
        return fail(DagPbErrorKind::WrongWireType, field_at);
      }
      if (field == last) return fail(DagPbErrorKind::DuplicateLinkField, field_at);
      if (field < last) return fail(DagPbErrorKind::FieldsOutOfOrder, field_at);
      last = field;
      if (field == kTsizeField) {
        if (!varint(pos, end, ended, tsize)) return false;
        has_tsize = true;
        continue;
      }
      uint64_t length = 0;
      if (!content_length(pos, end, ended, length)) return false;
      if (field == kNameField) {
        const Utf8Check check = check_utf8(d_ + pos, static_cast<size_t>(length));
        if (!check.ok) return fail(DagPbErrorKind::InvalidUtf8Name, pos + check.valid_up_to);
        has_name = true;
        name_length = length;
        name_at = append_text(pos, length);
      } else {
        if (!read_hash(pos, static_cast<size_t>(length), cid)) return false;
        has_hash = true;
      }
      pos += static_cast<size_t>(length);
    }
    if (!has_hash) return fail(DagPbErrorKind::LinkWithoutHash, tag_at);

    const size_t map = out_.nodes.size();
    out_.map_keys.insert(out_.map_keys.end(), {3, map + 1, map + 3, map + 5});
    out_.nodes.push_back(IpldNode(IpldKind::Map, out_.map_keys.size() - 4, map + 7));
    key(kHash, 4);
    out_.cids.push_back(cid);
    out_.nodes.push_back(IpldNode(IpldKind::Link, out_.cids.size() - 1, 0));
    key(kName, 4);
    out_.nodes.push_back(has_name ? IpldNode(IpldKind::String, name_at, name_length)
                                  : IpldNode(IpldKind::Null, 0, 0));
    key(kTsize, 5);
    out_.nodes.push_back(has_tsize ? IpldNode(IpldKind::Integer, tsize, 0) : IpldNode(IpldKind::Null, 0, 0));
    return true;
  }

  // A Hash's content d_[pos, pos + length): exactly one binary CID.
  bool read_hash(size_t pos, size_t length, Cid& cid) {
    MemorySource src(d_ + pos, length);
    uint64_t failed_at = 0;
    const CidError e = read_cid(src, cid, failed_at);
    if (e != CidError::None) {
      err_ = failure(DagPbErrorKind::BadLinkHash, pos + failed_at);
      err_.cid_error = e;
      return false;
    }
    if (src.remaining() != 0) return fail(DagPbErrorKind::HashTrailingBytes, pos + src.position());
    return true;
  }

  const uint8_t* d_;
  size_t size_;
  IpldValue& out_;
  DagPbError err_;
};

}  // namespace

DagPbError read_dag_pb(const uint8_t* data, size_t size, IpldValue& out) {
  NodeReader reader(data, size, out);
  reader.read();
  return reader.error();
}

}  // namespace quarn
