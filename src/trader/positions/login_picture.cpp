// A login's picture of the position books (login_picture.hpp).
#include "trader/positions/login_picture.hpp"

#include <unordered_set>

#include "trader/common/books.hpp"

namespace fg {

namespace {

// Zero of the field's own kind, so that a lot ended here reads as one a close emptied (0 where
// the front sent an int, 0.0 where it sent a float). Fields the record lacks stay absent.
void zero(Record& r, const char* name) {
  Value* v = r.find(Value(name));
  if (!v || !v->is_number()) return;
  *v = v->is_int() ? Value(0) : Value(0.0);
}

std::size_t slot(LoginPicture::Book book) noexcept { return static_cast<std::size_t>(book); }

const char* id_field(LoginPicture::Book book) noexcept {
  return book == LoginPicture::Book::Rows ? "CombInstrumentID" : "InstrumentID";
}

// Whether a record still holds anything the picture could end.
bool holds_lots(LoginPicture::Book book, const Record& r) {
  const char* count = book == LoginPicture::Book::Rows ? "TotalAmt" : "Volume";
  if (book == LoginPicture::Book::Summaries) return true;
  const Value* v = r.find(Value(count));
  return !v || !v->is_number() || v->as_float() != 0.0;
}

}  // namespace

void end_lot(Record& lot) {
  // Closed whole: what it held moves to its closed volume, so that Volume plus CloseVolume is still
  // what its opening trade opened (the check of a login's lots against the day's trades reads it).
  Value* volume = lot.find(Value("Volume"));
  Value* closed = lot.find(Value("CloseVolume"));
  if (volume && closed && volume->is_int() && closed->is_int() && volume->as_int() > 0)
    *closed = Value(closed->as_int() + volume->as_int());
  for (const char* f : {"Volume", "Margin", "ExchMargin", "PositionProfitByDate", "PositionProfitByTrade",
                        "TimeFirstVolume"})
    zero(lot, f);
}

void lot_into_a_later_day(Record& lot) {
  for (const char* f : {"CloseProfitByDate", "CloseProfitByTrade"}) zero(lot, f);
}

void end_row(Record& row) {
  for (const char* f : {"TotalAmt", "Margin", "ExchMargin"}) zero(row, f);
}

void LoginPicture::listed(Book book, std::int64_t request, const std::string& key) {
  listed_[slot(book)][request].insert(key);
}

std::vector<std::string> LoginPicture::end_unlisted(Book book, std::int64_t request, Record& records) {
  auto& answers = listed_[slot(book)];
  std::unordered_set<std::string> keys;
  if (auto it = answers.find(request); it != answers.end()) keys = std::move(it->second);
  // Answers are asked one after the other: an earlier one still open was cut by a lost link.
  answers.erase(answers.begin(), answers.upper_bound(request));

  std::vector<Value> gone;
  for (const auto& [k, v] : std::as_const(records))
    if (!keys.contains(books::plain(k)) && v.is_map() && holds_lots(book, v.as_map())) gone.push_back(k);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const Value& k : gone) {
    Value* v = records.find(k);
    const Value* id = v->as_map().find(Value(id_field(book)));
    const std::string sid = id ? books::plain(*id) : std::string();
    if (seen.insert(sid).second) ids.push_back(sid);
    switch (book) {
      case Book::Lots: end_lot(v->as_map()); break;
      case Book::Rows: end_row(v->as_map()); break;
      case Book::Summaries: records.erase(k); break;
    }
  }
  return ids;
}

void LoginPicture::end_cut(Book book, std::int64_t request) {
  auto& answers = listed_[slot(book)];
  answers.erase(answers.begin(), answers.upper_bound(request));
}

void LoginPicture::owe_ready(std::shared_ptr<void> mark, int parts, std::uint64_t epoch) {
  ready_mark_ = std::move(mark);
  ready_parts_ = parts;
  ready_epoch_ = epoch;
}

std::optional<std::uint64_t> LoginPicture::ready_part_done(const void* mark) noexcept {
  // The mark is held while owed, so no later mark can share its address.
  if (!ready_mark_ || mark != ready_mark_.get()) return std::nullopt;
  if (--ready_parts_ > 0) return std::nullopt;
  ready_mark_.reset();
  return ready_epoch_;
}

bool LoginPicture::ask_rows_and_lots_again() noexcept {
  if (combination_asks_ >= kCombinationAsks) return false;
  ++combination_asks_;
  ++asks_total_;
  return true;
}

bool LoginPicture::ask_for_fills_after_lots() noexcept {
  if (login_asks_ >= kLoginAsks) return false;
  ++login_asks_;
  ++asks_total_;
  return true;
}

}  // namespace fg
