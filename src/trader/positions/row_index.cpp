// The combination-detail book's index by leg instrument, by combination and by key text.
#include "trader/positions/row_index.hpp"

#include <algorithm>

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

namespace {

// Shared empty list that the lookups return by reference when nothing is filed, so the reference
// they hand out stays valid after the call.
const std::vector<std::size_t> kNone;

// The fields as the walks read them; false when a walk would read them otherwise (or fail).
bool read_row(const Value& key, const Value& row, RowIndex::Read& out) {
  if (!key.is_str() || !row.is_map()) return false;
  const Record& r = row.as_map();
  const Value* id = r.find(literal_key<"InstrumentID">());
  const Value* com = r.find(literal_key<"ComTradeID">());
  const Value* date = r.find(literal_key<"OpenDate">());
  const Value* comb = r.find(literal_key<"CombInstrumentID">());
  // Any of the four fields missing, or a non-text InstrumentID, makes the row irregular.
  // ComTradeID and OpenDate may be of any kind, since plain() turns them into text. The row's
  // CombInstrumentID is only pointed at, not copied.
  if (!id || !com || !date || !comb || !id->is_str()) return false;
  out.instrument = id->as_str();
  out.comb = comb;
  out.group = plain(*com) + '\x1f' + plain(*date);
  return true;
}

}  // namespace

// Only the size and the last key are checked, so a row changed in place still fits;
// row_still_indexed is the check for that.
bool RowIndex::fits(const Record& book) const {
  if (book.size() != seen) return false;
  // An empty book needs this early return, because entries()[seen - 1] would read before the first
  // entry.
  if (seen == 0) return true;
  return std::as_const(book).entries()[seen - 1].first == last_key;
}

const std::vector<std::size_t>& RowIndex::rows_of(const std::string& instrument_id) const {
  auto it = by_instrument.find(instrument_id);
  return it == by_instrument.end() ? kNone : it->second;
}

const std::vector<std::size_t>& RowIndex::rows_of_comb(const std::string& comb) const {
  auto it = by_comb.find(comb);
  return it == by_comb.end() ? kNone : it->second;
}

std::vector<std::size_t> RowIndex::with_prefix(const std::string& prefix) const {
  std::vector<std::size_t> out;
  // Keys sharing a prefix sit together in text order, starting at lower_bound, so the walk stops
  // at the first key that does not match.
  for (auto it = by_key.lower_bound(prefix); it != by_key.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->second);
  }
  // Sorted into book order. For example, keys "ab1"→5 and "ab2"→2 are found as 5, 2 and returned
  // as 2, 5.
  std::sort(out.begin(), out.end());
  return out;
}

RowIndex index_rows(const Record& combos) {
  RowIndex x;
  const auto& entries = combos.entries();
  x.read.resize(entries.size());
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    const auto& [key, row] = entries[pos];
    RowIndex::Read& r = x.read[pos];
    if (!read_row(key, row, r)) {
      ++x.irregular;
      // An irregular row keeps an empty Read and is filed nowhere. A single irregular row makes
      // usable() false.
      continue;
    }
    // Positions rise as the loop goes, so every list is ascending; row_still_indexed depends on
    // this for binary_search.
    x.by_instrument[r.instrument].push_back(pos);
    x.by_group[r.group].push_back(pos);
    if (r.comb->is_str()) x.by_comb[r.comb->as_str()].push_back(pos);
    // The pointer into the book is cleared once it has been filed, so the index keeps no pointer
    // into the book.
    r.comb = nullptr;
    x.by_key.emplace(key.as_str(), pos);
  }
  x.seen = entries.size();
  if (!entries.empty()) x.last_key = entries.back().first;
  return x;
}

bool row_still_indexed(const RowIndex& x, std::size_t pos, const Value& row) {
  if (pos >= x.read.size()) return false;
  RowIndex::Read now;
  // The key is not read again: a row written in place keeps it.
  if (!read_row(Value(std::string()), row, now)) return false;
  // Its CombInstrumentID is compared with the lists it is filed in.
  const auto& filed = now.comb->is_str() ? x.rows_of_comb(now.comb->as_str()) : kNone;
  // A text CombInstrumentID must still name this position's list. A non-text one passes only if no
  // combination list holds the position, so a row that lost its text fails.
  const bool same_comb = now.comb->is_str() ? std::binary_search(filed.begin(), filed.end(), pos)
                                            : std::none_of(x.by_comb.begin(), x.by_comb.end(), [&](const auto& e) {
                                                return std::binary_search(e.second.begin(), e.second.end(), pos);
                                              });
  return same_comb && now.instrument == x.read[pos].instrument && now.group == x.read[pos].group;
}

}  // namespace fg::books
