// The rule that an order's state never goes back, whichever report of it comes last.
#include "trader/orders/order_progress.hpp"

#include "core/textforms.hpp"
#include "trader/common/books.hpp"

namespace fg::books {

namespace {

const Value kStatus("OrderStatus"), kTraded("VolumeTraded"), kSysID("OrderSysID"), kNone;

// A record without the key (a refused request's blank order may lack it) answers None.
const Value& member(const Record& r, const Value& key) {
  const Value* v = r.find(key);
  return v ? *v : kNone;
}

bool ends_the_order(const Value& status) { return is_text(status, "0") || is_text(status, "5"); }

std::string state_text(const Record& order) { return str(member(order, kStatus)) + "/" + str(member(order, kTraded)); }

}  // namespace

bool report_is_behind(const Record& booked, const Record& report) {
  // Only "0" and "5" end an order: "2" and "4" (no longer queueing) may still turn cancelled. An
  // ended order keeps the end it was booked with: all traded never turns cancelled, nor back.
  const Value& was_status = member(booked, kStatus);
  if (ends_the_order(was_status) && member(report, kStatus) != was_status) return true;
  // The exchange's number, once an order has it, is on every later report: a report without it
  // (the order's first step, taken across a dropped link after the next session's order answer)
  // is older than a booked order that has it.
  const Value& had = member(booked, kSysID);
  const Value& has = member(report, kSysID);
  if (had.is_str() && !plain(had).empty() && has.is_str() && plain(has).empty()) return true;
  const Value& was = member(booked, kTraded);
  const Value& now = member(report, kTraded);
  return was.is_int() && now.is_int() && now.as_int() < was.as_int();
}

bool report_repeats_booked(const Record& booked, const Record& report) {
  for (const auto& [key, value] : report) {
    const Value* held = booked.find(key);
    if (!held || !(*held == value)) return false;
  }
  return true;
}

std::string behind_line(std::string_view now, std::string_view what, const std::string& order_id,
                        const Record& booked, const Record& report) {
  return std::string(now) + " -" + std::string(what) + "早于已记录的委托状态,未采用,已记录:" + state_text(booked) +
         ",报告:" + state_text(report) + ",委托单:" + order_id + "\n";
}

}  // namespace fg::books
