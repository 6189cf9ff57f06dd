// The back-test data object's contents: the alignment of the frames on their time axis and the
// store's members, each behind the store's mutex.
#include "backtest/backtest_store.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <stdexcept>
#include <utility>

#include "backtest/derived_columns.hpp"
#include "core/textforms.hpp"
#include "frame/quote_layout.hpp"
#include "platform/records/record_kinds.hpp"

namespace fg {

namespace {

const char kDatetime[] = "datetime";
const char kInstrumentId[] = "InstrumentID";

// The frame's `datetime` column, which must hold date-times (a column of nulls only holds none).
const FieldColumn& instants_of(const HeldFrame& t, size_t k) {
  const FieldColumn* found = t.find(kDatetime);
  if (!found) throw KeyError(repr(Value(kDatetime)));
  const FieldColumn& c = *found;
  if (c.dtype() != DType::DateTime && c.dtype() != DType::Null)
    throw TypeError(std::string("data_dfs[") + std::to_string(k) + "]['datetime'] holds " +
                    dtype_name(c.dtype()) + ", not date-times");
  return c;
}

// A frame's first row as a quote: with the columns the frame lacks derived, as the replay's rows
// (a frame of that row alone, so the cost does not follow the frame's length).
Record quote_of_first_row(const HeldFrame& t) {
  Record first = t.row(0);
  auto alone = HeldFrame::of_table(std::make_shared<const Table>(Table::from_records({first})));
  auto derived = with_derived_columns(alone);
  return derived == alone ? first : derived->row(0);
}

}  // namespace

// ------------------------------------------------------------------ replay sources

size_t ReplaySource::steps() const noexcept { return present ? instants->size() : frame->height(); }

int64_t ReplaySource::row_at(size_t s) const noexcept {
  if (!present) return static_cast<int64_t>(s);
  const auto at = std::lower_bound(present->begin(), present->end(), static_cast<int64_t>(s),
                                   [](const Present& p, int64_t step) { return p.step < step; });
  return at != present->end() && at->step == static_cast<int64_t>(s) ? at->row : -1;
}

Record ReplaySource::row(size_t s) const {
  if (!present) return frame->row(s);
  const int64_t r = row_at(s);
  if (r >= 0) {
    Record row = frame->row(static_cast<size_t>(r));
    if (!frame->find(kInstrumentId)) row.append_new(Value(kInstrumentId), Value());
    return row;
  }
  Record b = blank;
  b.set(Value(kDatetime), Value(DateTime{(*instants)[s]}));
  return b;
}

// ------------------------------------------------------------------ replay rows

namespace {

// One key layout per sequence of keys, kept for the process (records point at their layout): a
// replay's rows and the quotes the engine makes of them find their keys through its shared table.
// Null when a key is not an interned text (the rows then carry no layout).
const KeyLayout* layout_for(const Record& proto) {
  std::vector<std::string> keys;
  keys.reserve(proto.size() + 2);
  for (const auto& [k, v] : proto.entries()) {
    if (!k.interned()) return nullptr;
    keys.push_back(k.as_str());
  }
  // Rows that hold every depth member of the quote layout take a layout the quote layout's
  // places are known in: the quote engine reads and writes them by position.
  if (const KeyLayout* extended = extended_quote_layout(keys)) return extended;
  // The quote engine appends these two to the quotes it makes, so they keep the layout.
  for (const char* added : {"price_decs", "ins_class"})
    if (!proto.contains(Value::key(added))) keys.emplace_back(added);
  static std::mutex mu;
  static std::map<std::vector<std::string>, std::unique_ptr<KeyLayout>> made;
  std::lock_guard lk(mu);
  std::unique_ptr<KeyLayout>& layout = made[keys];
  if (!layout) layout = std::make_unique<KeyLayout>(std::vector<std::string_view>(keys.begin(), keys.end()));
  return layout.get();
}

size_t place_of(const Record& r, const Value& key) {
  const auto& entries = r.entries();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].first == key) return i;
  throw std::logic_error("a replay row lacks the key " + repr(key));
}

// How many rows ahead of the one written its columns' cells are asked for: a cache line of
// 8-byte cells further on.
constexpr size_t kCellsAhead = 8;

// Whether `quote` holds a row made from this prototype (the same keys in the same places).
bool made_here(const Record& quote, const Record& proto) {
  if (quote.size() != proto.size() || quote.layout() != proto.layout()) return false;
  if (proto.layout()) return true;
  const auto &a = quote.entries(), &b = proto.entries();
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].first.same_word(b[i].first) && !(a[i].first == b[i].first)) return false;
  return true;
}

}  // namespace

