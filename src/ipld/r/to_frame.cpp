#include "ipld/r/to_frame.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/fault.hpp"
#include "host/guard.hpp"
#include "host/interrupt.hpp"
#include "host/tree_builder.hpp"
#include "host/unwind.hpp"
#include "host/values.hpp"
#include "ipld/r/to_r.hpp"

namespace quarn {

namespace {

// The kinds of non-null values, one bit each; a field's kinds over all rows
// decide its column's type. Integers outside R's integer range are doubles.
enum : uint8_t { kBool = 1, kInt = 2, kDouble = 4, kText = 8, kBytes = 16, kArray = 32, kMap = 64 };
constexpr uint8_t kScalars = kBool | kInt | kDouble | kText;

bool in_r_integer_range(Int128 n) { return n > INT32_MIN && n <= INT32_MAX; }

uint8_t kind_bit(const IpldValue& v, uint64_t i) {
  switch (v.nodes[i].kind()) {
    case IpldKind::Null: return 0;
    case IpldKind::Bool: return kBool;
    case IpldKind::Integer: return in_r_integer_range(v.integer(i)) ? kInt : kDouble;
    case IpldKind::Float: return kDouble;
    case IpldKind::String:
    case IpldKind::Link: return kText;
    case IpldKind::Bytes: return kBytes;
    case IpldKind::List: return kArray;
    case IpldKind::Map: return kMap;
  }
  // No kind is unknown; were one, its column would hold values as ipld_to_r
  // makes them, and ipld_to_r faults for it.
  return kArray | kMap;
}

// The double that ipld_to_r makes of an integer.
double integer_as_double(Int128 n) {
  if (n >= INT64_MIN && n <= INT64_MAX) return static_cast<double>(static_cast<int64_t>(n));
  return static_cast<double>(n);
}

double float_of(const IpldNode& n) {
  double d;
  const uint64_t bits = n.bits();
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string_view text_of(const IpldValue& v, uint64_t i) {
  return std::string_view(v.content(i), static_cast<size_t>(v.length(i)));
}

// Whether R can hold every text of the value (its map keys too).
bool holdable(const IpldValue& v) {
  for (const IpldNode& n : v.nodes) {
    if (n.kind() != IpldKind::String || n.length() == 0) continue;
    if (n.length() > static_cast<uint64_t>(INT32_MAX) ||
        std::memchr(v.text.data() + n.offset(), 0, n.length())) {
      return false;
    }
  }
  return true;
}

enum class ColumnType : uint8_t { AllNA, Logical, Integer, Double, Character, Bytes, Arrays, Values };

ColumnType column_type(uint8_t kinds) {
  switch (kinds) {
    case 0: return ColumnType::AllNA;
    case kBool: return ColumnType::Logical;
    case kInt: return ColumnType::Integer;
    case kDouble:
    case kInt | kDouble: return ColumnType::Double;
    case kText: return ColumnType::Character;
    case kBytes: return ColumnType::Bytes;
    case kArray: return ColumnType::Arrays;
    default: return ColumnType::Values;
  }
}

// A field path of the rows: the root (the rows themselves) or a field of a
// map at a path. Fields live in a deque, so the keys that the index views stay
// where they are.
struct Field {
  std::string key;
  std::string path;  // keys from the root, joined by "."
  size_t order = 0;  // its place among its parent's fields
  uint8_t kinds = 0;
  std::vector<size_t> children;  // in order of first appearance
  std::unordered_map<std::string_view, size_t> index;
  size_t hint = 0;  // the child that the next key is first compared with
  int64_t column = -1;
  bool flattened() const { return kinds == kMap; }
};

class Schema {
 public:
  Schema() { fields_.emplace_back(); }
  Field& operator[](size_t i) { return fields_[i]; }

  // The field `key` of `parent`, or SIZE_MAX. Rows tend to have the same keys
  // as the row before, so the child after the last one found is tried first.
  size_t find(size_t parent, std::string_view key) {
    Field& p = fields_[parent];
    if (p.children.empty()) return SIZE_MAX;
    if (p.hint >= p.children.size()) p.hint = 0;
    const size_t guess = p.children[p.hint];
    if (fields_[guess].key == key) {
      ++p.hint;
      return guess;
    }
    auto it = p.index.find(key);
    if (it == p.index.end()) return SIZE_MAX;
    p.hint = fields_[it->second].order + 1;
    return it->second;
  }

  size_t add(size_t parent, std::string_view key) {
    const size_t id = fields_.size();
    fields_.emplace_back();
    Field& f = fields_.back();
    Field& p = fields_[parent];
    f.key = std::string(key);
    f.path = parent == 0 ? f.key : p.path + "." + f.key;
    f.order = p.children.size();
    p.children.push_back(id);
    p.index.emplace(std::string_view(f.key), id);
    p.hint = p.children.size();
    return id;
  }

  // Pass 1: the fields of the map at node `map` of a row, under `parent`.
  void learn(const IpldValue& v, uint64_t map, size_t parent) {
    const uint64_t count = v.count(map);
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t key = v.map_key(map, k);
      const std::string_view name = text_of(v, key);
      size_t field = find(parent, name);
      if (field == SIZE_MAX) field = add(parent, name);
      const uint8_t bit = kind_bit(v, key + 1);
      fields_[field].kinds |= bit;
      if (bit == kMap) learn(v, key + 1, field);
    }
  }

  // The columns of the fields below `parent`, flattened fields replaced in
  // place by theirs.
  void columns(size_t parent, std::vector<size_t>& out) const {
    for (size_t c : fields_[parent].children) {
      if (fields_[c].flattened()) {
        columns(c, out);
      } else {
        out.push_back(c);
      }
    }
  }

  // The fields that `other` learnt from later rows, merged in: fields new
  // here come after those already here, as they first appeared after them.
  void merge(const Schema& other, size_t from = 0, size_t into = 0) {
    for (size_t c : other.fields_[from].children) {
      const Field& f = other.fields_[c];
      size_t field = find(into, f.key);
      if (field == SIZE_MAX) field = add(into, f.key);
      fields_[field].kinds |= f.kinds;
      merge(other, c, field);
    }
  }

 private:
  std::deque<Field> fields_;
};

// Whether the map `v` is a row for `types`: its "$type" is one of those texts.
bool type_matches(const IpldValue& v, const std::vector<std::string>& types, std::string& link) {
  const uint64_t count = v.count(0);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t key = v.map_key(0, k);
    if (text_of(v, key) != "$type") continue;
    const IpldNode& n = v.nodes[key + 1];
    std::string_view text;
    if (n.kind() == IpldKind::String) {
      text = text_of(v, key + 1);
    } else if (n.kind() == IpldKind::Link) {
      // A link comes to R as its text, and R cannot tell it from one.
      link.clear();
      append_cid_text(v.cids[n.cid_index()], link);
      text = link;
    } else {
      return false;
    }
    for (const std::string& t : types) {
      if (t == text) return true;
    }
    return false;
  }
  return false;
}

// Pass 1 over the values from `begin` to `end`: which are rows, and the
// fields and kinds of those. Touches no R object, so that parts of the values
// can be learnt side by side, each on its own thread.
struct Learner {
  Schema schema;
  std::vector<size_t> rows;
  uint64_t left_out = 0, undecodable = 0;
  std::exception_ptr failure;

