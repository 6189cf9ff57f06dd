// Running figures of the working orders, kept beside the order index by the order book's store
// function: the frozen close volumes per instrument and per combination leg, and per instrument
// the working orders in book order (all of them for fees, the opening ones for margin) with the
// prefix sums of what each holds, and the working orders by side and price for the self-trade
// guard. Each store moves only the figures of the order stored.
//
// Contract: written only by store_order / in_step (book_index.cpp) and read by their readers,
// all holding data_lock. A figure the running totals cannot give exactly as the full walk would
// (a record lacking a field the walk reads, a price that is no number) is flagged, and the reader
// walks that instrument's orders as before; nothing is ever dropped silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace fg::books {

// Where a working close order's VolumeTotal counts in a FrozenPosition. Direction "0" freezes
// the short side, "1" the long one; on SHFE and INE flags "3", "2", "5", "6" hold today's lots
// and "1", "4" older ones; elsewhere every close flag holds today's. Open orders and other
// directions or flags count nowhere.
enum class FrozenSlot { None, ShortToday, LongToday, ShortHis, LongHis };
struct FrozenShare {
  FrozenSlot slot = FrozenSlot::None;
  std::int64_t volume = 0;
};
bool is_shfe_or_ine(const Value& ExchangeID);

// The share of one working order, reading its fields in the walk's order; raises as the walk
// does on a field it lacks or a VolumeTotal that is no integer.
FrozenShare frozen_share(const Record& order);
// The same volume on the other side (short for long), the same day: what a combination order
// freezes of its second leg, which trades opposite to the order.
FrozenShare other_side(FrozenShare share);

struct FrozenCounts {
  std::int64_t short_today = 0, long_today = 0, short_his = 0, long_his = 0;
  std::int64_t uncountable = 0;  // working orders whose share raises: the reader walks them
};

// One instrument's working orders in book order and the running sums of what each holds, valid
// for the first `valid` of them under the inputs (rates, multiplier) they were taken with.
struct WorkingSeries {
  std::vector<std::size_t> positions;  // ascending: book order
  std::vector<double> prefix;          // prefix[k]: left-to-right sum of the first k+1 terms
  std::size_t valid = 0;
  std::vector<double> inputs;          // what the terms were priced with
  std::int64_t irregular = 0;          // orders the cached sum cannot price: the reader walks
};

// The bits of a double, so that a NaN input compares equal to itself.
bool same_inputs(std::span<const double> a, std::span<const double> b);

struct WorkingTotals {
  // What the totals counted for one alive order: enough to take it out again.
  struct Entry {
    bool alive = false;
    std::string id;                  // InstrumentID as text (alive orders only)
    bool id_is_text = false;
    std::vector<std::string> legs;   // the legs it names besides the id (frozen volumes: id, then legs)
    std::string other_leg;           // the leg among them frozen on the other side (its second)
    FrozenShare share;
    bool uncountable = false;
    bool open = false;               // flag "0": in the margin series
    bool no_flag = false;            // alive without CombOffsetFlag
    bool irregular = false;
    std::string side;                // Direction "0" / "1" (self-trade index), else empty
    std::optional<double> price;     // numeric, not NaN: indexed by price
    bool no_price = false;           // alive without LimitPrice
  };

  std::unordered_map<std::string, FrozenCounts> frozen;   // by id and by leg
  std::unordered_map<std::string, WorkingSeries> all;     // fees: every working order
  std::unordered_map<std::string, WorkingSeries> open;    // margin: working opening orders
  // The instruments of each series map by the book position of their first working order: the
  // order in which the walk meets them.
  std::set<std::pair<std::size_t, std::string>> all_order, open_order;
  // Working orders by instrument and side: numeric prices to positions; orders without a price.
  std::unordered_map<std::string, std::map<double, std::vector<std::size_t>>> by_price;
  std::unordered_map<std::string, std::int64_t> priceless;
  std::unordered_map<std::string, std::int64_t> spread_legs;  // working spread orders by leg
  std::int64_t odd_ids = 0;   // working orders without a text InstrumentID
  std::int64_t no_flag = 0;   // working orders without CombOffsetFlag
  std::unordered_map<std::size_t, Entry> entries;  // the alive orders, by position

  // The order at `pos` now reads `order`: its old figures out, its new ones in.
  void note(const Record& order, std::size_t pos);
};

// The key of the self-trade index for an instrument and a side.
std::string side_key(const std::string& id, const std::string& side);

// The positions, in book order, of the working orders of `id` on `side` ("0" / "1") resting at
// `touch`: the only ones that can make the self-trade guard refuse, where it reads the touch of
// that side. nullopt where the guard over every order of that side must run instead: a touch that
// is no number (or NaN), an order of the instrument without LimitPrice or Direction, a working
// order without a text id.
std::optional<std::vector<std::size_t>> touch_candidates(const WorkingTotals& w, const std::string& id,
                                                         const std::string& side, const Value* touch);

}  // namespace fg::books