ReplayRows::Plan ReplayRows::plan_of(const ReplaySource& source) {
  Plan p;
  p.source = source;
  // Interned keys, so the rows carry a layout (see layout_for).
  const Record& blank = blank_record(RecordKind::Quote);
  p.proto.reserve(blank.size() + source.frame->columns().size() + 2);
  for (const auto& [k, v] : blank.entries()) p.proto.append_new(k.is_str() ? Value::key(k.as_str()) : k, v);
  const Value id_key(kInstrumentId), time_key(kDatetime);
  for (const FieldColumn& c : source.frame->columns()) {
    const Value key = Value::key(c.name());
    if (!p.proto.contains(key)) p.proto.set(key, Value());
  }
  // An aligned source's blank rows carry the step's instant, a frame without columns too.
  if (source.present && !p.proto.contains(Value::key(kDatetime))) p.proto.set(Value::key(kDatetime), Value());
  if (const KeyLayout* layout = layout_for(p.proto)) p.proto.stamp(*layout);
  for (const FieldColumn& c : source.frame->columns()) {
    p.at.push_back(place_of(p.proto, Value(c.name())));
    p.readers.push_back(c.reader());
    FieldColumn::CellReader& r = p.readers.back();
    r.place = static_cast<uint32_t>(p.at.back());
    if (r.form != FieldColumn::CellReader::Form::Column && p.blocked.size() < 64) {
      p.blocked_readers.push_back(p.readers.size() - 1);
      p.blocked.push_back({r.place, r.form});
    } else {
      p.direct.push_back(p.readers.size() - 1);
    }
    p.id_column = p.id_column || c.name() == kInstrumentId;
  }
  p.id_at = place_of(p.proto, id_key);
  if (source.present) p.time_at = place_of(p.proto, time_key);
  return p;
}

bool ReplayRows::fill(size_t s, size_t k, Record& quote) const {
  return fill_row(k, s, plans_[k].source.row_at(s), quote);
}

bool ReplayRows::fill(Cursor& at, Record& quote) const {
  return fill_row(at.source_, at.step_, at.row_, quote, &at.blocks_[at.source_]);
}

namespace {

using Form = FieldColumn::CellReader::Form;

// n cells of a fixed-width column from row `first` on, each as a word, every `stride` words.
template <class T, class Word>
void gather(const FieldColumn::CellReader& c, size_t first, size_t n, uint64_t* out, size_t stride, Word word) {
  const T* cells = static_cast<const T*>(c.cells) + first;
  for (size_t i = 0; i < n; ++i) out[i * stride] = word(cells[i]);
}

template <class T>
uint64_t int_word(T x) {
  return static_cast<uint64_t>(static_cast<int64_t>(x));
}

// The value of a blocked cell's word, as CellReader::write gives it.
Value word_value(Form form, uint64_t w) {
  switch (form) {
    case Form::F64:
    case Form::F32: return Value(std::bit_cast<double>(w));
    case Form::Micros: return Value(DateTime{static_cast<int64_t>(w)});
    case Form::Date32: return Value(Date{static_cast<int32_t>(static_cast<int64_t>(w))});
    default: return Value(static_cast<long long>(static_cast<int64_t>(w)));
  }
}

}  // namespace

void ReplayRows::load_block(const Plan& p, Cursor::Block& b, size_t first, size_t height) {
  const size_t n = std::min(kBlockRows, height - first), nb = p.blocked.size();
  b.first = first;
  b.end = first + n;
  b.words.resize(kBlockRows * nb);
  b.nulls.assign(kBlockRows, 0);
  for (size_t j = 0; j < nb; ++j) {
    const FieldColumn::CellReader& c = p.readers[p.blocked_readers[j]];
    uint64_t* out = b.words.data() + j;
    switch (c.form) {
      case Form::F64: gather<double>(c, first, n, out, nb, [](double x) { return std::bit_cast<uint64_t>(x); }); break;
      case Form::F32:
        gather<float>(c, first, n, out, nb, [](float x) { return std::bit_cast<uint64_t>(static_cast<double>(x)); });
        break;
      case Form::I64:
      case Form::Micros: gather<int64_t>(c, first, n, out, nb, int_word<int64_t>); break;
      case Form::I32:
      case Form::Date32: gather<int32_t>(c, first, n, out, nb, int_word<int32_t>); break;
      case Form::I16: gather<int16_t>(c, first, n, out, nb, int_word<int16_t>); break;
      case Form::I8: gather<int8_t>(c, first, n, out, nb, int_word<int8_t>); break;
      case Form::U32: gather<uint32_t>(c, first, n, out, nb, int_word<uint32_t>); break;
      case Form::U16: gather<uint16_t>(c, first, n, out, nb, int_word<uint16_t>); break;
      case Form::U8: gather<uint8_t>(c, first, n, out, nb, int_word<uint8_t>); break;
      case Form::Column: break;  // never blocked
    }
    if (c.validity)
      for (size_t i = 0; i < n; ++i)
        if (c.is_null(first + i)) b.nulls[i] |= uint64_t{1} << j;
  }
}

