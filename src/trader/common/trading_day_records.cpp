// A trading day's records: the books' day, its moves, and the shelf of the earlier days.
#include "trader/common/trading_day_records.hpp"

#include <cctype>
#include <utility>

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

namespace {

bool is_day(const std::string& s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The records of `book` of an earlier day than `day` leave it for `shelf`; the index is rebuilt
// over what stays (its hooks and change marks are kept; the marks say "anything", so whoever
// follows the book by its changes takes it whole). True when a record moved.
template <class Index>
bool set_aside(Record& book, Index& index, DayShelf& shelf, const std::string& day) {
  bool moved = false;
  for (const auto& [k, v] : std::as_const(book))
    if (v.is_map()) {
      const std::string d = record_day(v.as_map());
      if (!d.empty() && d < day) {
        moved = true;
        break;
      }
    }
  if (!moved) return false;
  Record kept;
  kept.reserve(book.size());
  for (const auto& [k, v] : std::as_const(book)) {
    const std::string d = v.is_map() ? record_day(v.as_map()) : std::string();
    if (!d.empty() && d < day)
      shelf.put(plain(k), v.as_map());
    else
      kept.append_plain(k, v);
  }
  book = std::move(kept);
  index.seen = static_cast<std::size_t>(-1);  // never a book's size: the next read rebuilds it
  in_step(book, index);
  return true;
}

}  // namespace

std::string record_day(const Record& r) {
  const Value* v = r.find(literal_key<"TradingDay">());
  if (!v || !v->is_str()) return {};
  const std::string d = v->as_str();
  return is_day(d) ? d : std::string();
}

bool DayShelf::earlier(const Record& r) const {
  if (day_.empty()) return false;
  const std::string d = record_day(r);
  return !d.empty() && d < day_;
}

bool DayShelf::put(const std::string& key, const Record& r) {
  const std::string d = record_day(r);
  Record& kept = earlier_[d];
  const Value k(key);
  changed_.insert(d);
  if (Value* had = kept.find(k); had && had->is_map()) {
    had->as_map().update(r);
    return false;
  }
  kept.append_plain(k, Value(r));
  return true;
}

const Record* DayShelf::records_of(const std::string& day) const {
  auto it = earlier_.find(day);
  return it == earlier_.end() ? nullptr : &it->second;
}

std::vector<std::string> DayShelf::take_changed() {
  std::vector<std::string> out(changed_.begin(), changed_.end());
  changed_.clear();
  return out;
}

bool begin_day(DayBooks b, const std::string& day) {
  if (!is_day(day)) return false;
  // Days only go forward: a front answering an earlier day than the books' leaves them as they are.
  bool later = false;
  for (DayShelf* shelf : {&b.order_shelf, &b.trade_shelf})
    if (shelf->day_.empty() || day > shelf->day_) {
      shelf->day_ = day;
      later = true;
    }
  if (!later) return false;
  const bool orders = set_aside(b.orders, b.order_index, b.order_shelf, b.order_shelf.day_);
  const bool trades = set_aside(b.trades, b.trade_index, b.trade_shelf, b.trade_shelf.day_);
  return orders || trades;
}

bool shelve_trade(DayBooks b, const std::string& key, const Record& trade, bool* first) {
  const std::string d = record_day(trade);
  if (d.empty() || b.trade_shelf.day().empty()) return false;
  if (d > b.trade_shelf.day()) {
    begin_day(b, d);
    return false;
  }
  if (d == b.trade_shelf.day()) return false;
  const bool fresh = b.trade_shelf.put(key, trade);
  if (first) *first = fresh;
  return true;
}

bool shelve_order(DayShelf& shelf, const std::string& key, const Record& order, bool* first) {
  if (!shelf.earlier(order)) return false;
  const bool fresh = shelf.put(key, order);
  if (first) *first = fresh;
  return true;
}

}  // namespace fg::books
