// firehose_table and firehose_ends: messages of an AT Protocol event stream
// (com.atproto.sync.subscribeRepos). A message is two DAG-CBOR values back to
// back, a header {op, t} and a body; a #commit body carries its changed blocks
// as the bytes of a CAR version 1 archive, and its operations.
#include <string>
#include <string_view>
#include <vector>

#include "bytes/byte_source.hpp"
#include "car/car_reader.hpp"
#include "cid/cid.hpp"
#include "host/interrupt.hpp"
#include "host/values.hpp"
#include "ipld/reader.hpp"
#include "readers/atproto_common.hpp"
#include "readers/bodies.hpp"

namespace quarn {

namespace {

bool integer_field(const IpldValue& v, uint64_t map, std::string_view name, double& out) {
  const uint64_t i = map_field(v, map, name);
  if (i == kNoField || v.nodes[i].kind() != IpldKind::Integer) return false;
  out = static_cast<double>(v.integer(i));
  return true;
}

void text_or_na(TextColumn& column, const IpldValue& v, uint64_t map, std::string_view name) {
  std::string_view text;
  if (field_text(v, map, name, text)) {
    column.add(text);
  } else {
    column.add_na();
  }
}

// A block of a commit's archive: small archives, searched in order.
struct SmallBlock {
  Cid cid;
  size_t offset, size;  // in the copy of the archive
};

class Reader {
 public:
  explicit Reader(std::string collection) : collection_(std::move(collection)) {}

  // Reads the messages of `bytes`: all of them back to back (`whole` false), or
  // exactly one (`whole` true). Back to back, a value that cannot be read ends
  // the reading, and the rest counts as one unreadable message.
  void read(const uint8_t* bytes, size_t size, bool whole) {
    MemorySource src(bytes, size);
    while (src.remaining() != 0) {
      ticker_.tick();
      const uint64_t start = src.position();
      DagCborError error = read_dag_cbor_value(src, header_);
      const uint64_t body_start = src.position();
      if (error.ok()) error = read_dag_cbor_value(src, body_);
      if (!error.ok()) return unreadable(start, "message does not decode: " + error.message());
      if (whole && src.remaining() != 0) return unreadable(src.position(), "bytes follow the message");
      const uint64_t end = src.position();
      message(bytes + body_start, static_cast<size_t>(end - body_start), start);
      if (whole) return;
    }
    if (whole) unreadable(0, "an empty message");
  }

  void unreadable(uint64_t offset, std::string reason) {
    if (unreadable_ == 0) {
      first_offset_ = static_cast<double>(offset);
      first_reason_ = std::move(reason);
    }
    ++unreadable_;
  }

  RHandle make() {
    for (size_t k = 0; k < records_.size(); ++k) {
      if (records_[k].size != kNoBytes) records_[k].data = arena_.data() + record_offsets_[k];
    }
    // With a collection, the records stay bytes (an empty map where there is
    // none), for the frame builder once the rows of every message are joined.
    RHandle record_column = collection_.empty() ? values_column(records_, nullptr, nullptr)
                                                : bytes_column(records_, kEmptyMapBytes);
    RHandle columns[] = {
        make_doubles(seq_),  time_.make(), repo_.make(), rev_.make(), action_.make(),
        collections_.make(), rkey_.make(), uri_.make(),  cid_.make(), std::move(record_column)};
    const std::string_view names[] = {"seq",        "time", "repo", "rev", "action",
                                      "collection", "rkey", "uri",  "cid", "record"};
    RHandle frame = make_data_frame(columns, names, 10, static_cast<R_xlen_t>(seq_.size()));

    RHandle event_columns[] = {make_doubles(event_seq_), event_type_.make(), event_time_.make(),
                               event_repo_.make(), values_column(event_body_, nullptr, nullptr)};
    const std::string_view event_names[] = {"seq", "type", "time", "repo", "body"};
    RHandle events = make_data_frame(event_columns, event_names, 5, static_cast<R_xlen_t>(event_seq_.size()));
    set_attribute(frame, Rf_install("events"), events);

    RHandle error_parts[] = {error_name_.make(), error_message_.make()};
    const std::string_view error_names[] = {"error", "message"};
    set_attribute(frame, Rf_install("errors"), make_named_list(error_parts, error_names, 2));

    RHandle stop_parts[] = {make_double(static_cast<double>(unreadable_)),
                            make_double(unreadable_ ? first_offset_ : NA_REAL),
                            unreadable_ ? make_string(first_reason_) : make_null()};
    const std::string_view stop_names[] = {"count", "offset", "reason"};
    set_attribute(frame, Rf_install("unreadable"), make_named_list(stop_parts, stop_names, 3));
    return frame;
  }

