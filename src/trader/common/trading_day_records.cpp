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

// The records of `book` of an earlier day than `day` leave it for `shelf`; where `undated_day`
// is given, so do those without a day, onto that day's shelf. A record `stays` keeps (by key
// and record) stays whatever its day. The index is rebuilt over what stays (its hooks and change
// marks are kept; the marks say "anything", so whoever follows the book by its changes takes it
// whole). `leaving`, where given, may change a record before it goes on its shelf. True when a
// record moved.
template <class Index, class Leaving, class Stays>
bool set_aside(Record& book, Index& index, DayShelf& shelf, const std::string& day, const std::string& undated_day,
               Leaving leaving, Stays stays) {
  auto shelf_day = [&](const Value& k, const Value& v) {
    if (v.is_map() && stays(k, v.as_map())) return std::string();
    const std::string d = v.is_map() ? record_day(v.as_map()) : std::string();
    if (d.empty()) return v.is_map() ? undated_day : std::string();
    return d < day ? d : std::string();
  };
  bool moved = false;
  for (const auto& [k, v] : std::as_const(book))
    if (!shelf_day(k, v).empty()) {
      moved = true;
      break;
    }
  if (!moved) return false;
  Record kept;
  kept.reserve(book.size());
  for (const auto& [k, v] : std::as_const(book)) {
    const std::string d = shelf_day(k, v);
    if (d.empty()) {
      kept.append_plain(k, v);
      continue;
    }
    Record r = v.as_map();
    leaving(plain(k), r);
    if (record_day(r).empty()) r.set(literal_key<"TradingDay">(), Value(d));
    shelf.put(plain(k), r);
  }
  book = std::move(kept);
  index.seen = static_cast<std::size_t>(-1);  // never a book's size: the next read rebuilds it
  in_step(book, index);
  return true;
}

// An order that leaves its day without a final state is cancelled by the day's end; its key is
// appended to `ended` where given.
void finish_by_day_end(const std::string& key, Record& order, std::vector<std::string>* ended) {
  const Value* status = order.find(literal_key<"OrderStatus">());
  if (status && is_final_status(*status)) return;
  order.set(literal_key<"OrderStatus">(), Value("5"));
  order.set(literal_key<"StatusMsg">(), Value(kDayEndStatusMsg));
  if (ended) ended->push_back(key);
}

// An order sent and not answered: its placeholder, with no day of its own.
bool unanswered(const Record& order) {
  const Value* status = order.find(literal_key<"OrderStatus">());
  return status && is_text(*status, "a") && record_day(order).empty();
}

}  // namespace

bool outlives_its_day(const Record& order) {
  const Value* status = order.find(literal_key<"OrderStatus">());
  const Value* condition = order.find(literal_key<"TimeCondition">());
  return status && is_alive_status(*status) && condition &&
         (is_text(*condition, "4") || is_text(*condition, "5"));  // good till a date, good till cancelled
}

bool carried_over(const Record& orders, const std::string& key, const Record& order) {
  const Value* booked = orders.find(Value(key));
  if (!booked || !booked->is_map()) return false;
  const std::string d = record_day(order);
  return !d.empty() && record_day(booked->as_map()) == d;
}

std::string record_day(const Record& r) {
  const Value* v = r.find(literal_key<"TradingDay">());
  if (!v || !v->is_str()) return {};
  const std::string d = v->as_str();
  return is_day(d) ? d : std::string();
}

bool date_as_today(Record& trade, const DayShelf& shelf) {
  if (shelf.day().empty() || !record_day(trade).empty()) return false;
  trade.set(literal_key<"TradingDay">(), Value(shelf.day()));
  return true;
}

bool DayShelf::earlier(const Record& r) const {
  if (day_.empty()) return false;
  const std::string d = record_day(r);
  return !d.empty() && d < day_;
}

bool DayShelf::later(const Record& r) const {
  if (day_.empty()) return false;
  const std::string d = record_day(r);
  return !d.empty() && d > day_;
}

bool DayShelf::put(const std::string& key, const Record& r, Behind behind) {
  const std::string d = record_day(r);
  Record& kept = earlier_[d];
  const Value k(key);
  if (Value* had = kept.find(k); had && had->is_map()) {
    // An order the shelf keeps further on (ended by the day's end, then reported working by a
    // front replaying the day) stays as kept.
    if (behind && behind(had->as_map(), r)) return false;
    changed_.insert(d);
    had->as_map().update(r);
    return false;
  }
  changed_.insert(d);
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

std::string DayShelf::day_of(const std::string& key) const {
  const Value k(key);
  for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it)
    if (it->second.contains(k)) return it->first;
  return {};
}

bool DayShelf::hold(const std::string& day, Value item, std::string order_id) {
  if (later_.size() >= kHeldLaterDays) return false;
  later_.push_back(Held{day, std::move(order_id), std::move(item)});
  full_told_ = false;
  return true;
}

