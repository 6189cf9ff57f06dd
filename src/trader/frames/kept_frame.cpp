// A snapshot file's frame kept between snapshots and patched by the rows that changed.
#include <atomic>
#include "trader/frames/kept_frame.hpp"

#include <algorithm>
#include <bit>

#include "trader/common/books.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/trades/trade_rules.hpp"

namespace fg {

namespace {

const std::vector<std::string> kLotColumns{"InstrumentID", "Direction", "TradeID"};

CsvWriteOptions csv_options() {
  CsvWriteOptions o;
  o.null_value = "";
  return o;
}

std::string key_text(const Value& k) { return k.is_str() ? k.as_str() : books::plain(k); }

// The same text as a view: of the key itself when it is a text, else of `scratch`.
std::string_view key_view(const Value& k, std::string& scratch) {
  if (k.is_str()) return k.as_str();
  scratch = books::plain(k);
  return scratch;
}

// The rows of `all` at `order`, in columns with room for `room` rows.
Table taken_with_room(const Table& all, const std::vector<size_t>& order, std::size_t room) {
  std::vector<Column> cols;
  cols.reserve(all.width());
  for (const Column& c : all.columns()) cols.push_back(c.take(order, room));
  return Table::from_columns(std::move(cols), order.size());
}

// Every row of `t`, in columns with room for `room` rows.
std::shared_ptr<Table> copied_with_room(const Table& t, std::size_t room) {
  std::vector<Column> cols;
  cols.reserve(t.width());
  for (const Column& c : t.columns()) cols.push_back(c.copy(room));
  return std::make_shared<Table>(Table::from_columns(std::move(cols), t.height()));
}

// A holder found gone by its use count may have let go on another thread: its last reads of
// the table happen before the writes that follow this (the release of its count pairs with it).
void after_last_holder() noexcept { std::atomic_thread_fence(std::memory_order_acquire); }

}  // namespace

KeptFrame::KeptFrame(FrameRule rule) : rule_(std::move(rule)) {}

void KeptFrame::reset() {
  kept_ = false;
  table_ = std::make_shared<Table>();  // a holder of the old one keeps it
  pending_.clear();
  pending_from_ = Table();
  drop_spare();
  places_.clear();
  text_.clear();
  header_.clear();
  left_out_ = std::string::npos;
  next_seq_ = 0;
  seen_ = 0;
  last_key_ = Value();
  rows_.clear();
  row_at_.clear();
  key_blocks_.clear();
  key_block_left_ = 0;
  shapes_.clear();
  kinds_.clear();
  groups_.clear();
  lots_.clear();
  kind_patterns_.clear();
  last_shape_ = nullptr;
  last_kinds_ = nullptr;
}

void KeptFrame::join_group(RowEntry& e, const std::string& group) {
  Group& members = groups_[group];
  e.second.group = &members;
  e.second.group_at = static_cast<uint32_t>(members.size());
  members.push_back(&e);
}

void KeptFrame::leave_group(RowEntry& e) {
  Group& members = *e.second.group;
  RowEntry* last = members.back();
  members[e.second.group_at] = last;
  last->second.group_at = e.second.group_at;
  members.pop_back();
  e.second.group = nullptr;
}

void KeptFrame::lot_put(Lot& lot, uint64_t seq, std::string_view key) {
  if (lot.empty() || lot.back().first < seq) {
    lot.emplace_back(seq, key);
    return;
  }
  auto it = std::lower_bound(lot.begin(), lot.end(), seq, [](const auto& e, uint64_t s) { return e.first < s; });
  if (it != lot.end() && it->first == seq)
    it->second = key;
  else
    lot.emplace(it, seq, key);
}

void KeptFrame::lot_erase(Lot& lot, uint64_t seq) {
  auto it = std::lower_bound(lot.begin(), lot.end(), seq, [](const auto& e, uint64_t s) { return e.first < s; });
  if (it != lot.end() && it->first == seq) lot.erase(it);
}

std::pair<KeptFrame::RowEntry*, bool> KeptFrame::row_of(std::string_view key) {
  // The key's text goes into the current block, or a new one (a key longer than a block gets
  // one of its own), before the look-up: one hashing finds the row or enters the new one. A key
  // already there gives its bytes back.
  constexpr std::size_t kBlock = 64 * 1024;
  if (key.size() > key_block_left_) {
    const std::size_t size = std::max(kBlock, key.size());
    key_blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    key_next_ = key_blocks_.back().get();
    key_block_left_ = size;
  }
  std::copy(key.begin(), key.end(), key_next_);
  const std::string_view stored(key_next_, key.size());
  auto [it, fresh] = row_at_.try_emplace(stored, nullptr);
  if (!fresh) return {it->second, false};
  key_next_ += key.size();
  key_block_left_ -= key.size();
  RowEntry& e = rows_.emplace_back();
  e.first = stored;
  it->second = &e;
  return {&e, true};
}

KeptFrame::RowEntry* KeptFrame::find_row(std::string_view key) {
  auto it = row_at_.find(key);
  return it == row_at_.end() ? nullptr : it->second;
}

void KeptFrame::Shape::add(uint64_t seq) {
  if (seqs.empty() || seqs.back() < seq) {
    seqs.push_back(seq);
    return;
  }
  const auto it = std::lower_bound(seqs.begin(), seqs.end(), seq);
  if (it == seqs.end() || *it != seq) seqs.insert(it, seq);
}

void KeptFrame::Shape::remove(uint64_t seq) {
  const auto it = std::lower_bound(seqs.begin(), seqs.end(), seq);
  if (it != seqs.end() && *it == seq) seqs.erase(it);
}

namespace {

// The position in the book of a value its find() gave (a pointer into its entries).
std::size_t position_in(const Record& book, const Value* v) {
  const auto* first = reinterpret_cast<const char*>(&book.entries().front().second);
  return static_cast<std::size_t>(reinterpret_cast<const char*>(v) - first) / sizeof(Record::Entry);
}

}  // namespace

void KeptFrame::start_whole(const Record& book, Taken& out) {
  out.clear();
  out.whole = true;
  out.started = true;
  out.rows.reserve(book.size());
}

void KeptFrame::take_whole(const Record& book, Taken& out) {
  start_whole(book, out);
  ChangeMarks none;
  std::size_t budget = static_cast<std::size_t>(-1);
  take_step(book, none, out, budget);
}

void KeptFrame::take(const Record& book, ChangeMarks& marks, Taken& out) {
  out.clear();
  std::size_t budget = static_cast<std::size_t>(-1);
  take_step(book, marks, out, budget);
}

void KeptFrame::note_marks(ChangeMarks::Taken&& marks, Taken& out) const {
  // The keys are only kept here: the steps look them up, a few at a time.
  if (!marks.keys.empty()) out.unpacked_later.push_back(std::move(marks.keys));
  if (marks.groups.empty()) return;
  group_rows(out);
  for (const std::string& g : marks.groups) {
    if (!out.whole)
      if (auto it = groups_.find(g); it != groups_.end())
        for (const RowEntry* e : it->second) out.marked.emplace_back(e->first);
    if (auto it = out.groups.find(g); it != out.groups.end()) out.pending_rows.insert(it->second.begin(), it->second.end());
  }
}

bool KeptFrame::take_step(const Record& book, ChangeMarks& marks, Taken& out, std::size_t& budget, bool whole) {
  const auto& entries = book.entries();
  if (!out.started) {
    ChangeMarks::Taken m = marks.take();
    // A book that lost a record shifted its later records: their book order is read afresh.
    if (whole || m.all || !kept_ || entries.size() < seen_ || (seen_ > 0 && !(entries[seen_ - 1].first == last_key_))) {
      start_whole(book, out);
    } else {
      out.clear();
      out.started = true;
      out.from = seen_;
      note_marks(std::move(m), out);
    }
  } else {
    ChangeMarks::Taken m = marks.take();
    // A record lost since the last step shifts the records after it (the keys are unique, so the
    // last record copied then stands elsewhere): the take starts over from the whole book.
    const std::size_t copied = out.from + out.rows.size();
    const bool lost = entries.size() < copied ||
                      (!out.rows.empty() && !(entries[copied - 1].first == out.rows.back().first)) ||
                      (!out.whole && out.from > 0 && !(entries[out.from - 1].first == last_key_));
    if (lost || m.all)
      start_whole(book, out);
    else
      note_marks(std::move(m), out);
  }
  // The marked keys: a row the frame holds is copied (again) by its key; a record a step copied
  // already among `rows` is copied again; one further on is copied when reached. A key looked
  // up costs as much as some copies (hashing, and cache misses in two big tables).
  constexpr std::size_t kLookUp = 16;
  if (budget == static_cast<std::size_t>(-1)) unpack_marks(out);  // one hold: no step between
  while (out.marked_at < out.marked.size() && budget >= kLookUp) {
    budget -= kLookUp;
    const std::string& k = out.marked[out.marked_at++];
    const Value key(k);
    const Value* v = book.find(key);
    if (!out.whole && row_at_.count(k)) {
      if (!v) {  // a record the frame holds is gone
        start_whole(book, out);
        break;
      }
      auto [at, fresh] = out.keyed_at.try_emplace(k, out.keyed.size());
      if (fresh)
        out.keyed.emplace_back(key, *v);
      else
        out.keyed[at->second].second = *v;
    } else if (v) {
      const std::size_t p = position_in(book, v);
      if (p >= out.from && p < out.from + out.rows.size()) out.rows[p - out.from].second = *v;
    }
  }
  for (auto it = out.pending_rows.begin(); it != out.pending_rows.end() && budget > 0; --budget) {
    out.rows[*it].second = entries[out.from + *it].second;
    it = out.pending_rows.erase(it);
  }
  // The records not copied yet, in book order. Each copy bumps a record body's reference count,
  // a cache miss on a big book; the bodies a few entries ahead are fetched meanwhile so the
  // misses overlap.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = out.from + out.rows.size(); i < entries.size() && budget > 0; ++i, --budget) {
    if (i + kAhead < entries.size() && entries[i + kAhead].second.is_map()) entries[i + kAhead].second.as_map().prefetch();
    out.rows.push_back(entries[i]);
  }
  ++out.steps;
  return out.unpacked_later.empty() && out.marked_at == out.marked.size() && out.pending_rows.empty() &&
         out.from + out.rows.size() == entries.size();
}

