// The indexes of the order and trade books and the store functions that keep them.
#include "trader/common/book_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"

namespace fg::books {

namespace {

// The plain text of a field, or a text no field has when the record lacks it (such a record is
// indexed apart and found by no lookup key).
std::string text_of(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  return v ? plain(*v) : std::string("\x1f<missing>", 10);
}

void insert_sorted(Positions& list, std::size_t pos) {
  auto it = std::lower_bound(list.begin(), list.end(), pos);
  if (it == list.end() || *it != pos) list.insert(it, pos);
}

void remove_sorted(std::unordered_map<std::string, Positions>& m, const std::string& key, std::size_t pos) {
  auto found = m.find(key);
  if (found == m.end()) return;
  Positions& list = found->second;
  auto it = std::lower_bound(list.begin(), list.end(), pos);
  if (it != list.end() && *it == pos) list.erase(it);
  if (list.empty()) m.erase(found);
}

void remove_sorted(std::unordered_map<std::string, PositionSet>& m, const std::string& key, std::size_t pos) {
  auto found = m.find(key);
  if (found == m.end()) return;
  found->second.erase(pos);
  if (found->second.empty()) m.erase(found);
}

void note_facts(OrderIndex& x, const Record& o, std::size_t pos) {
  if (x.facts.size() <= pos) x.facts.resize(pos + 1);
  x.facts[pos].note(o);
}

void note_facts(TradeIndex& x, const Record& t, std::size_t pos) {
  if (x.facts.size() <= pos) x.facts.resize(pos + 1);
  x.facts[pos].note(t);
}

// Moves `pos` from the list under `old_key` to the one under `new_key` when the key has changed.
void move_sorted(std::unordered_map<std::string, Positions>& m, const std::string& old_key, const std::string& new_key,
                 std::size_t pos) {
  if (new_key == old_key) return;
  remove_sorted(m, old_key, pos);
  insert_sorted(m[new_key], pos);
}
void move_sorted(std::unordered_map<std::string, PositionSet>& m, const std::string& old_key,
                 const std::string& new_key, std::size_t pos) {
  if (new_key == old_key) return;
  remove_sorted(m, old_key, pos);
  m[new_key].insert(pos);
}

void add_entry(OrderIndex& x, const Record& o, std::size_t pos) {
  const std::string id = text_of(o, literal_key<"InstrumentID">());
  insert_sorted(x.by_instrument[id], pos);
  for (const std::string& leg : distinct_legs(id)) insert_sorted(x.by_leg[leg], pos);
  x.by_link[link_key(o)].insert(pos);  // a new order comes last: placed in constant time
  const Value* status = o.find(literal_key<"OrderStatus">());
  if (status && is_alive_status(*status)) x.alive.insert(pos);
  note_facts(x, o, pos);
  x.working.note(o, pos);
}

void add_entry(TradeIndex& x, const Record& t, std::size_t pos) {
  insert_sorted(x.by_instrument[text_of(t, literal_key<"InstrumentID">())], pos);
  x.by_link[link_key(t)].insert(pos);
  note_facts(x, t, pos);
}

Record& store_order_indexed(Record& book, OrderIndex& x, const std::string& key, Record rec);

// An empty index that keeps what its owner attached to the old one.
// The book changed behind the index's back: its reader of marks takes it whole.
OrderIndex rebuilt_keeping_hooks(OrderIndex& x) {
  OrderIndex fresh;
  fresh.on_store = std::move(x.on_store);
  fresh.marks = std::move(x.marks);
  fresh.marks.all_changed();
  fresh.rebuilds = x.rebuilds + 1;
  return fresh;
}
TradeIndex rebuilt_keeping_hooks(TradeIndex& x) {
  TradeIndex fresh;
  fresh.marks = std::move(x.marks);
  fresh.marks.all_changed();
  fresh.rewrites = x.rewrites + 1;
  return fresh;
}

// Rebuilds the index from the whole book when the book has changed behind its back.
template <class Index>
const Index& rebuild_if_stale(const Record& book, Index& x) {
  if (x.seen == book.size()) return x;
  x = rebuilt_keeping_hooks(x);
  std::size_t pos = 0;
  for (const auto& [k, v] : book) {
    if (v.is_map()) add_entry(x, v.as_map(), pos);
    ++pos;
  }
  x.seen = book.size();
  return x;
}

// Appends a record under a key the book does not hold and indexes it at the book's end. Ids come
// without end over a day: the key stays a plain text, found through the book's own index, and
// never enters the process's table of interned keys.
template <class Index>
Record& store_new(Record& book, Index& x, Value key, Record rec) {
  const std::size_t pos = book.size();
  Record& stored = book.append_plain(std::move(key), Value(std::move(rec))).as_map();
  add_entry(x, stored, pos);
  x.seen = book.size();
  return stored;
}

// The stored record at `pos` with `rec` merged into it key by key (as store_or_merge merges).
Record& merge_at(Record& book, std::size_t pos, const Record& rec) {
  Record& stored = book.value_at(pos).as_map();
  stored.update(rec);
  return stored;
}

}  // namespace

namespace {
// Tags of an order fact's field: a word kind's own number (None up to DateTime), an interned
// text, or a plain text with its length added to kShortText.
constexpr std::uint8_t kInternedText = 6;
constexpr std::uint8_t kShortText = 16;
static_assert(static_cast<std::uint8_t>(Value::Kind::DateTime) < kInternedText);
}  // namespace

bool FactWord::put(const Value& v, std::uint64_t& word, std::uint8_t& word_tag) {
  std::uint64_t bits = 0;
  std::uint8_t tag = static_cast<std::uint8_t>(v.kind());
  switch (v.kind()) {
    case Value::Kind::None:
      break;
    case Value::Kind::Bool:
    case Value::Kind::Int:
      bits = static_cast<std::uint64_t>(v.as_int());
      break;
    case Value::Kind::Float:
      bits = std::bit_cast<std::uint64_t>(v.as_float());
      break;
    case Value::Kind::Date:
      bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.as_date().days));
      break;
    case Value::Kind::DateTime:
      bits = static_cast<std::uint64_t>(v.as_datetime().micros);
      break;
    case Value::Kind::Str:
      if (const InternedText* k = v.interned()) {
        bits = reinterpret_cast<std::uintptr_t>(k);
        tag = kInternedText;
      } else {
        const std::string& s = v.as_str();
        if (s.size() > sizeof bits) return false;
        std::memcpy(&bits, s.data(), s.size());
        tag = static_cast<std::uint8_t>(kShortText + s.size());
      }
      break;
    default:
      return false;
  }
  word = bits;
  word_tag = tag;
  return true;
}

