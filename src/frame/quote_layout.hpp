// The fixed layout of a quote on the quote road, below both gateways: the market-data gateway
// builds every quote in it and the trader's quote engine reads and extends quotes by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "frame/record_dicts.hpp"
#include "platform/ctp/ctp_fields.hpp"

namespace fg {

// The 22 keys by which a quote counts as new, in the order they are compared.
inline constexpr std::array<std::string_view, 22> kQuoteChangeFields = {
    "LastPrice",  "Volume",     "AskPrice1",  "BidPrice1",  "AskVolume1", "BidVolume1",
    "AskPrice2",  "BidPrice2",  "AskVolume2", "BidVolume2", "AskPrice3",  "BidPrice3",
    "AskVolume3", "BidVolume3", "AskPrice4",  "BidPrice4",  "AskVolume4", "BidVolume4",
    "AskPrice5",  "BidPrice5",  "AskVolume5", "BidVolume5"};

// The fixed layout of a quote on the quote road: the depth record's 46 upper-case members in
// record order, then price_decs and ins_class (which the trader's quote engine appends). The
// market-data gateway stamps every quote it builds with it; a reader that finds it on a record
// reads members by position (QuotePositions), any other record by key.
const KeyLayout& quote_layout();

// Positions in quote_layout() of the members the quote road reads and writes.
struct QuotePositions {
  size_t InstrumentID, ExchangeID, LastPrice, Volume, Turnover, PreSettlementPrice, LowerLimitPrice,
      UpperLimitPrice, AveragePrice, TradingDay, ActionDay, UpdateTime, BidPrice1, AskPrice1, price_decs,
      ins_class;
  std::array<size_t, 22> change;  // kQuoteChangeFields, in their order
};
const QuotePositions& quote_positions();

// A layout that holds the quote layout's keys in another order or among keys of its own (the
// blank quote's order and the `datetime` of a back-test row, say), with price_decs and ins_class
// last: `keys` are all its keys but these two. Made once per sequence of keys and kept for the
// process. Null when `keys` lack a depth member or hold price_decs or ins_class, or when the
// process holds too many of them already (the records then take a layout read by key).
const KeyLayout* extended_quote_layout(const std::vector<std::string>& keys);

// The places, on a record of `layout`, of the quote layout's members in its order: for the quote
// layout itself and for an extended one; null for any other layout or none.
const size_t* extended_places(const KeyLayout* layout) noexcept;
const size_t* quote_places(const KeyLayout* layout) noexcept;  // the quote layout's too

// The member at `pos` of quote_layout(): by position when `q` carries the layout or an extended
// one, else by key; nullptr when absent.
inline const Value* quote_member(const Record& q, size_t pos) noexcept {
  if (q.layout() == &quote_layout()) return pos < q.size() ? &q.value_at(pos) : nullptr;
  if (const size_t* places = q.layout() ? extended_places(q.layout()) : nullptr) {
    const size_t at = places[pos];
    return at < q.size() ? &q.value_at(at) : nullptr;
  }
  return q.find(quote_layout().key(pos));
}

// The members of one quote read by position, looking at its layout once: for a reader of many
// members of a quote nobody writes meanwhile. Same answers as quote_member.
class QuoteReader {
 public:
  explicit QuoteReader(const Record& q) noexcept : q_(q), places_(quote_places(q.layout())) {
    if (places_) entries_ = &q.entries();
  }
  const Value* operator()(size_t pos) const noexcept {
    if (entries_) {
      const size_t at = places_[pos];
      return at < entries_->size() ? &(*entries_)[at].second : nullptr;
    }
    return q_.find(quote_layout().key(pos));
  }