  void run(const FrameRows& values, const FrameOptions& options, size_t begin, size_t end,
           const std::atomic<bool>& stop, InterruptTicker* ticker) {
    IpldValue value;
    std::string link;
    for (size_t i = begin; i < end && !stop.load(std::memory_order_relaxed); ++i) {
      if (ticker) ticker->tick();
      if (!values.decode(i, value) || !holdable(value)) {
        ++undecodable;
        continue;
      }
      if (value.nodes[0].kind() != IpldKind::Map ||
          (options.filter_type && !type_matches(value, options.types, link))) {
        ++left_out;
        continue;
      }
      rows.push_back(i);
      schema.learn(value, 0, 0);
    }
  }
};

// Threads started for a part of the work, joined however the part ends: on
// the way out of a part that failed (an interrupt or a fault on R's thread),
// `stop` asks them to finish first.
class Workers {
 public:
  explicit Workers(std::atomic<bool>& stop) : stop_(stop) {}
  ~Workers() {
    stop_.store(true);
    join();
  }
  // False when no thread can be started: the caller does the work itself.
  template <class F>
  bool start(F&& f) {
    try {
      threads_.emplace_back(std::forward<F>(f));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

size_t thread_count(size_t values) {
  const size_t hw = std::thread::hardware_concurrency();
  if (values < 4096 || hw < 2) return 1;
  return std::min<size_t>(std::min<size_t>(hw, 4), values / 2048);
}

struct Column {
  ColumnType type = ColumnType::AllNA;
  std::string name;
  int64_t same_as = -1;  // a path asked for again: the column it repeats
  SEXP vector = nullptr;
};

// One cell to write in pass 2: a column, and the node of the row's value.
struct Cell {
  size_t column;
  uint64_t node;
};

// A row of the batch that one builder pass writes.
struct Slot {
  IpldValue value;
  IpldToR converter;
  R_xlen_t row = 0;
  size_t index = 0;  // the value's place in FrameRows
  SEXP cid = nullptr;
  size_t cells_begin = 0, cells_end = 0;
};

constexpr size_t kBatch = 128;

// The rows of pass 2 that one builder pass writes, decoded just before on R's
// thread. (Decoded ahead on another thread, they cost more time in all and
// none less in the end: every line of memory a row is decoded into moves from
// one core to the other and back.)
struct Batch {
  std::unique_ptr<Slot[]> slots{new Slot[kBatch]};
  size_t used = 0;
  bool failed = false;  // a value did not decode again
};

class FrameBuilder {
 public:
  FrameBuilder(const FrameRows& rows, const FrameOptions& options) : rows_(rows), options_(options) {}
  FrameResult build();

 private:
  void learn();
  void plan_columns();
  void allocate_columns(R_xlen_t n);
  void collect(const IpldValue& v, uint64_t map, size_t parent);
  void fill_batch(Batch& batch, size_t first) const;
  void write_batch(Batch& batch);
  void write_rows();
  void write(RTreeBuilder& b, const Slot& s, const Cell& c) const;
  void array_cell(RTreeBuilder& b, const Slot& s, SEXP column, uint64_t node) const;
  void finish(R_xlen_t n);

  const FrameRows& rows_;
  const FrameOptions& options_;
  Schema schema_;
  std::vector<Column> columns_;
  size_t first_ = 0;  // columns_[first_] is the first field column (after `cid`)
  RHandle frame_;
  std::vector<size_t> rows_of_;  // the values that are rows
  std::vector<Cell> cells_;
  FrameResult result_;
};

void FrameBuilder::plan_columns() {
  if (rows_.has_cids()) {
    Column cid;
    cid.type = ColumnType::Character;
    cid.name = "cid";
    columns_.push_back(std::move(cid));
  }
  first_ = columns_.size();
  std::vector<size_t> fields;
  schema_.columns(0, fields);
  if (!options_.select_columns) {
    for (size_t f : fields) {
      Column c;
      c.type = column_type(schema_[f].kinds);
      c.name = schema_[f].path;
      schema_[f].column = static_cast<int64_t>(columns_.size());
      columns_.push_back(std::move(c));
    }
    return;
  }
  // The first column of each path: a key holding "." can give the path of a
  // nested field too.
  std::unordered_map<std::string_view, size_t> by_path;
  for (size_t f : fields) by_path.emplace(std::string_view(schema_[f].path), f);
  for (size_t j = 0; j < options_.columns.size(); ++j) {
    Column c;
    const std::string& path = options_.columns[j];
    c.name = j < options_.column_names.size() && !options_.column_names[j].empty() ? options_.column_names[j]
                                                                                   : path;
    auto it = by_path.find(path);
    if (it != by_path.end()) {
      Field& f = schema_[it->second];
      c.type = column_type(f.kinds);
      if (f.column >= 0) {
        c.same_as = f.column;
      } else {
        f.column = static_cast<int64_t>(columns_.size());
      }
    }
    columns_.push_back(std::move(c));
  }
}

SEXPTYPE r_type(ColumnType t) {
  switch (t) {
    case ColumnType::AllNA:
    case ColumnType::Logical: return LGLSXP;
    case ColumnType::Integer: return INTSXP;
    case ColumnType::Double: return REALSXP;
    case ColumnType::Character: return STRSXP;
    default: return VECSXP;
  }
}

// Every column at its final length, NA (or NULL) throughout, stored in the
// frame at once.
void FrameBuilder::allocate_columns(R_xlen_t n) {
  frame_ = alloc_vector(VECSXP, static_cast<R_xlen_t>(columns_.size()));
  RAccessGuard guard;
  SEXP frame = frame_.get();
  unwind_protect([&] {
    for (size_t j = 0; j < columns_.size(); ++j) {
      Column& c = columns_[j];
      if (c.same_as >= 0) continue;
      SEXP x = Rf_allocVector(r_type(c.type), n);
      SET_VECTOR_ELT(frame, static_cast<R_xlen_t>(j), x);
      c.vector = x;
      switch (TYPEOF(x)) {
        case LGLSXP:
          for (R_xlen_t i = 0; i < n; ++i) LOGICAL(x)[i] = NA_LOGICAL;
          break;
        case INTSXP:
          for (R_xlen_t i = 0; i < n; ++i) INTEGER(x)[i] = NA_INTEGER;
          break;
        case REALSXP:
          for (R_xlen_t i = 0; i < n; ++i) REAL(x)[i] = NA_REAL;
          break;
        case STRSXP:
          for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(x, i, NA_STRING);
          break;
        default: break;
      }
    }
    for (size_t j = 0; j < columns_.size(); ++j) {
      const Column& c = columns_[j];
      if (c.same_as >= 0) {
        SET_VECTOR_ELT(frame, static_cast<R_xlen_t>(j), VECTOR_ELT(frame, static_cast<R_xlen_t>(c.same_as)));
      }
    }
  });
}

// Pass 2: the cells that the map at node `map` of a row fills.
void FrameBuilder::collect(const IpldValue& v, uint64_t map, size_t parent) {
  const uint64_t count = v.count(map);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t key = v.map_key(map, k);
    const size_t field = schema_.find(parent, text_of(v, key));
    if (field == SIZE_MAX) QUARN_FAULT("a row decoded differently the second time");
    const Field& f = schema_[field];
    const IpldKind kind = v.nodes[key + 1].kind();
    if (kind == IpldKind::Null) continue;
    if (f.flattened()) {
      collect(v, key + 1, field);
    } else if (f.column >= 0) {
      cells_.push_back(Cell{static_cast<size_t>(f.column), key + 1});
    }
  }
}

void FrameBuilder::write(RTreeBuilder& b, const Slot& s, const Cell& c) const {
  const Column& col = columns_[c.column];
  const IpldValue& v = s.value;
  const IpldNode& n = v.nodes[c.node];
  SEXP x = col.vector;
  switch (col.type) {
    case ColumnType::Logical: LOGICAL(x)[s.row] = n.bits() != 0 ? 1 : 0; return;
    case ColumnType::Integer: INTEGER(x)[s.row] = static_cast<int>(v.integer(c.node)); return;
    case ColumnType::Double:
      REAL(x)[s.row] = n.kind() == IpldKind::Float ? float_of(n) : integer_as_double(v.integer(c.node));
      return;
    case ColumnType::Character:
      if (n.kind() == IpldKind::Link) return b.name(x, s.row, s.converter.link_text(n.cid_index()));
      return b.name(x, s.row, text_of(v, c.node));
    case ColumnType::Bytes:
      return b.raw(x, s.row, reinterpret_cast<const uint8_t*>(v.content(c.node)),
                   static_cast<size_t>(n.length()));
    case ColumnType::Arrays: return array_cell(b, s, x, c.node);
    case ColumnType::Values: return s.converter.convert(b, x, s.row, c.node);
    case ColumnType::AllNA: return;
  }
}

// An array's cell: an atomic vector when the array holds scalars of one type,
// the array as ipld_to_r makes it otherwise.
void FrameBuilder::array_cell(RTreeBuilder& b, const Slot& s, SEXP column, uint64_t node) const {
  const IpldValue& v = s.value;
  const uint64_t count = v.count(node);
  uint8_t kinds = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t bit = v.nodes[node + 1 + k].kind() == IpldKind::Null ? 0 : kind_bit(v, node + 1 + k);
    if ((bit & kScalars) == 0) {
      kinds = 0;
      break;
    }
    kinds |= bit;
    // Scalars take one node each, so the elements so far are node + 1 ... node + 1 + k.
  }
  const ColumnType t = column_type(kinds);
  if (count == 0 || kinds == 0 || t == ColumnType::Values) return s.converter.convert(b, column, s.row, node);
  const R_xlen_t n = static_cast<R_xlen_t>(count);
  SEXP x = Rf_allocVector(r_type(t), n);
  SET_VECTOR_ELT(column, s.row, x);
  for (R_xlen_t k = 0; k < n; ++k) {
    const uint64_t e = node + 1 + static_cast<uint64_t>(k);
    const IpldNode& en = v.nodes[e];
    switch (t) {
      case ColumnType::Logical: LOGICAL(x)[k] = en.bits() != 0 ? 1 : 0; break;
      case ColumnType::Integer: INTEGER(x)[k] = static_cast<int>(v.integer(e)); break;
      case ColumnType::Double:
        REAL(x)[k] = en.kind() == IpldKind::Float ? float_of(en) : integer_as_double(v.integer(e));
        break;
      default:
        b.name(x, k, en.kind() == IpldKind::Link ? s.converter.link_text(en.cid_index()) : text_of(v, e));
        break;
    }
  }
}

// Pass 1, the values in parts side by side on as many threads (R's own
// thread takes the first part and answers Ctrl-C), merged in order.
void FrameBuilder::learn() {
  const size_t n = rows_.size();
  const size_t parts = thread_count(n);
  std::vector<Learner> learners(parts);
  std::atomic<bool> stop(false);
  InterruptTicker ticker;
  {
    Workers workers(stop);
    for (size_t p = 1; p < parts; ++p) {
      Learner& l = learners[p];
      const size_t begin = n * p / parts, end = n * (p + 1) / parts;
      auto work = [&l, &stop, begin, end, this] {
        try {
          l.run(rows_, options_, begin, end, stop, nullptr);
        } catch (...) {
          l.failure = std::current_exception();
        }
      };
      if (!workers.start(work)) work();
    }
    learners[0].run(rows_, options_, 0, n / parts, stop, &ticker);
    workers.join();
  }
  for (Learner& l : learners) {
    if (l.failure) std::rethrow_exception(l.failure);
  }
  schema_ = std::move(learners[0].schema);
  for (size_t p = 0; p < parts; ++p) {
    Learner& l = learners[p];
    if (p > 0) schema_.merge(l.schema);
    result_.left_out += l.left_out;
    result_.undecodable += l.undecodable;
    rows_of_.insert(rows_of_.end(), l.rows.begin(), l.rows.end());
  }
}

// Decodes the rows from `first` into `batch`.
void FrameBuilder::fill_batch(Batch& batch, size_t first) const {
  batch.used = std::min(kBatch, rows_of_.size() - first);
  for (size_t i = 0; i < batch.used; ++i) {
    Slot& s = batch.slots[i];
    s.row = static_cast<R_xlen_t>(first + i);
    s.index = rows_of_[first + i];
    if (!rows_.redecode(s.index, s.value)) {
      batch.failed = true;
      return;
    }
    s.converter.prepare(s.value);
  }
}

// Pass 2, a batch at a time: its rows decoded, then written in one builder
// pass, since a pass has a fixed cost (an unwind region and the guard) that a
// row alone would pay in full.
void FrameBuilder::write_rows() {
  const size_t n = rows_of_.size();
  if (n == 0) return;
  Batch b;
  InterruptTicker ticker(64);
  for (size_t first = 0; first < n; first += kBatch) {
    fill_batch(b, first);
    if (b.failed) QUARN_FAULT("a row decoded differently the second time");
    ticker.tick();
    for (size_t i = 0; i < b.used; ++i) {
      Slot& s = b.slots[i];
      s.cid = rows_.has_cids() ? rows_.cid(s.index) : nullptr;
      s.cells_begin = cells_.size();
      collect(s.value, 0, 0);
      s.cells_end = cells_.size();
    }
    write_batch(b);
  }
}

FrameResult FrameBuilder::build() {
  learn();
  if (rows_of_.size() > static_cast<size_t>(INT32_MAX)) QUARN_FAULT("too many rows for a data frame");
  const R_xlen_t nrow = static_cast<R_xlen_t>(rows_of_.size());
  plan_columns();
  allocate_columns(nrow);
  write_rows();
  finish(nrow);
  return std::move(result_);
}

void FrameBuilder::write_batch(Batch& batch) {
  auto fill = [&](RTreeBuilder& b, SEXP) {
    for (size_t i = 0; i < batch.used; ++i) {
      const Slot& s = batch.slots[i];
      if (s.cid) SET_STRING_ELT(columns_[0].vector, s.row, s.cid);
      for (size_t c = s.cells_begin; c < s.cells_end; ++c) write(b, s, cells_[c]);
    }
  };
  const bool refused = RTreeBuilder::fill(frame_, fill);
  for (size_t i = 0; i < batch.used; ++i) {
    if (batch.slots[i].converter.unknown_kind()) batch.slots[i].converter.fault_refused();
  }
  if (refused) QUARN_FAULT("a row held a text that R cannot hold the second time");
  cells_.clear();
}

void FrameBuilder::finish(R_xlen_t n) {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const Column& c : columns_) names.push_back(c.name);
  names = make_unique_names(std::move(names));
  std::vector<std::string_view> views(names.begin(), names.end());
  RHandle r_names = make_strings(views.data(), views.size());
  set_attribute(frame_, R_NamesSymbol, r_names);
  RHandle row_names = alloc_vector(INTSXP, 2);
  INTEGER(row_names.get())[0] = NA_INTEGER;
  INTEGER(row_names.get())[1] = -static_cast<int>(n);
  set_attribute(frame_, R_RowNamesSymbol, row_names);
  set_attribute(frame_, R_ClassSymbol, make_string("data.frame"));
  result_.frame = std::move(frame_);
}

}  // namespace

std::vector<std::string> make_unique_names(std::vector<std::string> names) {
  const size_t n = names.size();
  std::unordered_map<std::string, size_t> first;
  std::unordered_set<std::string> used(names.begin(), names.end());
  std::vector<size_t> next(n, 1);
  std::vector<std::string> out = names;
  for (size_t i = 0; i < n; ++i) {
    auto seen = first.emplace(names[i], i);
    if (seen.second) continue;
    const size_t dp = seen.first->second;
    size_t cnt = next[dp];
    std::string candidate;
    for (; cnt < n; ++cnt) {
      candidate = names[i] + "." + std::to_string(cnt);
      if (used.count(candidate) == 0) break;
    }
    out[i] = candidate;
    used.insert(candidate);
    next[dp] = cnt + 1;
  }
  return out;
}

FrameResult build_frame(const FrameRows& rows, const FrameOptions& options) {
  return FrameBuilder(rows, options).build();
}

bool r_can_hold(const IpldValue& value) { return holdable(value); }

}  // namespace quarn
