// Indexes over the order and trade books and the one store function of each book that keeps
// them: by instrument, by combination leg, by exchange link (ExchangeID + OrderSysID) and the
// alive orders. Lookups and statistics read only the positions an index names, in book order.
//
// Contract: every writer of the order book stores through store_order, every writer of the trade
// book through store_trade, holding data_lock. A position is the place of a key in the book (the
// order of first insertion); a record replaced under its key keeps its place. An index that has
// not seen every record of its book (a writer that went round it, a cleared book) is rebuilt by
// in_step() before it is read, so a stale index can slow a lookup down but never hide a record;
// readers still test each record's own fields.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"
#include "trader/common/change_marks.hpp"
#include "trader/common/working_totals.hpp"

namespace fg::books {

// Positions in book order (ascending).
using Positions = std::vector<std::size_t>;
// Positions in book order that leave from anywhere in O(log n): the exchange links of the order
// and trade indexes. Every order the exchange has not numbered yet (OrderSysID blank) waits under
// one key per exchange, and the day's rejected and unanswered orders stay there. Most links name
// one order, or the one trade of an order:
// one position is held in place, more in a std::set (a set costs a node per position beside its
// own 48 bytes).
class PositionSet {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::size_t*;
    using reference = const std::size_t&;
    const_iterator() = default;
    reference operator*() const noexcept { return one_ ? *one_ : *it_; }
    const_iterator& operator++() noexcept {
      if (one_)
        one_ = nullptr;
      else
        ++it_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.one_ == b.one_ && a.it_ == b.it_;
    }

   private:
    friend class PositionSet;
    const std::size_t* one_ = nullptr;         // the position held in place, until passed
    std::set<std::size_t>::const_iterator it_{};  // else in the set
  };

  PositionSet() = default;
  PositionSet(std::initializer_list<std::size_t> positions) {
    for (std::size_t p : positions) insert(p);
  }
  PositionSet(const PositionSet& o) : one_(o.one_), many_(o.many_ ? std::make_unique<std::set<std::size_t>>(*o.many_) : nullptr) {}
  PositionSet& operator=(const PositionSet& o) {
    if (this != &o) *this = PositionSet(o);
    return *this;
  }
  PositionSet(PositionSet&&) noexcept = default;
  PositionSet& operator=(PositionSet&&) noexcept = default;

  bool empty() const noexcept { return many_ ? many_->empty() : one_ == kNone; }
  std::size_t size() const noexcept { return many_ ? many_->size() : one_ != kNone; }
  std::size_t count(std::size_t pos) const { return many_ ? many_->count(pos) : one_ == pos; }
  void insert(std::size_t pos);  // a position past every other is placed in constant time
  void erase(std::size_t pos);
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  friend bool operator==(const PositionSet& a, const PositionSet& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t one_ = kNone;                      // the one position, while there is no set
  std::unique_ptr<std::set<std::size_t>> many_;  // the positions, once there were two
};

// The fields the order-risk statistics read, copied beside the index by the store function so
// that the statistics read a compact array in place of scattered records. `complete` is false
// when the record lacks one of them or holds one the facts cannot keep in a word: the
// statistics then read the record itself.
//
// An order's facts are kept in 56 bytes instead of six values' 240 (a trade's in 64 instead of
// 128): a field is one 8-byte word and a tag (FactWord), which holds a value of a single word (a
// number, a date, an interned text) or a text of at most 8 bytes. A field of any other form
// leaves the facts incomplete. Reading a field makes the value again: equal to the record's, of
// its kind (an interned text interned, a plain one plain), a float bit for bit.
struct FactWord {
  // False (the word left as it was) when `v` takes another form.
  static bool put(const Value& v, std::uint64_t& bits, std::uint8_t& tag);
  static Value get(std::uint64_t bits, std::uint8_t tag);
};

class OrderFacts {
 public:
  enum Field : std::uint8_t { Status, Offset, Direction, Traded, Original, Price, kFields };
  // Takes the fields from the record; false (and incomplete) when one is missing or not held.
  bool note(const Record& order);
  bool complete() const noexcept { return complete_; }
  Value get(Field f) const { return FactWord::get(bits_[f], tags_[f]); }
  Value status() const { return get(Status); }
  Value offset() const { return get(Offset); }
  Value direction() const { return get(Direction); }
  Value traded() const { return get(Traded); }
  Value original() const { return get(Original); }
  Value price() const { return get(Price); }

 private:
  std::uint64_t bits_[kFields] = {};
  std::uint8_t tags_[kFields] = {};
  bool complete_ = false;
};

// A trade's TradeID is kept as it is (a padded id is longer than a word).
class TradeFacts {
 public:
  bool note(const Record& trade);
  bool complete() const noexcept { return complete_; }
  Value exchange() const { return FactWord::get(exchange_, exchange_tag_); }
  const Value& trade_id() const noexcept { return trade_id_; }
  Value direction() const { return FactWord::get(direction_, direction_tag_); }

