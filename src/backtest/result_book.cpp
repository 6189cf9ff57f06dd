// The back-test result table.
#include "backtest/result_book.hpp"

#include <utility>

namespace fg {

void ResultBook::append(Record row) { append(std::move(row), Record{}, Record{}); }

namespace {

// A copy of `r` with a body of its own: the base is never written, so it never shares a book's
// body (whose next write would then copy it).
Record own_copy(const Record& r) {
  Record c;
  c.reserve(r.size());
  for (const auto& [k, v] : r.entries()) c.append_new(k, v);
  return c;
}

// Whether two values are the same value, kind and all (0 and 0.0 are not): one word alike, or
// texts alike. Anything else counts as changed and is kept with the row.
bool same_value(const Value& a, const Value& b) {
  if (a.same_word(b)) return true;
  return a.is_str() && b.is_str() && a.as_str() == b.as_str();
}

// The entries of `account` that differ from `base`, in its order; false when its keys do not
// stand one for one where the base's stand.
bool differences(const Record& base, const Record& account, Record& out) {
  const auto& b = base.entries();
  const auto& a = account.entries();
  if (a.size() != b.size()) return false;
  for (std::size_t n = 0; n < a.size(); ++n) {
    if (!a[n].first.same_word(b[n].first)) return false;  // interned keys: one address per text
    if (!same_value(a[n].second, b[n].second)) out.append_new(a[n].first, a[n].second);
  }
  return true;
}

}  // namespace

void ResultBook::append(Record account, Record order, Record tail) {
  std::lock_guard lk(mu_);
  Record changed;
  if (base_.empty() || !differences(base_, account, changed)) {
    base_ = own_copy(account);
    changed = Record{};
  }
  rows_.push_back(Parts{base_, std::move(changed), std::move(order), std::move(tail)});
}

List ResultBook::rows() const {
  std::vector<Parts> parts;
  {
    std::lock_guard lk(mu_);
    parts = rows_;  // shared bodies: the merge below runs without the lock
  }
  List out;
  out.reserve(parts.size());
  for (Parts& p : parts) {
    Record row = std::move(p.base);
    row.update(p.changed);
    row.update(p.order);
    row.update(p.tail);
    out.emplace_back(std::move(row));
  }
  return out;
}

std::size_t ResultBook::size() const {
  std::lock_guard lk(mu_);
  return rows_.size();
}

}  // namespace fg