void ReplayRows::ask_next_block(const Plan& p, const Cursor::Block& b, size_t row, size_t height) {
  // Over the second half of a block, each row asks for every line of the next block's cells of a
  // share of the columns: when the next block is read they are near (it comes some hundred rows
  // of the other sources later), and not asked for so early that the rows between push them out
  // of the cache again. Its reads then wait on no memory, which costs the more the more
  // back-tests share it.
  constexpr size_t kHalf = kBlockRows / 2;
  const size_t i = row - b.first;
  if (i < kHalf || b.end >= height) return;
  const size_t nb = p.blocked.size(), next_end = std::min(b.end + kBlockRows, height);
  for (size_t j = (i - kHalf) * nb / kHalf, to = (i - kHalf + 1) * nb / kHalf; j < to; ++j) {
    const FieldColumn::CellReader& c = p.readers[p.blocked_readers[j]];
    for (size_t at = b.end; at < next_end; at += 64 / c.width) c.prefetch(at);
    c.prefetch(next_end - 1);
  }
}

bool ReplayRows::fill_row(size_t k, size_t s, int64_t r, Record& quote, Cursor::Block* block) const {
  const Plan& p = plans_[k];
  if (!made_here(quote, p.proto)) quote = p.proto;
  const Record::ValuesInPlace v = quote.values_in_place();
  const ReplaySource& src = p.source;
  const std::vector<FieldColumn>& columns = src.frame->columns();
  if (r >= 0) {
    // A source's rows are read one after the other but far apart in time (every other source's
    // row and the owner's reaction come between), too far for the processor to see the pattern:
    // each column's next cache line is asked for while this row is written, so the read of a
    // later row finds it near instead of waiting on memory for every column in turn.
    // The columns are read through their compact readers (the plan's), which the source's frame
    // keeps valid: the row's reads touch a few lines of readers beside the cells themselves.
    const auto row = static_cast<size_t>(r);
    const size_t height = src.frame->height();
    const auto ahead = row + kCellsAhead;
    const bool prefetch = ahead < height;
    if (block && !p.blocked.empty()) {
      if (row < block->first || row >= block->end) load_block(p, *block, row, height);
      const size_t nb = p.blocked.size();
      const uint64_t* words = block->words.data() + (row - block->first) * nb;
      const uint64_t nulls = block->nulls[row - block->first];
      ask_next_block(p, *block, row, height);
      for (size_t j = 0; j < nb; ++j) {
        Value& dst = v[p.blocked[j].place];
        if ((nulls >> j) & 1)
          dst = Value();
        else
          dst = word_value(p.blocked[j].form, words[j]);
      }
      for (size_t c : p.direct) {
        const FieldColumn::CellReader& d = p.readers[c];
        if (prefetch) d.prefetch(ahead);
        d.write(v[d.place], row);
      }
    } else {
      for (const FieldColumn::CellReader& c : p.readers) {
        if (prefetch) c.prefetch(ahead);
        c.write(v[c.place], row);
      }
    }
    // Where the source has no column of the id: None on an aligned source (as its row reads, see
    // ReplaySource::row), else the blank quote's; a blank row may have written "" there.
    if (!p.id_column) v[p.id_at] = src.present ? Value() : p.proto.value_at(p.id_at);
  } else {
    // A blank row of an aligned source: every column None, but the step's instant and an empty id.
    for (size_t c = 0; c < columns.size(); ++c) v[p.at[c]] = Value();
    v[p.time_at] = Value(DateTime{(*src.instants)[s]});
    v[p.id_at] = Value("");
  }
  const Value& id = v[p.id_at];
  return !id.is_none() && !(id.is_str() && id.as_str().empty());
}

