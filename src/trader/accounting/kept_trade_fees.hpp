// The kept replay state of the fees of booked trades: per instrument, which trades carry each
// TradeID, and per position side outside SHFE and INE the side's trades in replay order with the
// volumes the side had opened and closed before each. The fee of a fill is read from it instead
// of replaying the instrument's whole day (trade_fee_rules.hpp), which stays the recomputation it
// equals bit for bit: the running volumes are summed in replay order, as the replay sums them.
//
// Locking: every call holds data_lock (the trade book's lock).
//
// It follows the trade book by delta, at the next call after a change: the trades appended since
// are taken in, one placed after every kept trade of its side in O(1), one placed before some
// (an earlier date-time or TradeID) in the time to move the later ones. A store into a known key
// or a rebuilt trade index (the index's `rewrites`) drops everything; each instrument is then
// read whole when next asked. An instrument holding a trade the walk would read differently or
// raise on (not a record, a TradeID, Direction or OffsetFlag that is no text, a direction other
// than "0" or "1", an unreadable date-time, id or volume, no ExchangeID) is not answered: the
// caller walks and meets what the walk meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"
#include "trader/common/book_index.hpp"

namespace fg::books {

class KeptTradeFees {
 public:
  // The trades of one instrument carrying one TradeID, as far as the fee needs them.
  struct Found {
    std::size_t carriers = 0;  // how many of the instrument's trades carry it
    std::size_t position = 0;  // the book position of the one carrier
    // For one carrier that is a close outside SHFE and INE: its side (0: buy opens and sell
    // closes, 1: sell opens and buy closes) and the volumes the side opened and closed before it
    // in replay order. -1 otherwise.
    int side = -1;
    double opened = 0, closed_before = 0;
  };
  // What the kept state says of the trades of `instrument` (exactly that InstrumentID text)
  // carrying the TradeID text `trade_id`, after taking in what the book gained; nullopt when it
  // cannot answer for the instrument.
  std::optional<Found> find(const Record& book, TradeIndex& index, const std::string& instrument,
                            const std::string& trade_id);

 private:
  struct Entry {
    std::int64_t datetime, trade_id;  // replay keys
    std::size_t position;             // the last key: equal keys keep book order
    double volume;
    bool open;
    double opened, closed;  // the side's volumes before this trade
  };
  struct Side {
    std::vector<Entry> entries;  // replay order
  };
  struct Carrier {
    std::size_t count = 0, position = 0;
    int side = -1;  // the side of the one carrier when it is a kept trade
    std::int64_t datetime = 0, trade_id = 0;
  };
  struct Instrument {
    std::size_t taken = 0;  // positions of the index's list of the instrument taken in
    std::size_t last = 0;   // the last of them
    bool irregular = false;
    std::unordered_map<std::string, Carrier> carriers;  // TradeID text
    Side sides[2];
  };

  // Counts the trade's TradeID and adds its entry to `fresh` of its side (irregular: marks it).
  void take_in(Instrument& s, const Value& record, std::size_t position, const std::string& instrument,
               std::vector<Entry> (&fresh)[2]);
  // Puts `fresh` into the side in replay order and sums the running volumes from the first.
  static void settle(Side& side, std::vector<Entry>& fresh);

  std::unordered_map<std::string, Instrument> instruments_;
  const Record* book_ = nullptr;
  std::uint64_t rewrites_ = 0;
  std::vector<Entry> fresh_[2];  // the entries being taken in (kept: no allocation per fill)
};

}  // namespace fg::books