void KeptFrame::unpack_marks(Taken& out) {
  if (out.marked_at == out.marked.size()) {
    out.marked.clear();
    out.marked_at = 0;
  }
  for (auto& keys : out.unpacked_later)
    while (!keys.empty()) out.marked.push_back(std::move(keys.extract(keys.begin()).value()));
  out.unpacked_later.clear();
}

void KeptFrame::between_steps(Taken& out) const {
  group_rows(out);
  unpack_marks(out);
}

void KeptFrame::group_rows(Taken& out) const {
  if (rule_.group_column.empty()) {
    out.grouped = out.rows.size();
    return;
  }
  const Value column(rule_.group_column);
  for (; out.grouped < out.rows.size(); ++out.grouped) {
    const Value& v = out.rows[out.grouped].second;
    if (!v.is_map()) continue;
    if (const Value* g = v.as_map().find(column)) out.groups[books::plain(*g)].push_back(out.grouped);
  }
}

KeptFrame::Shape* KeptFrame::shape_of(const Record& r) {
  if (last_shape_ && last_shape_->keys.size() == r.size()) {
    std::size_t i = 0;
    for (const auto& [k, v] : r) {
      if (!k.is_str() || k.as_str() != last_shape_->keys[i]) break;
      ++i;
    }
    if (i == r.size()) return last_shape_;
  }
  std::string joined;
  for (const auto& [k, v] : r) {
    if (!k.is_str()) throw TableError("a column name must be a text, not " + std::string(k.type_name()));
    joined += k.as_str();
    joined += '\x1f';
  }
  auto& slot = shapes_[joined];
  if (!slot) {
    slot = std::make_unique<Shape>();
    for (const auto& [k, v] : r) slot->keys.push_back(k.as_str());
    if (!rule_.group_column.empty())
      if (auto it = std::find(slot->keys.begin(), slot->keys.end(), rule_.group_column); it != slot->keys.end())
        slot->group_at = static_cast<std::size_t>(it - slot->keys.begin());
  }
  last_shape_ = slot.get();
  return slot.get();
}