bool DayShelf::ask_for(const std::string& day, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration pace) {
  if (day_.empty() || !is_day(day) || day <= day_) return false;
  if (asked_at_ && now - *asked_at_ < pace) return false;
  asked_at_ = now;
  return true;
}

std::vector<Value> DayShelf::take_due() {
  std::vector<Value> out;
  if (day_.empty()) return out;
  for (auto it = later_.begin(); it != later_.end();) {
    if (it->day <= day_) {
      out.push_back(std::move(it->item));
      it = later_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool begin_day(DayBooks b, const std::string& day, std::vector<std::string>* ended) {
  if (!is_day(day)) return false;
  // Days only go forward: a front answering an earlier day than the books' leaves them as they are.
  // The day the books had: every order still in them at the move is of that day or earlier.
  const std::string old_day = b.order_shelf.day_;
  bool later = false;
  for (DayShelf* shelf : {&b.order_shelf, &b.trade_shelf})
    if (shelf->day_.empty() || day > shelf->day_) {
      shelf->day_ = day;
      later = true;
    }
  if (!later) return false;
  // The word asked for has come: a day later still is a new question, asked at once (a front may
  // start the next day soon after), not one that waits out the pace of the ask just answered.
  b.order_shelf.asked_at_.reset();
  b.trade_shelf.asked_at_.reset();
  // An order of the books' old day leaves with a final state: the front's, or cancelled by the
  // day's end where it reported none (a resting day order, one sent and never answered).
  auto finish = [ended](const std::string& key, Record& order) { finish_by_day_end(key, order, ended); };
  auto as_is = [](const std::string&, Record&) {};
  // An order whose held returns are of the day reached was sent on it: it is that day's.
  std::set<std::string> of_the_day;
  for (const DayShelf::Held& h : b.order_shelf.later_)
    if (!h.order_id.empty() && h.day <= day) of_the_day.insert(h.order_id);
  auto order_stays = [&](const Value& key, const Record& order) {
    if (!old_day.empty() && unanswered(order)) {
      b.order_shelf.unsettled_.emplace(plain(key), old_day);  // the first move's day holds
      return true;
    }
    return outlives_its_day(order) || (!of_the_day.empty() && of_the_day.count(plain(key)) != 0);
  };
  const bool orders =
      set_aside(b.orders, b.order_index, b.order_shelf, b.order_shelf.day_, old_day, finish, order_stays);
  const bool trades = set_aside(b.trades, b.trade_index, b.trade_shelf, b.trade_shelf.day_, std::string(), as_is,
                                [](const Value&, const Record&) { return false; });
  return orders || trades;
}

bool settle_unanswered(DayBooks b, std::vector<std::string>* ended) {
  std::map<std::string, std::string> unsettled = std::exchange(b.order_shelf.unsettled_, {});
  // One whose returns the pen holds, dated a day the books have not reached, is that day's: it
  // stays unsettled, and its returns carry it on once the books reach their day.
  for (const DayShelf::Held& h : b.order_shelf.later_)
    if (auto it = unsettled.find(h.order_id); it != unsettled.end()) {
      b.order_shelf.unsettled_.insert(*it);
      unsettled.erase(it);
    }
  // By the day each was kept on (one, but for a login that moved the day twice before its answer).
  std::set<std::string> days;
  for (const auto& [key, day] : unsettled) days.insert(day);
  bool moved = false;
  for (const std::string& day : days) {
    auto leaves = [&](const Value& key, const Record& order) {
      auto it = unsettled.find(plain(key));
      return it != unsettled.end() && it->second == day && unanswered(order);
    };
    // The front's record of that day, where the shelf has one, is the order's; the placeholder
    // only says it was sent.
    auto leaving = [&](const std::string& key, Record& order) {
      if (const Record* kept = b.order_shelf.records_of(day))
        if (const Value* had = kept->find(Value(key)); had && had->is_map()) order = had->as_map();
      finish_by_day_end(key, order, ended);
    };
    moved |= set_aside(b.orders, b.order_index, b.order_shelf, b.order_shelf.day_, day, leaving,
                       [&](const Value& key, const Record& order) { return !leaves(key, order); });
  }
  return moved;
}

bool shelve_trade(DayBooks b, const std::string& key, const Record& trade, bool* first) {
  if (!b.trade_shelf.earlier(trade)) return false;
  const bool fresh = b.trade_shelf.put(key, trade);
  if (first) *first = fresh;
  return true;
}

bool shelve_order(DayShelf& shelf, const std::string& key, const Record& order, bool* first, Behind behind) {
  if (!shelf.earlier(order)) return false;
  const bool fresh = shelf.put(key, order, behind);
  if (first) *first = fresh;
  return true;
}

}  // namespace fg::books