void ReplayRows::Cursor::push(size_t k) {
  const ReplaySource& src = rows_->plans_[k].source;
  size_t step = 0;
  if (src.present) {
    if (at_[k] >= src.present->size()) return;  // no row left
    step = static_cast<size_t>((*src.present)[at_[k]].step);
  } else {
    step = at_[k];
  }
  if (step >= rows_->steps_) return;  // past the shortest source
  heap_.push_back(Next{step, k});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

bool ReplayRows::Cursor::next() {
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  const Next n = heap_.back();
  heap_.pop_back();
  const ReplaySource& src = rows_->plans_[n.source].source;
  step_ = n.step;
  source_ = n.source;
  row_ = src.present ? (*src.present)[at_[n.source]].row : static_cast<int64_t>(n.step);
  ++at_[n.source];
  push(n.source);
  return true;
}

ReplayRows::Cursor ReplayRows::cursor() const {
  Cursor c;
  c.rows_ = this;
  c.at_.assign(plans_.size(), 0);
  c.blocks_.resize(plans_.size());
  c.heap_.reserve(plans_.size());
  for (size_t k = 0; k < plans_.size(); ++k) c.push(k);
  return c;
}

ReplayRows BackTestStore::replay_rows() const {
  std::shared_ptr<const Sources> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources = sources_;
  }
  ReplayRows out;
  out.plans_.reserve(sources->size());
  // The quotes carry the columns the engine reads that a frame lacks, derived from its own.
  for (ReplaySource source : *sources) {
    source.frame = with_derived_columns(std::move(source.frame));
    out.plans_.push_back(ReplayRows::plan_of(source));
  }
  if (!sources->empty()) {
    out.steps_ = sources->front().steps();
    for (const ReplaySource& source : *sources) out.steps_ = std::min(out.steps_, source.steps());
  }
  return out;
}

namespace {

// The place of `when` in the axis (which holds it), searched from `from` on, where the axis is at
// most `when`: doubling steps, then a binary search in the last one.
size_t step_from(const std::vector<int64_t>& axis, size_t from, int64_t when) {
  size_t step = 1, low = from;
  while (from + step < axis.size() && axis[from + step] < when) {
    low = from + step;
    step *= 2;
  }
  const size_t high = std::min(axis.size(), from + step + 1);
  return static_cast<size_t>(std::lower_bound(axis.begin() + static_cast<std::ptrdiff_t>(low),
                                              axis.begin() + static_cast<std::ptrdiff_t>(high), when) -
                             axis.begin());
}

}  // namespace