const std::vector<uint8_t>* KeptFrame::kinds_of(const Record& r) {
  scratch_kinds_.clear();
  for (const auto& [k, v] : r) scratch_kinds_.push_back(kind_bit(v));
  if (last_kinds_ && *last_kinds_ == scratch_kinds_) return last_kinds_;
  auto it = kind_patterns_.find(scratch_kinds_);
  if (it == kind_patterns_.end()) it = kind_patterns_.insert(scratch_kinds_).first;
  last_kinds_ = &*it;
  return last_kinds_;
}

void KeptFrame::count(const Row& row, int by) {
  const std::vector<uint8_t>& kinds = *row.kinds;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i]) kinds_[row.shape->keys[i]][static_cast<std::size_t>(std::countr_zero(kinds[i]))] += by;
}

bool KeptFrame::schema_holds() const {
  std::vector<const Shape*> live;
  for (const auto& [joined, s] : shapes_)
    if (!s->seqs.empty()) live.push_back(s.get());
  std::sort(live.begin(), live.end(), [](const Shape* a, const Shape* b) { return a->seqs.front() < b->seqs.front(); });
  std::unordered_set<std::string_view> seen;
  std::size_t c = 0;
  const auto& cols = table_->columns();
  for (const Shape* s : live)
    for (const std::string& k : s->keys) {
      if (!seen.insert(k).second) continue;
      if (c >= cols.size() || cols[c].name() != k) return false;
      uint8_t mask = 0;
      if (auto it = kinds_.find(k); it != kinds_.end())
        for (std::size_t b = 0; b < kind_bits; ++b)
          if (it->second[b]) mask |= static_cast<uint8_t>(1u << b);
      if (dtype_of_kinds(mask) != cols[c].dtype()) return false;
      ++c;
    }
  return c == cols.size();
}

