// repo_table: a repository export's records in key order, from the bytes of its
// CAR version 1 archive, with the commit and every problem met on the way.
#include <string>
#include <string_view>
#include <vector>

#include "atproto/mst.hpp"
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

struct Problems {
  TextColumn key, cid, problem;
  void add(std::string_view k, const Cid* c, std::string_view text) {
    key.add(k);
    if (c) {
      cid.add(cid_to_text(*c));
    } else {
      cid.add_na();
    }
    problem.add(text);
  }
  void add(std::string_view k, std::string_view cid_text, std::string_view text) {
    key.add(k);
    cid.add(cid_text);
    problem.add(text);
  }
  RHandle make() const {
    RHandle columns[] = {key.make(), cid.make(), problem.make()};
    const std::string_view names[] = {"key", "cid", "problem"};
    return make_data_frame(columns, names, 3, static_cast<R_xlen_t>(key.size()));
  }
};

constexpr const char* kMismatch = " (its block does not match its CID)";

struct Commit {
  bool read = false;
  std::string did, rev;
  bool has_rev = false, has_version = false, has_data = false, has_prev = false, has_sig = false;
  int64_t version = 0;
  Cid data, prev;
  std::vector<uint8_t> sig;
};

// The commit's fields; false when the block is not a map.
bool read_commit(const uint8_t* bytes, size_t size, Commit& out, std::string& reason) {
  IpldValue v;
  MemorySource src(bytes, size);
  const DagCborError error = read_dag_cbor_value(src, v);
  if (!error.ok() || src.remaining() != 0) {
    reason = error.ok() ? "bytes follow the value" : error.message();
    return false;
  }
  if (v.nodes[0].kind() != IpldKind::Map) {
    reason = "not a map";
    return false;
  }
  std::string_view text;
  if (field_text(v, 0, "did", text)) out.did.assign(text);
  if (field_text(v, 0, "rev", text)) {
    out.rev.assign(text);
    out.has_rev = true;
  }
  const uint64_t version = map_field(v, 0, "version");
  if (version != kNoField && v.nodes[version].kind() == IpldKind::Integer && !v.nodes[version].negative() &&
      v.nodes[version].bits() <= 0x7fffffff) {
    out.version = static_cast<int64_t>(v.nodes[version].bits());
    out.has_version = true;
  }
  out.has_data = field_link(v, 0, "data", out.data);
  out.has_prev = field_link(v, 0, "prev", out.prev);
  const uint64_t sig = map_field(v, 0, "sig");
  if (sig != kNoField && v.nodes[sig].kind() == IpldKind::Bytes) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(v.content(sig));
    out.sig.assign(s, s + v.length(sig));
    out.has_sig = true;
  }
  out.read = true;
  return true;
}

RHandle text_or_null(bool has, std::string_view text) { return has ? make_string(text) : make_null(); }

RHandle commit_to_r(const Commit& c, const Cid& cid) {
  RHandle values[] = {
      text_or_null(!c.did.empty(), c.did),
      c.has_version ? make_integer(static_cast<int32_t>(c.version)) : make_null(),
      text_or_null(c.has_rev, c.rev),
      text_or_null(c.has_data, c.has_data ? cid_to_text(c.data) : std::string()),
      text_or_null(c.has_prev, c.has_prev ? cid_to_text(c.prev) : std::string()),
      c.has_sig ? make_raw(c.sig.data(), c.sig.size()) : make_null(),
      make_string(cid_to_text(cid)),
  };
  const std::string_view names[] = {"did", "version", "rev", "data", "prev", "sig", "cid"};
  return make_named_list(values, names, 7);
}

}  // namespace