Value FactWord::get(std::uint64_t bits, std::uint8_t tag) {
  if (tag >= kShortText) {
    char text[sizeof bits];
    std::memcpy(text, &bits, sizeof bits);
    return Value(std::string_view(text, tag - kShortText));
  }
  if (tag == kInternedText) return Value(reinterpret_cast<const InternedText*>(static_cast<std::uintptr_t>(bits)));
  switch (static_cast<Value::Kind>(tag)) {
    case Value::Kind::Bool:
      return Value(bits != 0);
    case Value::Kind::Int:
      return Value(static_cast<long long>(bits));
    case Value::Kind::Float:
      return Value(std::bit_cast<double>(bits));
    case Value::Kind::Date:
      return Value(Date{static_cast<std::int32_t>(static_cast<std::int64_t>(bits))});
    case Value::Kind::DateTime:
      return Value(DateTime{static_cast<std::int64_t>(bits)});
    default:
      return Value();
  }
}

bool OrderFacts::note(const Record& o) {
  static const Value* const kKeys[kFields] = {&literal_key<"OrderStatus">(), &literal_key<"CombOffsetFlag">(),
                                              &literal_key<"Direction">(), &literal_key<"VolumeTraded">(),
                                              &literal_key<"VolumeTotalOriginal">(), &literal_key<"LimitPrice">()};
  complete_ = false;
  for (std::uint8_t n = 0; n < kFields; ++n) {
    const Value* v = o.find(*kKeys[n]);
    if (!v || !FactWord::put(*v, bits_[n], tags_[n])) return false;
  }
  complete_ = true;
  return true;
}

bool TradeFacts::note(const Record& t) {
  complete_ = false;
  const Value* exchange = t.find(literal_key<"ExchangeID">());
  const Value* id = t.find(literal_key<"TradeID">());
  const Value* direction = t.find(literal_key<"Direction">());
  if (!exchange || !id || !direction || !FactWord::put(*exchange, exchange_, exchange_tag_) ||
      !FactWord::put(*direction, direction_, direction_tag_))
    return false;
  trade_id_ = *id;
  complete_ = true;
  return true;
}

void PositionSet::insert(std::size_t pos) {
  if (many_) {
    many_->emplace_hint(many_->end(), pos);
  } else if (one_ == kNone) {
    one_ = pos;
  } else if (one_ != pos) {
    many_ = std::make_unique<std::set<std::size_t>>();
    many_->insert(one_);
    many_->insert(pos);
    one_ = kNone;
  }
}

void PositionSet::erase(std::size_t pos) {
  if (many_)
    many_->erase(pos);
  else if (one_ == pos)
    one_ = kNone;
}

PositionSet::const_iterator PositionSet::begin() const noexcept {
  const_iterator it;
  if (many_)
    it.it_ = many_->begin();
  else if (one_ != kNone)
    it.one_ = &one_;
  return it;
}

PositionSet::const_iterator PositionSet::end() const noexcept {
  const_iterator it;
  if (many_) it.it_ = many_->end();
  return it;
}