KeptFrame::PlaceColumns KeptFrame::place_columns(const Table& t) const {
  PlaceColumns c;
  switch (rule_.order) {
    case FrameRule::Order::Book: break;
    case FrameRule::Order::DateAndId:
      // Without either column the frame keeps book order.
      if (t.has_column("OpenDate") && t.has_column(rule_.id_column)) {
        c.a = &t.column("OpenDate");
        c.b = &t.column(rule_.id_column);
      }
      break;
    case FrameRule::Order::LastTradeByTime:
      // Throws when either is missing, as reading the first row's would.
      c.a = &t.column("TradeDate");
      c.b = &t.column("TradeTime");
      break;
  }
  return c;
}

KeptFrame::Place KeptFrame::place_of(const PlaceColumns& cols, size_t j, uint64_t seq) const {
  Place p;
  p.seq = seq;
  auto put = [](bool& has, int64_t& at, std::optional<int64_t> v) {
    has = v.has_value();
    at = v.value_or(0);
  };
  switch (rule_.order) {
    case FrameRule::Order::Book: break;
    case FrameRule::Order::DateAndId:
      if (cols.a) {
        put(p.has_a, p.a, books::int_sort_key(*cols.a, j, false));
        put(p.has_b, p.b, books::int_sort_key(*cols.b, j, true));
      }
      break;
    case FrameRule::Order::LastTradeByTime: {
      const Column& d = *cols.a;
      const Column& tm = *cols.b;
      if (!d.is_null(j) && !tm.is_null(j)) put(p.has_a, p.a, books::datetime_seconds(d.get(j), tm.get(j)));
      break;
    }
  }
  return p;
}

std::string KeptFrame::lot_of(const Table& t, size_t j) const {
  std::string key;
  for (const std::string& c : kLotColumns) key += cell_key(t.column(c), j);
  return key;
}

size_t KeptFrame::position_of(const Place& p) const {
  return static_cast<size_t>(std::lower_bound(places_.begin(), places_.end(), p) - places_.begin());
}

