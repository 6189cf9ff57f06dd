// The running figures of the working orders and the one function that moves them.
#include "trader/common/working_totals.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/literal_key.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"

namespace fg::books {

namespace {

std::int64_t& slot_of(FrozenCounts& c, FrozenSlot s) {
  switch (s) {
    case FrozenSlot::ShortToday: return c.short_today;
    case FrozenSlot::LongToday: return c.long_today;
    case FrozenSlot::ShortHis: return c.short_his;
    default: return c.long_his;
  }
}

bool empty_counts(const FrozenCounts& c) {
  return c.short_today == 0 && c.long_today == 0 && c.short_his == 0 && c.long_his == 0 && c.uncountable == 0;
}

// A price the cached sums can value without the quote: a number that is no bool.
bool plain_number(const Value* v) { return v && v->is_number() && !v->is_bool(); }

void join(std::unordered_map<std::string, WorkingSeries>& m, std::set<std::pair<std::size_t, std::string>>& order,
          const std::string& id, std::size_t pos, bool irregular) {
  WorkingSeries& s = m[id];
  auto at = std::lower_bound(s.positions.begin(), s.positions.end(), pos);
  const std::size_t k = static_cast<std::size_t>(at - s.positions.begin());
  if (k == 0 && !s.positions.empty()) order.erase({s.positions.front(), id});
  s.positions.insert(at, pos);
  s.valid = std::min(s.valid, k);  // the sums from this order on are taken again
  if (irregular) ++s.irregular;
  if (k == 0) order.emplace(pos, id);
}

void leave(std::unordered_map<std::string, WorkingSeries>& m, std::set<std::pair<std::size_t, std::string>>& order,
           const std::string& id, std::size_t pos, bool irregular) {
  auto found = m.find(id);
  if (found == m.end()) return;
  WorkingSeries& s = found->second;
  auto at = std::lower_bound(s.positions.begin(), s.positions.end(), pos);
  if (at == s.positions.end() || *at != pos) return;
  const std::size_t k = static_cast<std::size_t>(at - s.positions.begin());
  if (k == 0) order.erase({pos, id});
  s.positions.erase(at);
  s.valid = std::min(s.valid, k);
  if (irregular) --s.irregular;
  if (s.positions.empty()) {
    m.erase(found);
    return;
  }
  if (k == 0) order.emplace(s.positions.front(), id);
}

// An order that stays in its series changed what it holds: the sums from it on are taken again.
void retake(std::unordered_map<std::string, WorkingSeries>& m, const std::string& id, std::size_t pos) {
  WorkingSeries& s = m.at(id);
  auto at = std::lower_bound(s.positions.begin(), s.positions.end(), pos);
  s.valid = std::min(s.valid, static_cast<std::size_t>(at - s.positions.begin()));
}

WorkingTotals::Entry entry_of(const Record& o) {
  WorkingTotals::Entry e;
  const Value* status = o.find(literal_key<"OrderStatus">());
  e.alive = status && is_alive_status(*status);
  if (!e.alive) return e;
  const Value* id = o.find(literal_key<"InstrumentID">());
  e.id_is_text = id && id->is_str();
  if (!e.id_is_text) return e;  // found by no instrument; the readers walk while one works
  e.id = id->as_str();
  // The id's own count and each leg's once; a plain instrument names no leg (and allocates none).
  for (std::string& leg : distinct_legs(e.id))
    if (leg != e.id && std::find(e.legs.begin(), e.legs.end(), leg) == e.legs.end()) {
      if (leg_trades_other_side(e.id, leg)) e.other_leg = leg;
      e.legs.push_back(std::move(leg));
    }
  try {
    e.share = frozen_share(o);
  } catch (const std::exception&) {
    e.uncountable = true;
  }
  const Value* flag = o.find(literal_key<"CombOffsetFlag">());
  e.no_flag = !flag;
  e.open = flag && is_text(*flag, "0");
  const Value* price = o.find(literal_key<"LimitPrice">());
  const Value* volume = o.find(literal_key<"VolumeTotal">());
  const Value* direction = o.find(literal_key<"Direction">());
  // A market order's LimitPrice (0.0 once the front has returned it) is no price its money is
  // held at: the readers walk and value it at the quote's limit.
  e.irregular = !plain_number(price) || !(volume && volume->is_number()) || !flag || !direction ||
                !o.find(literal_key<"ExchangeID">()) || is_market_order(o);
  if (!direction) {
    e.no_price = true;  // the guard meets a missing field: filed under no side, it walks
  } else if (is_text(*direction, "0") || is_text(*direction, "1")) {
    e.side = direction->as_str();
    if (!price) {
      e.no_price = true;
    } else if (price->is_number() && !std::isnan(price->as_float())) {
      e.price = price->as_float();
    }
  }
  return e;
}

}  // namespace

bool is_shfe_or_ine(const Value& e) { return is_text(e, "SHFE") || is_text(e, "INE"); }

FrozenShare frozen_share(const Record& o) {
  const Value& flag = o.at(literal_key<"CombOffsetFlag">());
  if (is_text(flag, "0")) return {};
  const Value& dir = o.at(literal_key<"Direction">());
  const bool shorts = is_text(dir, "0"), longs = is_text(dir, "1");
  if (!shorts && !longs) return {};
  bool today;
  if (is_shfe_or_ine(o.at(literal_key<"ExchangeID">()))) {
    if (is_text(flag, "3") || is_text(flag, "2") || is_text(flag, "5") || is_text(flag, "6")) {
      today = true;
    } else if (is_text(flag, "1") || is_text(flag, "4")) {
      today = false;
    } else {
      return {};
    }
  } else {
    today = true;
  }
  const std::int64_t volume = o.at(literal_key<"VolumeTotal">()).as_int();
  const FrozenSlot slot = today ? (shorts ? FrozenSlot::ShortToday : FrozenSlot::LongToday)
                                : (shorts ? FrozenSlot::ShortHis : FrozenSlot::LongHis);
  return {slot, volume};
}

FrozenShare other_side(FrozenShare s) {
  switch (s.slot) {
    case FrozenSlot::ShortToday: s.slot = FrozenSlot::LongToday; break;
    case FrozenSlot::LongToday: s.slot = FrozenSlot::ShortToday; break;
    case FrozenSlot::ShortHis: s.slot = FrozenSlot::LongHis; break;
    case FrozenSlot::LongHis: s.slot = FrozenSlot::ShortHis; break;
    default: break;
  }
  return s;
}

bool same_inputs(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) return false;
  return true;
}