 private:
  void message(const uint8_t* body, size_t body_size, uint64_t start) {
    const IpldValue& h = header_;
    double op = 0;
    std::string_view type;
    if (h.nodes[0].kind() != IpldKind::Map || !integer_field(h, 0, "op", op)) {
      return unreadable(start, "header is not a map {op, t}");
    }
    const bool has_type = field_text(h, 0, "t", type);
    if (op == -1) {
      text_or_na(error_name_, body_, 0, "error");
      text_or_na(error_message_, body_, 0, "message");
      return;
    }
    if (op != 1 || !has_type) return unreadable(start, "header is not a map {op, t}");
    if (type == "#commit") return commit(start);
    double seq = NA_REAL;
    integer_field(body_, 0, "seq", seq);
    event_seq_.push_back(seq);
    event_type_.add(type);
    text_or_na(event_time_, body_, 0, "time");
    std::string_view repo;
    if (field_text(body_, 0, "repo", repo) || field_text(body_, 0, "did", repo)) {
      event_repo_.add(repo);
    } else {
      event_repo_.add_na();
    }
    event_body_.push_back(ValueSpan{body, body_size});
  }

  void commit(uint64_t start) {
    const IpldValue& b = body_;
    const uint64_t blocks = map_field(b, 0, "blocks"), ops = map_field(b, 0, "ops");
    if (blocks == kNoField || b.nodes[blocks].kind() != IpldKind::Bytes || ops == kNoField ||
        b.nodes[ops].kind() != IpldKind::List) {
      return unreadable(start, "#commit without blocks or ops");
    }
    std::string_view repo, rev, time;
    const bool has_repo = field_text(b, 0, "repo", repo), has_rev = field_text(b, 0, "rev", rev),
               has_time = field_text(b, 0, "time", time);
    double seq = NA_REAL;
    integer_field(b, 0, "seq", seq);

    // The archive's blocks, indexed only when an op wants one.
    const uint8_t* car = reinterpret_cast<const uint8_t*>(b.content(blocks));
    const size_t car_size = static_cast<size_t>(b.length(blocks));
    bool indexed = false;

    uint64_t item = ops + 1;
    const uint64_t n_ops = b.count(ops);
    for (uint64_t k = 0; k < n_ops; ++k, item = b.subtree_end(item)) {
      std::string_view path;
      if (b.nodes[item].kind() != IpldKind::Map || !field_text(b, item, "path", path)) continue;
      const size_t slash = path.find('/');
      const std::string_view coll = path.substr(0, slash);
      if (!collection_.empty() && coll != collection_) continue;
      seq_.push_back(seq);
      if (has_time)
        time_.add(time);
      else
        time_.add_na();
      if (has_repo)
        repo_.add(repo);
      else
        repo_.add_na();
      if (has_rev)
        rev_.add(rev);
      else
        rev_.add_na();
      text_or_na(action_, b, item, "action");
      collections_.add(coll);
      if (slash == std::string_view::npos)
        rkey_.add_na();
      else
        rkey_.add(path.substr(slash + 1));
      uri_text_.assign("at://");
      uri_text_.append(repo.data(), repo.size());
      uri_text_ += '/';
      uri_text_.append(path.data(), path.size());
      uri_.add(uri_text_);
      Cid cid;
      ValueSpan record;
      size_t offset = 0;
      if (field_link(b, item, "cid", cid)) {
        cid_.add(cid_to_text(cid));
        if (!indexed) {
          index(car, car_size);
          indexed = true;
        }
        for (const SmallBlock& block : blocks_) {
          if (!CidEqual()(block.cid, cid)) continue;
          const uint8_t* data = car + block.offset;
          if (!block_matches(cid, data, block.size)) break;
          // Kept as an offset into the arena until every message is read.
          offset = arena_.size();
          record.size = block.size;
          arena_.insert(arena_.end(), data, data + block.size);
          break;
        }
      } else {
        cid_.add_na();
      }
      records_.push_back(record);
      record_offsets_.push_back(offset);
    }
  }