void KeptFrame::build_whole(Taken& t) {
  const std::size_t keep_seen = seen_;
  const Value keep_last = last_key_;
  const std::size_t keep_wholes = whole_builds_, keep_patches = patches_, keep_in_place = commits_in_place_,
                    keep_copied = commits_copied_, keep_from_spare = commits_from_spare_;
  reset();
  whole_builds_ = keep_wholes;
  patches_ = keep_patches;
  commits_in_place_ = keep_in_place;
  commits_copied_ = keep_copied;
  commits_from_spare_ = keep_from_spare;
  seen_ = keep_seen;
  last_key_ = keep_last;
  std::vector<const Record*> records;
  records.reserve(t.rows.size());
  for (const auto& [k, v] : t.rows) records.push_back(&v.as_map());
  const std::size_t n = records.size();
  // Room for a quarter more rows: see the frame below.
  // What building read of each entry (its column, its kind) gives each row's shape and kinds
  // without reading the record again: a big book's records are far apart in memory.
  Table::EntryFacts facts;
  Table all = Table::from_records(records, n + n / 4, &facts);
  const bool trades = rule_.order == FrameRule::Order::LastTradeByTime;
  std::vector<Row*> by_seq(n);
  // Each pattern of columns stands for a shape, each pattern of kinds for a kinds pattern: found
  // once, at the first record of it.
  std::vector<Shape*> shape_at(facts.columns.size(), nullptr);
  std::vector<const std::vector<uint8_t>*> kinds_at(facts.kinds.size(), nullptr);
  // Rows by their two patterns, in runs: the kinds are counted by column once per pair below (a
  // look-up by column name per cell is most of the time of a big book otherwise).
  struct Run {
    uint32_t columns, kinds;
    std::size_t rows;
  };
  std::vector<Run> runs;
  const PlaceColumns place_cols = n ? place_columns(all) : PlaceColumns{};
  row_at_.reserve(n);
  std::string scratch, group;
  const uint8_t text_kind = kind_bit(Value(""));
  const Column* group_texts = !rule_.group_column.empty() && all.has_column(rule_.group_column) &&
                                      all.column(rule_.group_column).dtype() == DType::String
                                  ? &all.column(rule_.group_column)
                                  : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    Row r;
    r.seq = i;
    const uint32_t cp = facts.record_columns[i], kp = facts.record_kinds[i];
    if (!shape_at[cp]) shape_at[cp] = shape_of(*records[i]);
    if (!kinds_at[kp]) kinds_at[kp] = &*kind_patterns_.insert(facts.kinds[kp]).first;
    r.shape = shape_at[cp];
    r.kinds = kinds_at[kp];
    if (!runs.empty() && runs.back().columns == cp && runs.back().kinds == kp)
      ++runs.back().rows;
    else
      runs.push_back({cp, kp, 1});
    group.clear();
    if (r.shape->group_at != std::string::npos) {
      // A text is read from its column (the record is not touched again), anything else from
      // the record as the marks name it.
      if (group_texts && facts.kinds[kp][r.shape->group_at] == text_kind)
        group = group_texts->str_at(i);
      else
        group = books::plain(records[i]->entries()[r.shape->group_at].second);
    }
    r.shape->seqs.push_back(r.seq);  // ascending: the rows come in book order
    r.place = place_of(place_cols, i, r.seq);
    RowEntry* slot = row_of(key_view(t.rows[i].first, scratch)).first;
    if (trades) {
      r.lot = &lots_[lot_of(all, i)];
      lot_put(*r.lot, r.seq, slot->first);
    }
    r.shown = !trades;
    slot->second = r;
    if (!rule_.group_column.empty()) join_group(*slot, group);
    by_seq[i] = &slot->second;
  }
  for (const Run& run : runs) {
    const Shape& shape = *shape_at[run.columns];
    const std::vector<uint8_t>& kinds = facts.kinds[run.kinds];
    for (std::size_t c = 0; c < kinds.size(); ++c)
      if (kinds[c]) kinds_[shape.keys[c]][static_cast<std::size_t>(std::countr_zero(kinds[c]))] += static_cast<uint32_t>(run.rows);
  }
  facts = Table::EntryFacts();
  next_seq_ = n;
  std::vector<size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Row& r = *by_seq[i];
    if (trades) r.shown = r.lot->back().first == r.seq;
    if (r.shown) order.push_back(i);
  }
  // A book is mostly in file order already (lots opened day by day, ids rising): then the
  // order is kept as it is, the frame built from the records themselves.
  auto by_place = [&](size_t a, size_t b) { return by_seq[a]->place < by_seq[b]->place; };
  const bool sorted = std::is_sorted(order.begin(), order.end(), by_place);
  if (!sorted) std::stable_sort(order.begin(), order.end(), by_place);
  const bool whole_book = sorted && order.size() == n;
  // The frame with room for a quarter more rows: the rows a day appends go in without the
  // columns moving whole to bigger buffers (fresh pages, a cost of a whole build's size, and one
  // no edit under data_lock may make) at the first patches.
  *table_ = n && !whole_book ? taken_with_room(all, order, n + n / 4) : std::move(all);
  // A frame this big seldom gets patches small enough to make in place while a day's fills come
  // in: its spare is made now, where its cost is counted with the whole build (see commit_copy).
  if (table_->height() >= kSpareRows) spare_ = copied_with_room(*table_, n + n / 4);
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    places_.push_back(by_seq[order[pos]]->place);
  }
  if (!rule_.left_out.empty())
    for (std::size_t c = 0; c < table_->width(); ++c)
      if (table_->columns()[c].name() == rule_.left_out) left_out_ = c;
  const CsvWriteOptions o = csv_options();
  header_ = table_->csv_header(o, left_out_);
  const bool lines = file_writable();
  for (std::size_t r = 0; r < table_->height(); ++r) {
    scratch_line_.clear();
    if (lines) table_->append_csv_row(scratch_line_, r, o, left_out_);
    text_.push_back(scratch_line_);
  }
  kept_ = true;
}