std::string side_key(const std::string& id, const std::string& side) { return id + '\x1f' + side; }

std::optional<std::vector<std::size_t>> touch_candidates(const WorkingTotals& w, const std::string& id,
                                                         const std::string& side, const Value* touch) {
  const std::string key = side_key(id, side);
  if (w.odd_ids || w.priceless.count(key) || w.priceless.count(side_key(id, ""))) return std::nullopt;
  if (!touch || !touch->is_number() || std::isnan(touch->as_float())) return std::nullopt;
  std::vector<std::size_t> out;
  auto prices = w.by_price.find(key);
  if (prices == w.by_price.end()) return out;
  // Equal as numbers: an int price and a float price of the same value share their level.
  auto level = prices->second.find(touch->as_float());
  if (level != prices->second.end()) out = level->second;
  return out;
}

void WorkingTotals::note(const Record& order, std::size_t pos) {
  Entry made = entry_of(order);
  // An order that stays in a series (same instrument, same pricing kind) keeps its place there:
  // only the sums from it on are taken again. Taking it out and putting it back would shift every
  // later position twice, a cost that grows with the instrument's working orders.
  bool keep_all = false, keep_open = false;
  if (auto known = entries.find(pos); known != entries.end()) {
    const Entry& old = known->second;
    const bool same_series = made.alive && made.id_is_text && old.id_is_text && made.id == old.id &&
                             made.irregular == old.irregular;
    keep_all = same_series;
    keep_open = same_series && old.open && made.open;
    if (!old.id_is_text) {
      --odd_ids;
    } else {
      auto take_out = [&](const std::string& key) {
        auto found = frozen.find(key);
        if (found == frozen.end()) return;
        const FrozenShare share = !old.other_leg.empty() && key == old.other_leg ? other_side(old.share) : old.share;
        if (old.uncountable)
          --found->second.uncountable;
        else if (share.slot != FrozenSlot::None)
          slot_of(found->second, share.slot) -= share.volume;
        if (empty_counts(found->second)) frozen.erase(found);
      };
      take_out(old.id);
      for (const std::string& leg : old.legs) {
        take_out(leg);
        if (auto found = spread_legs.find(leg); found != spread_legs.end() && --found->second == 0) spread_legs.erase(found);
      }
      if (old.no_flag) --no_flag;
      if (!keep_all) leave(all, all_order, old.id, pos, old.irregular);
      if (old.open && !keep_open) leave(open, open_order, old.id, pos, old.irregular);
      const std::string key = side_key(old.id, old.side);
      if (old.no_price) {
        if (--priceless[key] == 0) priceless.erase(key);
      } else if (old.price) {
        auto prices = by_price.find(key);
        if (prices != by_price.end()) {
          auto level = prices->second.find(*old.price);
          if (level != prices->second.end()) {
            auto& list = level->second;
            auto at = std::lower_bound(list.begin(), list.end(), pos);
            if (at != list.end() && *at == pos) list.erase(at);
            if (list.empty()) prices->second.erase(level);
          }
          if (prices->second.empty()) by_price.erase(prices);
        }
      }
    }
    entries.erase(known);
  }
  if (!made.alive) return;
  const Entry& e = entries.emplace(pos, std::move(made)).first->second;
  if (!e.id_is_text) {
    ++odd_ids;
    return;
  }
  auto count_in = [&](const std::string& key) {
    FrozenCounts& c = frozen[key];
    const FrozenShare share = !e.other_leg.empty() && key == e.other_leg ? other_side(e.share) : e.share;
    if (e.uncountable)
      ++c.uncountable;
    else if (share.slot != FrozenSlot::None)
      slot_of(c, share.slot) += share.volume;
  };
  count_in(e.id);
  for (const std::string& leg : e.legs) {
    count_in(leg);
    ++spread_legs[leg];
  }
  if (e.no_flag) ++no_flag;
  if (keep_all) retake(all, e.id, pos);
  else join(all, all_order, e.id, pos, e.irregular);
  if (keep_open) retake(open, e.id, pos);
  else if (e.open) join(open, open_order, e.id, pos, e.irregular);
  const std::string key = side_key(e.id, e.side);
  if (e.no_price) {
    ++priceless[key];
  } else if (e.price) {
    auto& list = by_price[key][*e.price];
    list.insert(std::lower_bound(list.begin(), list.end(), pos), pos);
  }
}

}  // namespace fg::books
