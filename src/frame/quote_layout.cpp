// The quote layout, the positions of the members the quote road reads, and quotes built in it.
#include "frame/quote_layout.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/literal_key.hpp"
#include "frame/record_dicts.hpp"
#include "platform/ctp/ctp_records.hpp"

namespace fg {

using F = CThostFtdcDepthMarketDataField;

const KeyLayout& quote_layout() {
  // Built once, thread-safely, on first call: the first upper_count member names in record order,
  // then the two appended keys, so price_decs sits at size()-2 and ins_class at size()-1.
  static const KeyLayout layout = [] {
    const CtpRecordInfo& info = CThostFtdcDepthMarketDataField::record_info();
    std::vector<std::string_view> keys;
    for (std::uint32_t i = 0; i < info.upper_count; ++i) keys.emplace_back(info.members[i].name);
    keys.emplace_back("price_decs");
    keys.emplace_back("ins_class");
    return KeyLayout(keys);
  }();
  return layout;
}

namespace {

// The extended layouts made so far, with the places of the quote layout's members: published one
// by one, read without a lock.
constexpr size_t kExtendedMax = 64;
// A slot is filled under the lock in extended_quote_layout: places first, then the layout pointer,
// then the count.
struct Extended {
  std::atomic<const KeyLayout*> layout{nullptr};
  std::vector<size_t> places;
};
Extended extended[kExtendedMax];
std::atomic<size_t> extended_count{0};

}  // namespace

const KeyLayout* extended_quote_layout(const std::vector<std::string>& keys) {
  const KeyLayout& base = quote_layout();
  // `depth` is the index of price_decs; keys that already hold either appended key are refused,
  // since the new layout appends both itself.
  const size_t depth = base.size() - 2;
  for (size_t i = depth; i < base.size(); ++i)
    if (std::find(keys.begin(), keys.end(), base.key(i).as_str()) != keys.end()) return nullptr;
  static std::mutex mu;
  static std::map<std::vector<std::string>, const KeyLayout*> made;
  std::lock_guard lk(mu);
  // The same key sequence gets back the layout pointer made earlier, so each sequence is made
  // once.
  if (auto found = made.find(keys); found != made.end()) return found->second;
  const size_t n = extended_count.load(std::memory_order_relaxed);
  // With all 64 slots taken, the caller gets null and its records are read by key.
  if (n == kExtendedMax) return nullptr;
  std::vector<std::string_view> all(keys.begin(), keys.end());
  for (size_t i = depth; i < base.size(); ++i) all.push_back(base.key(i).as_str());
  auto layout = std::make_unique<KeyLayout>(all);
  std::vector<size_t> places(base.size());
  // places[i] maps base position i to its position in the new layout; for example, keys starting
  // with "datetime" shift each depth member one place right. A missing depth key returns null, and
  // the unique_ptr frees the layout.
  for (size_t i = 0; i < base.size(); ++i) {
    places[i] = layout->find(base.key(i));
    if (places[i] == KeyLayout::npos) return nullptr;  // a depth member missing
  }
  const KeyLayout* out = layout.release();  // kept for the process: records point at it
  extended[n].places = std::move(places);
  extended[n].layout.store(out, std::memory_order_release);
  // The count is stored last with release order, so a reader that acquires it sees the slot's
  // places and layout fully written.
  extended_count.store(n + 1, std::memory_order_release);
  made.emplace(keys, out);
  return out;
}

const size_t* extended_places(const KeyLayout* layout) noexcept {
  // The acquire load pairs with the release store of the count; slots below it are complete, so
  // they are read without a lock.
  const size_t n = extended_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (extended[i].layout.load(std::memory_order_relaxed) == layout) return extended[i].places.data();
  return nullptr;
}

const size_t* quote_places(const KeyLayout* layout) noexcept {
  static const std::vector<size_t> identity = [] {
    std::vector<size_t> p(quote_layout().size());
    for (size_t i = 0; i < p.size(); ++i) p[i] = i;
    return p;
  }();
  // The base layout maps each position to itself; a null layout yields null.
  if (layout == &quote_layout()) return identity.data();
  return layout ? extended_places(layout) : nullptr;
}

// A member counts as missing when absent or of the wrong kind; the name returned is the quote
// layout's key at that position.
std::string_view quote_defect(const Record& q, bool need_datetime, bool members) {
  const QuotePositions& at = quote_positions();
  const QuoteReader read(q);
  const Value* id = read(at.InstrumentID);
  if (!id || !id->is_str()) return "InstrumentID";
  if (need_datetime && !q.contains(literal_key<"datetime">())) return "datetime";
  if (!members) return {};
  auto number = [&](size_t pos) {
    const Value* v = read(pos);
    return v && v->is_number();
  };
  for (size_t pos : at.change)
    if (!number(pos)) return quote_layout().key(pos).as_str();
  for (size_t pos : {at.Turnover, at.LowerLimitPrice, at.UpperLimitPrice, at.PreSettlementPrice})
    if (!number(pos)) return quote_layout().key(pos).as_str();
  return {};
}

namespace {
// The quote the putter on this thread checked (no body: none).
thread_local const void* checked_body = nullptr;
thread_local bool checked_datetime = false;
thread_local bool checked_members = false;
}  // namespace

// A check that covered datetime or members also answers calls that do not ask for them, but not
// the reverse; a different body, or no live scope (null body), answers false.
bool quote_checked_on_this_thread(const Record& q, bool need_datetime, bool members) noexcept {
  return checked_body && checked_body == body_of(q) && (checked_datetime || !need_datetime) &&
         (checked_members || !members);
}

QuoteCheckedScope::QuoteCheckedScope(const Record& q, bool need_datetime, bool members) noexcept
    : before_{checked_body, checked_datetime, checked_members} {
  checked_body = body_of(q);
  checked_datetime = need_datetime;
  checked_members = members;
}
QuoteCheckedScope::~QuoteCheckedScope() {
  checked_body = before_.body;
  checked_datetime = before_.need_datetime;
  checked_members = before_.members;
}

const QuotePositions& quote_positions() {
  static const QuotePositions p = [] {
    const KeyLayout& l = quote_layout();
    auto at = [&l](std::string_view k) {
      const size_t n = l.position(k);
      if (n == KeyLayout::npos) throw std::logic_error("the depth record has no member " + std::string(k));
      return n;
    };
    QuotePositions q{at("InstrumentID"), at("ExchangeID"), at("LastPrice"), at("Volume"), at("Turnover"),
                     at("PreSettlementPrice"), at("LowerLimitPrice"), at("UpperLimitPrice"), at("AveragePrice"),
                     at("TradingDay"), at("ActionDay"), at("UpdateTime"), at("BidPrice1"), at("AskPrice1"),
                     at("price_decs"), at("ins_class"), {}};
    for (size_t i = 0; i < kQuoteChangeFields.size(); ++i) q.change[i] = at(kQuoteChangeFields[i]);
    return q;
  }();
  return p;
}

QuoteMembers QuoteSteps::since(std::uint64_t from, std::uint64_t tick) const noexcept {
  // Example: with ticks {9, 7, 4, 0}, since(source, 7) returns changed[0] only; since(source, 9)
  // returns 0; tick 3 is not kept, so every member counts as changed.
  if (from != source || source == 0 || tick == 0) return kAllQuoteMembers;
  QuoteMembers out = 0;
  for (std::size_t k = 0; k < kKept; ++k) {
    if (ticks[k] == tick) return out;
    out |= changed[k];
  }
  return kAllQuoteMembers;
}

void QuoteSteps::step(std::uint64_t tick, QuoteMembers members) noexcept {
  // Shifts the kept entries one place older, dropping the oldest, and puts the new tick first.
  for (std::size_t k = kKept - 1; k > 0; --k) {
    ticks[k] = ticks[k - 1];
    changed[k] = changed[k - 1];
  }
  ticks[0] = tick;
  changed[0] = members;
}

std::uint64_t new_quote_source() noexcept {
  static std::atomic<std::uint64_t> sources{0};
  // The first number handed out is 1, so 0 stays free to mean no steps known.
  return sources.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {
thread_local const QuoteSteps* steps_in_flight = nullptr;
}  // namespace

const QuoteSteps* quote_steps_on_this_thread() noexcept { return steps_in_flight; }

QuoteStepsScope::QuoteStepsScope(const QuoteSteps& steps) noexcept : before_(steps_in_flight) {
  // Keeps the previous pointer, so a nested put restores the outer quote's steps on exit.
  steps_in_flight = &steps;
}
QuoteStepsScope::~QuoteStepsScope() { steps_in_flight = before_; }

Record layout_quote(const F& rec) {
  // Copies of one stamped prototype: each carries the layout and no index of its own.
  static const Record proto = [] {
    Record p = quote_dict(F{});
    p.reserve(quote_layout().size());
    p.stamp(quote_layout());
    return p;
  }();
  Record q(proto);
  refill_quote_dict(q, rec);
  return q;
}

void refill_layout_quote(Record& quote, const F& rec, QuoteMembers changed) {
  refill_quote_dict(quote, rec, changed);
  quote.stamp(quote_layout());  // a no-op for a quote built here (its keys kept their places)
}

}  // namespace fg