bool KeptFrame::apply(Taken& t) {
  // The book as taken: what the next take finds appended after it.
  seen_ = t.from + t.rows.size();
  if (!t.rows.empty())
    last_key_ = t.rows.back().first;
  else if (t.whole)
    last_key_ = Value();
  try {
    if (t.whole) {
      build_whole(t);
      ++whole_builds_;
      return true;
    }
    if (!kept_) return false;
    commit_copy();  // edits a caller left pending come first
    const bool trades = rule_.order == FrameRule::Order::LastTradeByTime;
    // The rows these records replace leave the counts (shapes, kinds, groups, lots).
    struct Change {
      std::string key;
      const Record* rec;
      bool had = false;
      bool was_shown = false;
      Place old_place{};
      Shape* old_shape = nullptr;
      Row* row = nullptr;  // its entry in rows_ (stays put)
      std::string_view stored;  // its key there
    };
    std::vector<Change> changes;
    changes.reserve(t.keyed.size() + t.rows.size());
    std::unordered_set<Lot*> touched_lots;
    // The rows the frame holds first, then the appended ones in book order (their order numbers
    // follow it).
    std::vector<const Record::Entry*> taken;
    taken.reserve(t.keyed.size() + t.rows.size());
    for (const auto& e : t.keyed) taken.push_back(&e);
    for (const auto& e : t.rows) taken.push_back(&e);
    for (const Record::Entry* e : taken) {
      const auto& [k, v] = *e;
      Change c{key_text(k), &v.as_map()};
      if (RowEntry* it = find_row(c.key)) {
        Row& r = it->second;
        c.had = true;
        c.was_shown = r.shown;
        c.old_place = r.place;
        count(r, -1);
        c.old_shape = r.shape;  // its number leaves the shape below, if it changes shape
        if (r.group) leave_group(*it);
        if (trades) {
          lot_erase(*r.lot, r.seq);
          touched_lots.insert(r.lot);
        }
      }
      changes.push_back(std::move(c));
    }
    // Their new rows enter them.
    std::string group;
    for (Change& c : changes) {
      RowEntry* slot = row_of(c.key).first;
      c.row = &slot->second;
      c.stored = slot->first;
      Row& r = *c.row;
      if (!c.had) r.seq = next_seq_++;
      r.shape = shape_of(*c.rec);
      r.kinds = kinds_of(*c.rec);
      if (!rule_.group_column.empty()) {
        group.clear();
        if (r.shape->group_at != std::string::npos) group = books::plain(c.rec->entries()[r.shape->group_at].second);
        join_group(*slot, group);
      }
      count(r, 1);
      if (r.shape != c.old_shape) {
        if (c.old_shape) c.old_shape->remove(r.seq);
        r.shape->add(r.seq);
      }
    }
    if (!schema_holds()) return false;
    // The changed rows converted as the frame's columns hold them; each record's values reach
    // their columns through its shape's column numbers (worked out once per shape).
    const Table& table = *table_;
    const std::size_t width = table.width();
    std::unordered_map<const Shape*, std::vector<std::size_t>> column_of;
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (std::size_t c = 0; c < width; ++c) by_name.emplace(table.columns()[c].name(), c);
    std::vector<const Value*> cells(changes.size() * width, nullptr);
    for (std::size_t j = 0; j < changes.size(); ++j) {
      const Shape* s = changes[j].row->shape;
      auto [it, fresh_shape] = column_of.try_emplace(s);
      if (fresh_shape)
        for (const std::string& k : s->keys) it->second.push_back(by_name.at(k));
      std::size_t pos = 0;
      for (const auto& [k, v] : *changes[j].rec) cells[j * width + it->second[pos++]] = &v;
    }
    std::vector<Column> cols;
    cols.reserve(width);
    const Value none;
    for (std::size_t c = 0; c < width; ++c) {
      const Column& col = table.columns()[c];
      Column out(col.name(), col.dtype());
      out.reserve(changes.size());
      for (std::size_t j = 0; j < changes.size(); ++j) {
        const Value* v = cells[j * width + c];
        out.push(v ? *v : none);
      }
      cols.push_back(std::move(out));
    }
    const Table fresh = Table::from_columns(std::move(cols), changes.size());
    const PlaceColumns fresh_cols = changes.empty() ? PlaceColumns{} : place_columns(fresh);
    for (std::size_t j = 0; j < changes.size(); ++j) {
      Row& r = *changes[j].row;
      r.place = place_of(fresh_cols, j, r.seq);
      r.shown = !trades;
      if (trades) {
        r.lot = &lots_[lot_of(fresh, j)];
        lot_put(*r.lot, r.seq, changes[j].stored);
        touched_lots.insert(r.lot);
      }
    }
    // Trades: each touched lot shows its last record only.
    std::vector<size_t> erase_at;
    if (trades) {
      std::unordered_set<std::string_view> changed;
      for (const Change& c : changes) changed.insert(c.stored);
      for (const Lot* lot : touched_lots) {
        if (lot->empty()) continue;
        const std::string_view last = lot->back().second;
        for (const auto& [seq, key] : *lot) {
          if (changed.count(key)) continue;
          Row& r = find_row(key)->second;
          if (key == last && !r.shown) return false;  // a row the frame never held: start over
          if (key != last && r.shown) {
            erase_at.push_back(position_of(r.place));
            r.shown = false;
          }
        }
        if (changed.count(last)) find_row(last)->second.shown = true;
      }
    }
    const CsvWriteOptions o = csv_options();
    const bool lines = file_writable();
    // The frame's edits are listed here and made below, or later (see pending()); a changed
    // row's line is rendered from `fresh`, whose row j holds exactly the cells the edit writes.
    std::vector<Edit> edits;
    auto line_of = [&](std::size_t j) -> const std::string& {
      scratch_line_.clear();
      if (lines) fresh.append_csv_row(scratch_line_, j, o, left_out_);
      return scratch_line_;
    };
    // A row that keeps its place is written over; the others leave and come in again.
    std::vector<size_t> inserts;
    for (std::size_t j = 0; j < changes.size(); ++j) {
      const Change& c = changes[j];
      const Row& r = *c.row;
      if (c.was_shown && r.shown && c.old_place == r.place) {
        const size_t pos = position_of(r.place);
        edits.push_back({Edit::Set, pos, j});
        if (lines) text_.set(pos, line_of(j));
        continue;
      }
      if (c.was_shown) erase_at.push_back(position_of(c.old_place));
      if (r.shown) inserts.push_back(j);
    }
    std::sort(erase_at.rbegin(), erase_at.rend());
    for (size_t pos : erase_at) {
      edits.push_back({Edit::Erase, pos, 0});
      places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(pos));
      text_.erase(pos);
    }
    std::sort(inserts.begin(), inserts.end(),
              [&](size_t a, size_t b) { return changes[a].row->place < changes[b].row->place; });
    for (size_t j : inserts) {
      const Row& r = *changes[j].row;
      const size_t pos = position_of(r.place);
      const auto at = static_cast<std::ptrdiff_t>(pos);
      edits.push_back({Edit::Insert, pos, j});
      places_.insert(places_.begin() + at, r.place);
      text_.insert(pos, line_of(j));
    }
    pending_ = std::move(edits);
    pending_from_ = fresh;
    // Nobody else holds the frame: nobody can read it while it is edited.
    if (table_.use_count() == 1) make_pending_here();
    ++patches_;
    return true;
  } catch (...) {
    reset();
    throw;
  }
}