AlignedFrames align_on_time(const HeldFrames& frames) {
  std::vector<int64_t> axis;
  size_t rows = 0;
  for (const auto& f : frames) rows += f->height();
  axis.reserve(rows);
  // Each frame's instants are a run, sorted (frames mostly come in time order); the runs are then
  // united pairwise, so the axis costs rows x log(frames), not rows x log(rows). A union keeps an
  // instant as often as the run that holds it most: each row of a frame then has a step of its
  // own, two rows of one instant too.
  std::vector<size_t> bounds{0};
  for (size_t k = 0; k < frames.size(); ++k) {
    if (frames[k]->is_empty()) continue;  // no instant of its own, no column needed
    const FieldColumn& c = instants_of(*frames[k], k);
    for (size_t i = 0; i < c.size(); ++i)
      if (!c.is_null(i)) axis.push_back(c.int_at(i));
    const auto run = axis.begin() + static_cast<std::ptrdiff_t>(bounds.back());
    if (!std::is_sorted(run, axis.end())) std::sort(run, axis.end());
    if (axis.size() > bounds.back()) bounds.push_back(axis.size());
  }
  if (bounds.size() > 2) {
    std::vector<int64_t> merged(axis.size());
    while (bounds.size() > 2) {
      std::vector<size_t> next{0};
      auto to = merged.begin();
      for (size_t i = 0; i + 1 < bounds.size(); i += 2) {
        const auto at = [&](size_t b) { return axis.begin() + static_cast<std::ptrdiff_t>(bounds[b]); };
        to = i + 2 < bounds.size() ? std::set_union(at(i), at(i + 1), at(i + 1), at(i + 2), to)
                                   : std::copy(at(i), at(i + 1), to);
        next.push_back(static_cast<size_t>(to - merged.begin()));
      }
      axis.swap(merged);
      bounds.swap(next);
    }
  }
  axis.resize(bounds.back());
  axis.shrink_to_fit();

  AlignedFrames out;
  Column times(kDatetime, DType::DateTime);
  times.reserve(axis.size());
  for (int64_t t : axis) times.push_int(t);
  out.union_time = std::make_shared<const Table>(Table::from_columns({std::move(times)}, axis.size()));

  using Present = ReplaySource::Present;
  auto instants = std::make_shared<const std::vector<int64_t>>(std::move(axis));
  for (size_t k = 0; k < frames.size(); ++k) {
    const std::shared_ptr<const HeldFrame>& t = frames[k];
    // A frame without rows gives a source that is blank at every step.
    const FieldColumn* c = t->is_empty() ? nullptr : t->find(kDatetime);
    const size_t rows_of = c ? c->size() : 0;
    std::vector<Present> present;
    present.reserve(rows_of);
    bool ordered = true;
    size_t from = 0;  // the step of the frame's previous row
    for (size_t i = 0; i < rows_of; ++i) {
      if (c->is_null(i)) continue;
      const int64_t when = c->int_at(i);
      // A row at or after the previous one is looked for from there on, in steps that double
      // (its frames' rows lie a few steps apart); an earlier one in the whole axis. Each finds
      // its instant's first step.
      from = !present.empty() && (*instants)[from] <= when ? step_from(*instants, from, when)
                                                           : step_from(*instants, 0, when);
      const Present p{static_cast<int64_t>(from), static_cast<int64_t>(i)};
      ordered = ordered && (present.empty() || present.back().step <= p.step);
      present.push_back(p);
    }
    // Rows out of time order are put in it; rows of one instant keep the frame's order and take
    // that instant's steps one after the other (the axis holds it as often as this frame at
    // least): every row is replayed, the clock standing still between them.
    if (!ordered)
      std::stable_sort(present.begin(), present.end(),
                       [](const Present& a, const Present& b) { return a.step < b.step; });
    int64_t first_before = -1, step_before = -1;
    for (Present& p : present) {
      const int64_t first = p.step;
      p.step = first == first_before ? step_before + 1 : first;
      first_before = first;
      step_before = p.step;
    }
    ReplaySource source;
    source.frame = t;
    source.present = std::make_shared<const std::vector<Present>>(std::move(present));
    source.instants = instants;
    source.blank.reserve(t->width() + 1);
    for (const FieldColumn& col : t->columns()) source.blank.append_new(Value(col.name()), Value());
    source.blank.set(Value(kInstrumentId), Value(""));
    out.sources.push_back(std::move(source));
  }
  return out;
}

// ------------------------------------------------------------------ the store

HeldFrames held_tables(const std::vector<Value>& tables, const char* member) {
  HeldFrames frames;
  frames.reserve(tables.size());
  for (size_t k = 0; k < tables.size(); ++k) {
    if (!tables[k].is_table())
      throw TypeError(std::string(member) + "[" + std::to_string(k) + "] must be a polars DataFrame, not " +
                      tables[k].type_name());
    frames.push_back(HeldFrame::of_table(tables[k].as_table()));
  }
  return frames;
}

BackTestStore::BackTestStore()
    : balance_(0.0),
      data_dfs_(std::make_shared<const Frames>()),
      sources_(std::make_shared<const Sources>()) {}

Record BackTestStore::symbol_infos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return symbol_infos_;
}

void BackTestStore::set_symbol_infos(Record infos) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(symbol_infos_, infos);  // the old one is released after the lock
}

Value BackTestStore::balance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return balance_;
}

void BackTestStore::set_balance(Value balance) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(balance_, balance);
}

bool BackTestStore::draw_line() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return draw_line_;
}

void BackTestStore::set_draw_line(bool draw) {
  std::lock_guard<std::mutex> lock(mutex_);
  draw_line_ = draw;
}

std::vector<Value> BackTestStore::data_dfs() const {
  std::shared_ptr<const Frames> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames = data_dfs_;
  }
  std::vector<Value> out;
  out.reserve(frames->size());
  for (const auto& f : *frames) out.push_back(f->given());
  return out;
}

HeldFrames BackTestStore::data_frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *data_dfs_;
}

void BackTestStore::set_data_dfs(std::vector<Value> tables) { set_data_frames(held_tables(tables, "data_dfs")); }

void BackTestStore::set_data_frames(HeldFrames held) {
  auto frames = std::make_shared<const Frames>(std::move(held));
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(data_dfs_, frames);
}