 private:
  Value trade_id_;
  std::uint64_t exchange_ = 0, direction_ = 0;
  std::uint8_t exchange_tag_ = 0, direction_tag_ = 0;
  bool complete_ = false;
};

struct OrderIndex {
  std::unordered_map<std::string, Positions> by_instrument;     // exact InstrumentID
  std::unordered_map<std::string, Positions> by_leg;            // leg id of a combination order
  std::unordered_map<std::string, PositionSet> by_link;         // ExchangeID, OrderSysID
  std::set<std::size_t> alive;                                  // OrderStatus "1", "3" or "a"
  std::vector<OrderFacts> facts;                                // by position
  std::size_t seen = 0;                                         // records indexed
  WorkingTotals working;  // running figures of the alive orders (frozen volumes, margin, fees)
  // Called by store_order with the booked record after every store (data_lock held), so whoever
  // waits for an order hears of it wherever it was booked. Survives the index's rebuilds. It must
  // not wait and must not store another order.
  std::function<void(Record& stored)> on_store;
  // Orders stored (or changed in place by their owner) since the snapshot writer looked; kept,
  // and set to "anything", when the index is rebuilt.
  ChangeMarks marks;
  // The positions stored into, in the order of the stores, for figures kept outside the index
  // that follow the book by its changes: entry k of the whole sequence is touched[k -
  // touched_base]. The oldest entries are dropped once the list outgrows twice the book (a
  // reader behind them takes the book whole), and a rebuild starts a new sequence (rebuilds
  // counts them), so the list stays within the book's size.
  std::vector<std::size_t> touched;
  std::uint64_t touched_base = 0;
  std::uint64_t rebuilds = 0;
};

struct TradeIndex {
  std::unordered_map<std::string, Positions> by_instrument;  // exact InstrumentID
  std::unordered_map<std::string, PositionSet> by_link;      // ExchangeID, OrderSysID
  std::vector<TradeFacts> facts;                             // by position
  std::size_t seen = 0;
  ChangeMarks marks;  // as the order index's
  // Counts the stores into a known key and the rebuilds: a reader that keeps figures of the
  // booked trades (the kept trade fees) takes them again when it moves; a new trade leaves it.
  std::uint64_t rewrites = 0;
};

// A record kept all day is stamped with the layout of its keys, shared by every record of the
// same keys in the same order, so its keys are found through the layout's table instead of an
// index of its own. Layouts live as long as the process (records stamped with one may be held
// anywhere); a set keeps at most `most` shapes, and a record of yet another keeps its index.
// Thread-safe: one set serves the traders of a process.
class ShapeLayouts {
 public:
  explicit ShapeLayouts(std::size_t most) : most_(most) {}
  ShapeLayouts(const ShapeLayouts&) = delete;
  ShapeLayouts& operator=(const ShapeLayouts&) = delete;
  // Stamps `rec` with the layout of its keys; keys, values and their order stay as they are.
  void stamp(Record& rec);

 private:
  std::mutex mu_;
  std::vector<const KeyLayout*> layouts_;  // never destroyed
  std::size_t most_;
};

// Stores `rec` under `key` (new: appended; known: merged key by key, as store_or_merge does) and
// keeps the index in step. A new order that carries no key layout is stamped with its shape's
// (a booked fill's trade is stamped where the fill is booked: the trade-query answers and the
// back-test's trades stay as given). Returns the book's record. The caller holds data_lock.
Record& store_order(Record& book, OrderIndex& index, const std::string& key, Record rec);
Record& store_trade(Record& book, TradeIndex& index, const std::string& key, Record rec);

// Rebuilds the index when it has not seen the book as it is; returns it.
const OrderIndex& in_step(const Record& book, OrderIndex& index);
const TradeIndex& in_step(const Record& book, TradeIndex& index);

// The key of the exchange link of a record (its ExchangeID and OrderSysID as plain texts).
std::string link_key(const Record& r);
// Whether the status keeps an order alive ("1", "3" or "a").
bool is_alive_status(const Value& status);
// Whether the status is final ("0", "2", "4" or "5").
bool is_final_status(const Value& status);

// The positions under `key` of a map of positions (an empty list when absent).
const Positions& positions_of(const std::unordered_map<std::string, Positions>& m, const std::string& key);
const PositionSet& positions_of(const std::unordered_map<std::string, PositionSet>& m, const std::string& key);
// Two lists of positions merged into one list in book order, without repeats.
Positions merged(const Positions& a, const Positions& b);

}  // namespace fg::books