void KeptFrame::make_pending_here() {
  after_last_holder();
  table_->edit_rows(pending_, pending_from_);
  // The spare keeps the edits to catch up with, while they are few beside it; else it is let go
  // of at the next call without data_lock (it may be big).
  if (spare_ && !spare_stale_) {
    spare_logged_ += pending_.size();
    spare_log_.emplace_back(std::move(pending_), std::move(pending_from_));
    if (spare_logged_ * spare_ratio_ > spare_->height()) spare_stale_ = true;
  }
  pending_.clear();
  pending_from_ = Table();
}

std::size_t KeptFrame::edit_cells(std::size_t most) const {
  const Table& t = *table_;
  const std::size_t width = t.width();
  // The cells written and shifted: the edits come as apply() lists them (the rows written over,
  // then the ones leaving from the last, then the ones coming in from the first).
  std::size_t h = t.height(), cells = 0, inserts = 0;
  for (const Edit& e : pending_) {
    switch (e.kind) {
      case Edit::Set: cells += width; break;
      case Edit::Erase: cells += (h - e.pos) * width; --h; break;
      case Edit::Insert: cells += (h - e.pos + 1) * width; ++h; ++inserts; break;
    }
    if (cells > most) return std::string::npos;  // before the room is read: the lock is held
  }
  for (std::size_t c = 0; c < width; ++c) {
    const Column& col = t.columns()[c];
    std::size_t bytes = 0, dead = 0;
    if (col.dtype() == DType::String) {
      // The bytes a text written adds, and the ones a text written over or removed leaves dead
      // (counted high: a row written over and then removed leaves both).
      const Column& from = pending_from_.columns()[c];
      for (const Edit& e : pending_) {
        if (e.kind != Edit::Erase) bytes += from.str_at(e.row).size();
        if (e.kind == Edit::Set) dead += from.str_at(e.row).size();
        if (e.kind != Edit::Insert && e.pos < t.height()) dead += col.str_at(e.pos).size();
      }
    }
    if (!col.has_room(inserts, bytes, dead)) return std::string::npos;
  }
  return cells;
}