std::optional<Record> BackTestStore::first_row(const std::string& id) const {
  std::shared_ptr<const Frames> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames = data_dfs_;
  }
  const Value wanted(id);
  for (const auto& f : *frames) {
    const HeldFrame& t = *f;
    if (t.is_empty()) continue;
    const FieldColumn* ids = t.find(kInstrumentId);
    if (!ids) throw KeyError(repr(Value(kInstrumentId)));
    if (ids->get(0) == wanted) return quote_of_first_row(t);
  }
  return std::nullopt;
}

void BackTestStore::set_quote_sources(std::vector<Value> tables) { set_quote_frames(held_tables(tables, "quote_dfs")); }

void BackTestStore::set_quote_frames(HeldFrames frames) {
  auto sources = std::make_shared<Sources>();
  sources->reserve(frames.size());
  for (auto& f : frames) sources->push_back(ReplaySource{std::move(f), nullptr, nullptr, {}});
  std::shared_ptr<const Sources> held = std::move(sources);
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(sources_, held);
}

void BackTestStore::derive_replay(bool sources, bool union_time) {
  if (!sources && !union_time) return;
  // Aligned outside the lock: the frames are a snapshot and the work is proportional to them.
  std::shared_ptr<const Frames> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames = data_dfs_;
  }
  AlignedFrames aligned = align_on_time(*frames);
  std::shared_ptr<const Sources> made = std::make_shared<const Sources>(std::move(aligned.sources));
  std::shared_ptr<const Table> axis = std::move(aligned.union_time);
  std::lock_guard<std::mutex> lock(mutex_);
  if (sources) std::swap(sources_, made);
  if (union_time) std::swap(union_time_, axis);
}

SourceRows BackTestStore::quote_sources() const {
  SourceRows out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.sources_ = sources_;
  return out;
}

size_t BackTestStore::converted_bytes() const {
  std::shared_ptr<const Frames> frames;
  std::shared_ptr<const Sources> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames = data_dfs_;
    sources = sources_;
  }
  std::vector<const HeldFrame*> seen;
  for (const auto& f : *frames) seen.push_back(f.get());
  for (const ReplaySource& s : *sources) seen.push_back(s.frame.get());
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  size_t bytes = 0;
  for (const HeldFrame* f : seen) bytes += f->converted_bytes();
  return bytes;
}

size_t BackTestStore::source_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_->size();
}

size_t BackTestStore::step_count() const {
  std::shared_ptr<const Sources> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources = sources_;
  }
  if (sources->empty()) return 0;
  size_t n = sources->front().steps();
  for (const ReplaySource& s : *sources) n = std::min(n, s.steps());
  return n;
}

std::vector<Record> BackTestStore::step(size_t s) const {
  std::shared_ptr<const Sources> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources = sources_;
  }
  std::vector<Record> rows;
  rows.reserve(sources->size());
  for (const ReplaySource& source : *sources) {
    if (s >= source.steps())
      throw std::out_of_range("replay step " + std::to_string(s) + " beyond the shortest source");
    rows.push_back(source.row(s));
  }
  return rows;
}

Value BackTestStore::union_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return union_time_ ? Value(union_time_) : Value();
}

void BackTestStore::set_union_time(Value table) {
  if (!table.is_none() && !table.is_table())
    throw TypeError(std::string("union_time is a ") + table.type_name() + ", not a frame");
  std::shared_ptr<const Table> axis = table.is_table() ? table.as_table() : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(union_time_, axis);
}

Value BackTestStore::start_datetime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_datetime_;
}

Value BackTestStore::end_datetime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_datetime_;
}

void BackTestStore::set_start_datetime(Value start) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(start_datetime_, start);
}

void BackTestStore::set_end_datetime(Value end) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(end_datetime_, end);
}

std::string BackTestStore::result_file() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_file_;
}

void BackTestStore::set_result_file(std::string folder) {
  // Refused when given, not when the report is written at the end of a replay: a NUL would cut
  // the folder's path there.
  if (folder.find('\0') != std::string::npos)
    throw std::invalid_argument("result_file may not hold a NUL character (it names a folder)");
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(result_file_, folder);
}

void BackTestStore::add_point(Record equity_point) {
  std::lock_guard<std::mutex> lock(mutex_);
  points_.push_back(std::move(equity_point));
}

std::vector<Record> BackTestStore::points() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return points_;
}

}  // namespace fg