void ShapeLayouts::stamp(Record& rec) {
  const auto& entries = std::as_const(rec).entries();
  std::lock_guard lk(mu_);
  for (const KeyLayout* l : layouts_)
    if (l->size() == entries.size() && rec.stamp(*l)) return;
  if (layouts_.size() >= most_) return;
  std::vector<std::string_view> keys;
  keys.reserve(entries.size());
  for (const auto& [k, v] : entries) {
    if (!k.is_str()) return;
    keys.push_back(k.as_str());
  }
  layouts_.push_back(new KeyLayout(keys));
  rec.stamp(*layouts_.back());
}

std::string link_key(const Record& r) {
  return text_of(r, literal_key<"ExchangeID">()) + '\x1f' + text_of(r, literal_key<"OrderSysID">());
}

bool is_alive_status(const Value& s) { return is_text(s, "1") || is_text(s, "3") || is_text(s, "a"); }

bool is_final_status(const Value& s) {
  return is_text(s, "0") || is_text(s, "2") || is_text(s, "4") || is_text(s, "5");
}

const Positions& positions_of(const std::unordered_map<std::string, Positions>& m, const std::string& key) {
  static const Positions none;
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

const PositionSet& positions_of(const std::unordered_map<std::string, PositionSet>& m, const std::string& key) {
  static const PositionSet none;
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

Positions merged(const Positions& a, const Positions& b) {
  Positions out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

const OrderIndex& in_step(const Record& book, OrderIndex& x) { return rebuild_if_stale(book, x); }

const TradeIndex& in_step(const Record& book, TradeIndex& x) { return rebuild_if_stale(book, x); }

Record& store_order(Record& book, OrderIndex& x, const std::string& key, Record rec) {
  Record& stored = store_order_indexed(book, x, key, std::move(rec));
  x.marks.changed(key);
  if (x.on_store) x.on_store(stored);
  return stored;
}

namespace {

// The shapes of orders booked without a layout (the front's order returns and the placeholders
// come with theirs).
ShapeLayouts& order_shapes() {
  static auto* shapes = new ShapeLayouts(4);  // never destroyed, as its layouts
  return *shapes;
}

// Logs a store at `pos`; drops the log once it outgrows twice the book.
void note_touched(OrderIndex& x, std::size_t pos) {
  if (x.touched.size() >= 2 * x.seen + 1024) {
    x.touched_base += x.touched.size();
    x.touched.clear();
  }
  x.touched.push_back(pos);
}

Record& store_order_indexed(Record& book, OrderIndex& x, const std::string& key, Record rec) {
  in_step(book, x);
  // The book's own index finds the order's place: the index keeps no second map of ids.
  Value k(key);
  const std::size_t pos = book.position_of(k);
  if (pos == Record::npos) {
    if (!rec.layout()) order_shapes().stamp(rec);
    note_touched(x, book.size());
    return store_new(book, x, std::move(k), std::move(rec));
  }
  note_touched(x, pos);
  // A known order: only the fields that can change after booking move it between lists (the
  // exchange's OrderSysID arrives with its first return; the status moves on).
  const std::string old_link = link_key(book.entries()[pos].second.as_map());
  const std::string old_id = text_of(book.entries()[pos].second.as_map(), literal_key<"InstrumentID">());
  Record& stored = merge_at(book, pos, rec);
  const std::string new_id = text_of(stored, literal_key<"InstrumentID">());
  if (new_id != old_id) {
    move_sorted(x.by_instrument, old_id, new_id, pos);
    for (const std::string& leg : distinct_legs(old_id)) remove_sorted(x.by_leg, leg, pos);
    for (const std::string& leg : distinct_legs(new_id)) insert_sorted(x.by_leg[leg], pos);
  }
  move_sorted(x.by_link, old_link, link_key(stored), pos);
  const Value* status = stored.find(literal_key<"OrderStatus">());
  if (status && is_alive_status(*status))
    x.alive.insert(pos);
  else
    x.alive.erase(pos);
  note_facts(x, stored, pos);
  x.working.note(stored, pos);
  return stored;
}

}  // namespace

Record& store_trade(Record& book, TradeIndex& x, const std::string& key, Record rec) {
  in_step(book, x);
  x.marks.changed(key);
  Value k(key);
  const std::size_t pos = book.position_of(k);
  if (pos == Record::npos) return store_new(book, x, std::move(k), std::move(rec));
  ++x.rewrites;
  const Record& before = book.entries()[pos].second.as_map();
  const std::string old_link = link_key(before);
  const std::string old_id = text_of(before, literal_key<"InstrumentID">());
  Record& stored = merge_at(book, pos, rec);
  const std::string new_id = text_of(stored, literal_key<"InstrumentID">());
  move_sorted(x.by_instrument, old_id, new_id, pos);
  move_sorted(x.by_link, old_link, link_key(stored), pos);
  note_facts(x, stored, pos);
  return stored;
}

}  // namespace fg::books