bool KeptFrame::commit_in_place(const Value& twin, std::size_t& cells) {
  if (pending_.empty()) return true;
  const long holders = table_.use_count();
  const bool alone = holders == 1 || (holders == 2 && twin.is_table() && twin.as_table().get() == table_.get());
  if (!alone) return false;
  const std::size_t need = edit_cells(cells);
  if (need == std::string::npos) return false;
  cells -= need;
  try {
    make_pending_here();
  } catch (...) {
    reset();  // edits cut short leave the frame to start over from the whole book
    throw;
  }
  ++commits_in_place_;
  return true;
}

void KeptFrame::commit_copy() {
  if (spare_stale_) drop_spare();
  if (pending_.empty()) return;
  try {
    copy_pending();
  } catch (...) {
    reset();  // a frame or spare edited in part is not kept: the next take builds it whole
    throw;
  }
}

void KeptFrame::copy_pending() {
  if (table_.use_count() == 1) {  // nobody else holds it: edited where it is
    make_pending_here();
    ++commits_in_place_;
    return;
  }
  ++commits_copied_;
  std::shared_ptr<Table> next;
  if (spare_ && spare_.use_count() == 1) {
    after_last_holder();
    // A spare nobody holds any more (the book and its readers let go of it): brought up to date
    // by the edits made since it was the frame, instead of copying every cell again.
    for (const auto& [edits, from] : spare_log_) spare_->edit_rows(edits, from);
    next = std::move(spare_);
    ++commits_from_spare_;
  } else {
    std::size_t rows = table_->height();
    for (const Edit& e : pending_) rows += e.kind == Edit::Insert;
    next = copied_with_room(*table_, rows + rows / 4);
  }
  next->edit_rows(pending_, pending_from_);
  // A frame many times the size of its patch keeps the frame it leaves as the spare for the next
  // patch that cannot be made in place: copying it each time would cost far more than the
  // patches. A frame that grows by as much as it holds is copied (one frame held, not two).
  drop_spare();
  if (table_->height() > spare_ratio_ * pending_.size()) {
    spare_ = std::move(table_);
    spare_logged_ = pending_.size();
    spare_log_.emplace_back(std::move(pending_), std::move(pending_from_));
  }
  table_ = std::move(next);
  pending_.clear();
  pending_from_ = Table();
}

void KeptFrame::drop_spare() {
  spare_.reset();
  spare_log_.clear();
  spare_logged_ = 0;
  spare_stale_ = false;
}

bool KeptFrame::file_writable() const noexcept {
  for (std::size_t c = 0; c < table_->width(); ++c)
    if (c != left_out_ && table_->columns()[c].dtype() == DType::Object) return false;
  return true;
}

std::vector<std::string_view> KeptFrame::file_pieces() const {
  std::vector<std::string_view> out;
  out.emplace_back(header_);
  text_.pieces(out);
  return out;
}

Table KeptFrame::file_frame() const {
  return left_out_ == std::string::npos ? *table_ : table_->drop({rule_.left_out});
}

}  // namespace fg