 private:
  const Record& q_;
  const size_t* places_;
  const Record::Entries* entries_ = nullptr;
};

// What keeps the quote engine from taking the quote `q`: the name of its first member that is
// wrong, in this order: InstrumentID no text; `datetime` missing (when `need_datetime`); with
// `members`, one of kQuoteChangeFields, Turnover, LowerLimitPrice, UpperLimitPrice or
// PreSettlementPrice missing or no number. Empty when nothing is wrong. One rule for the engine
// that drops such a quote and for the back-test replay that tallies such rows.
std::string_view quote_defect(const Record& q, bool need_datetime, bool members);

// A quote found without defect by its putter, while a QuoteCheckedScope of the putter lives:
// a reader taking that very quote (the same body) on the putting thread, inside the put, need not
// look at it again for what the putter looked at. Answers quote_defect(q, need_datetime, members)
// being empty when the putter's check covered those, and false (not known) otherwise.
bool quote_checked_on_this_thread(const Record& q, bool need_datetime, bool members) noexcept;
class QuoteCheckedScope {
 public:
  // `q` holds no defect by quote_defect(q, need_datetime, members), and nobody writes it while
  // the scope lives.
  QuoteCheckedScope(const Record& q, bool need_datetime, bool members) noexcept;
  ~QuoteCheckedScope();
  QuoteCheckedScope(const QuoteCheckedScope&) = delete;
  QuoteCheckedScope& operator=(const QuoteCheckedScope&) = delete;

 private:
  struct Checked {
    const void* body;
    bool need_datetime;
    bool members;
  };
  Checked before_;
  friend bool quote_checked_on_this_thread(const Record&, bool, bool) noexcept;
};

// The identity of a record's body while some holder keeps it (the address of its entries, which
// live in the body); the same for every record without one.
inline const void* body_of(const Record& r) noexcept { return &r.entries(); }

// How a quote of the market-data gateway differs from the gateway's earlier quotes of the same
// instrument, for a reader that keeps its own copy of the figures (the trader's cached quote) and
// writes into it only what changed. Every quote the gateway hands on gets a tick number, unique
// within the gateway and rising; `changed[k]` holds the members (QuoteMembers, by position in
// quote_layout()) in which the instrument's quote of tick ticks[k] differs from its quote before
// (all members for the instrument's first). Members outside the set hold the same values, bit for
// bit, in both quote dicts. The gateway keeps two promises a reader may lean on: the quote dict is
// its own, in quote_layout() and built from the native record (every member of a number kind is a
// number); and a tick is handed on only when one of kQuoteChangeFields differs from the
// instrument's tick before, as Python's != of the two dicts' figures tells (a NaN differs).
struct QuoteSteps {
  static constexpr std::size_t kKept = 4;
  std::uint64_t source = 0;      // the gateway (new_quote_source()); 0: no steps known
  const void* quote = nullptr;   // the body (body_of) of the quote dict of ticks[0]
  std::array<std::uint64_t, kKept> ticks{};  // the instrument's last ticks, newest first; 0: none
  std::array<QuoteMembers, kKept> changed{};
  // The members in which this quote differs from the quote of `tick` of `from`: every member when
  // that tick is not among the kept ones (or from another source).
  QuoteMembers since(std::uint64_t from, std::uint64_t tick) const noexcept;
  // Takes a new tick of the instrument: `members` changed since its last one.
  void step(std::uint64_t tick, QuoteMembers members) noexcept;
};

// A number no other source of quote steps in this process has.
std::uint64_t new_quote_source() noexcept;

// The steps of the quote being put on this thread, while a QuoteStepsScope of its putter lives
// (nullptr otherwise): a reader taking the quote on the putting thread, inside the put, finds them
// here. The reader checks `quote` against the quote it took.
const QuoteSteps* quote_steps_on_this_thread() noexcept;
class QuoteStepsScope {
 public:
  explicit QuoteStepsScope(const QuoteSteps& steps) noexcept;
  ~QuoteStepsScope();
  QuoteStepsScope(const QuoteStepsScope&) = delete;
  QuoteStepsScope& operator=(const QuoteStepsScope&) = delete;

 private:
  const QuoteSteps* before_;
};

// A depth record as its quote dict in quote_layout(), built afresh or written over a dict built
// this way before (same keys, in place), and stamped. `changed`: the members to write
// (refill_quote_dict).
Record layout_quote(const CThostFtdcDepthMarketDataField& rec);
void refill_layout_quote(Record& quote, const CThostFtdcDepthMarketDataField& rec,
                         QuoteMembers changed = kAllQuoteMembers);

}  // namespace fg