// Arguments: data (the archive's bytes), verify (a flag), collection (a text;
// empty for every record). A data frame collection, rkey, uri, cid, record of
// the records in key order (of the one collection when given), with the
// attributes "commit" (see commit_to_r; NULL when the commit cannot be read),
// "problems" (a data frame key, cid, problem) and "stop" (NULL, or list(offset,
// reason) when the archive's blocks end in a failure). With a collection, when
// the frame builder takes every record, a list of those columns whose `record`
// is empty, with the attribute "fields": the records' data frame (cid first).
BodyResult repo_table(RoutineArgs& args) {
  ByteView data;
  bool verify = true;
  TextView collection_arg;
  if (!args.bytes(0, data) || !args.flag(1, verify) || !args.text(2, collection_arg)) return args.fail();
  const std::string collection(collection_arg.data, collection_arg.size);

  CarFileReader reader;
  const CarReadError opened = open_car(data.data, data.size, reader);
  if (!opened.ok()) return QUARN_BODY_ERROR(opened.message());

  BlockIndex index(verify);
  // Where the archive's sections stopped before its end, as the archive
  // readers say it: the start of the section that could not be read, the
  // archive reader's text, and the sections read before it.
  CarReadError stop;
  bool stopped = false;
  size_t stop_at = 0, sections = 0;
  InterruptTicker ticker;
  for (;;) {
    ticker.tick();
    const uint8_t* content = nullptr;
    size_t length = 0;
    stop_at = reader.position;
    const CarSection s = read_car_section(reader, content, length, stop);
    if (s == CarSection::NoSection) {
      // A length cut short is early eof too; only the input's end is an end.
      if (stop_at < data.size) {
        stopped = true;
        stop.kind = CarReadErrorKind::MalformedFile;
        stop.detail = "early eof";
      }
      break;
    }
    if (s == CarSection::Failed || s == CarSection::Cut) {
      stopped = true;
      break;
    }
    const uint8_t* in_place = data.data + reader.position - length;
    MemorySource src(in_place, length);
    Cid cid;
    uint64_t failed_at = 0;
    const CidError cid_error = read_cid(src, cid, failed_at);
    if (cid_error != CidError::None) {
      stopped = true;
      stop.kind = CarReadErrorKind::MalformedFile;
      stop.detail = message(cid_error);
      break;
    }
    const size_t cid_size = static_cast<size_t>(src.position());
    index.add(cid, in_place + cid_size, length - cid_size);
    ++sections;
  }

  Problems problems;
  const Cid commit_cid = reader.header.roots[0];
  Commit commit;
  MstWalk walk;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!index.find(commit_cid, bytes, size)) {
    problems.add("", &commit_cid,
                 std::string("commit missing") + (index.mismatched(commit_cid) ? kMismatch : ""));
  } else {
    std::string reason;
    if (!read_commit(bytes, size, commit, reason)) {
      problems.add("", &commit_cid, "commit does not decode: " + reason);
    } else if (!commit.has_data) {
      problems.add("", &commit_cid, "commit has no tree link");
    } else {
      walk_mst(commit.data, index, walk);
    }
  }
  for (const MstProblem& p : walk.problems) {
    std::string text = p.message();
    if (p.kind == MstProblemKind::NodeMissing && index.mismatched(p.cid)) text += kMismatch;
    problems.add(p.key, p.has_cid ? &p.cid : nullptr, text);
  }

  // The rows: every entry, or those of the one collection (whose keys are
  // contiguous, but a damaged tree may scatter them, so all are looked at).
  std::vector<size_t> rows;
  rows.reserve(walk.entries.size());
  const std::string prefix = collection + "/";
  for (size_t i = 0; i < walk.entries.size(); ++i) {
    const std::string& key = walk.entries[i].key;
    if (collection.empty() || key.compare(0, prefix.size(), prefix) == 0) rows.push_back(i);
  }
  TextColumn collections, rkeys, uris, cids;
  std::vector<ValueSpan> records(rows.size());
  std::string uri, text;
  for (size_t r = 0; r < rows.size(); ++r) {
    ticker.tick();
    const MstEntry& e = walk.entries[rows[r]];
    const size_t slash = e.key.find('/');  // the walk gives out only keys with one
    collections.add(std::string_view(e.key).substr(0, slash));
    rkeys.add(std::string_view(e.key).substr(slash + 1));
    uri.assign("at://");
    uri += commit.did;
    uri += '/';
    uri += e.key;
    uris.add(uri);
    text.clear();
    text = cid_to_text(e.value);
    cids.add(text);
    if (index.find(e.value, bytes, size)) {
      records[r].data = bytes;
      records[r].size = size;
    } else {
      problems.add(e.key, &e.value,
                   std::string("record missing") + (index.mismatched(e.value) ? kMismatch : ""));
    }
  }

  // The rows' keys are all that is kept of the walk, and the index goes: the
  // records' bytes are read in place. The R objects are made in that room.
  std::vector<std::string> row_keys(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) row_keys[r] = std::move(walk.entries[rows[r]].key);
  std::vector<MstEntry>().swap(walk.entries);
  std::vector<size_t>().swap(rows);
  index.release();

  // With a collection, the records go straight into columns of their fields
  // (the attribute "fields"), and the list column is left empty.
  RHandle cid_column = cids.make();
  FieldsFrame fields;
  if (!collection.empty()) fields = fields_frame(records, cid_column.get());
  std::vector<size_t> failed_rows = std::move(fields.failed_rows);
  std::vector<std::string> failed_reasons = std::move(fields.failed_reasons);
  RHandle record_column;
  if (fields.ok) {
    record_column = alloc_vector(VECSXP, 0);
  } else {
    failed_rows.clear();
    failed_reasons.clear();
    record_column = values_column(records, &failed_rows, &failed_reasons);
  }
  for (size_t k = 0; k < failed_rows.size(); ++k) {
    const size_t r = failed_rows[k];
    problems.add(row_keys[r], cids.at(r), "record does not decode: " + failed_reasons[k]);
  }
  const R_xlen_t n_rows = static_cast<R_xlen_t>(row_keys.size());

  RHandle columns[] = {collections.make(), rkeys.make(), uris.make(), std::move(cid_column),
                       std::move(record_column)};
  const std::string_view names[] = {"collection", "rkey", "uri", "cid", "record"};
  RHandle frame = fields.ok ? make_named_list(columns, names, 5) : make_data_frame(columns, names, 5, n_rows);
  if (fields.ok) set_attribute(frame, Rf_install("fields"), fields.frame);
  if (commit.read) set_attribute(frame, Rf_install("commit"), commit_to_r(commit, commit_cid));
  set_attribute(frame, Rf_install("problems"), problems.make());
  if (stopped) {
    RHandle parts[] = {make_double(static_cast<double>(stop_at)),
                       make_string("Failed to decode CAR file: " + stop.message()),
                       make_double(static_cast<double>(sections))};
    const std::string_view part_names[] = {"offset", "reason", "sections"};
    set_attribute(frame, Rf_install("stop"), make_named_list(parts, part_names, 3));
  }
  return frame;
}

}  // namespace quarn