  // The blocks of one commit's archive; a later block of a CID comes first.
  void index(const uint8_t* car, size_t size) {
    blocks_.clear();
    CarFileReader reader;
    if (!open_car(car, size, reader).ok()) return;
    for (;;) {
      const uint8_t* content = nullptr;
      size_t length = 0;
      CarReadError error;
      if (read_car_section(reader, content, length, error) != CarSection::Read) return;
      const size_t at = reader.position - length;
      MemorySource src(car + at, length);
      SmallBlock block;
      uint64_t failed_at = 0;
      if (read_cid(src, block.cid, failed_at) != CidError::None) return;
      block.offset = at + static_cast<size_t>(src.position());
      block.size = length - static_cast<size_t>(src.position());
      blocks_.insert(blocks_.begin(), block);
    }
  }

  std::string collection_;
  IpldValue header_, body_;
  InterruptTicker ticker_;
  std::vector<SmallBlock> blocks_;
  std::string uri_text_;

  std::vector<double> seq_;
  TextColumn time_, repo_, rev_, action_, collections_, rkey_, uri_, cid_;
  std::vector<ValueSpan> records_;
  std::vector<size_t> record_offsets_;  // of each record's bytes in arena_
  std::vector<uint8_t> arena_;

  std::vector<double> event_seq_;
  TextColumn event_type_, event_time_, event_repo_;
  std::vector<ValueSpan> event_body_;

  TextColumn error_name_, error_message_;

  size_t unreadable_ = 0;
  double first_offset_ = 0;
  std::string first_reason_;
};

}  // namespace

// Arguments: data (a raw vector of messages back to back, or a list of raw
// vectors of one message each), collection (a text; empty for every op). A data
// frame seq, time, repo, rev, action, collection, rkey, uri, cid, record of the
// #commit messages' ops, with the attributes "events" (a data frame seq, type,
// time, repo, body of the other messages), "errors" (list(error, message) of
// the error frames) and "unreadable" (list(count, offset, reason): how many
// messages could not be read, and where and why the first of them). With a
// collection, `record` holds each record's bytes (a0, an empty map, for none).
BodyResult firehose_table(RoutineArgs& args) {
  TextView collection;
  if (!args.text(1, collection)) return args.fail();
  Reader reader(std::string(collection.data, collection.size));
  SEXP data = args.object(0);
  if (TYPEOF(data) == RAWSXP) {
    reader.read(RAW(data), static_cast<size_t>(Rf_xlength(data)), false);
  } else if (TYPEOF(data) == VECSXP) {
    const R_xlen_t n = Rf_xlength(data);
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP m = VECTOR_ELT(data, i);
      if (TYPEOF(m) != RAWSXP) {
        reader.unreadable(0, "not a raw vector");
        continue;
      }
      reader.read(RAW(m), static_cast<size_t>(Rf_xlength(m)), true);
    }
  } else {
    ByteView unused;
    if (!args.bytes(0, unused)) return args.fail();
  }
  return reader.make();
}

// Argument: data, the start of a stream of messages. c(end, broken): where the
// last whole message ends (0 when none does), and 1 when the bytes behind it
// fail other than by running out (0 when they may just be cut short). A value
// cut inside a link fails as a bad CID, so 1 alone does not prove damage.
BodyResult firehose_ends(RoutineArgs& args) {
  ByteView data;
  if (!args.bytes(0, data)) return args.fail();
  MemorySource src(data.data, data.size);
  IpldValue value;
  uint64_t end = 0;
  bool broken = false;
  InterruptTicker ticker;
  while (src.remaining() != 0) {
    ticker.tick();
    DagCborError error = read_dag_cbor_value(src, value);
    if (error.ok() && src.remaining() == 0) break;  // a header whose body has not come yet
    if (error.ok()) error = read_dag_cbor_value(src, value);
    if (!error.ok()) {
      const bool cut = (error.kind == DagCborErrorKind::InputExhausted ||
                        error.kind == DagCborErrorKind::TruncatedString) &&
                       error.offset >= data.size;
      broken = !cut;
      break;
    }
    end = src.position();
  }
  RHandle out = alloc_vector(REALSXP, 2);
  REAL(out.get())[0] = static_cast<double>(end);
  REAL(out.get())[1] = broken ? 1 : 0;
  return out;
}

}  // namespace quarn
