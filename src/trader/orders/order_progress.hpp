// The one rule every report of an order is stored by: an order's state never goes back. The
// front sends a dropped session's returns and the next session's order answer in any order, so
// the report that comes last may be the older one.
#pragma once

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace fg::books {

// Whether `report` (an order return, or one record of an order answer) is older than the
// `booked` order and would take it back: fewer lots traded than booked (VolumeTraded only grows),
// a booked final state ("0" all traded, "5" cancelled) turned into any other state, the other
// final one included, or a report whose OrderSysID is empty where the booked order has one (the
// exchange's number stays on every report once given). A VolumeTraded that is not a whole number
// on either side is not compared. Such a report is not stored: the booked order, its frozen funds
// and volumes, its notices and order.csv stay as they are.
bool report_is_behind(const Record& booked, const Record& report);

// Whether `report` repeats what `booked` holds: every member of the report is in the booked
// order with an equal value (a NaN never equals). Such a report changes nothing: no book, no
// file, no log line, no follow-up query comes of it (only the notice of what the front sent), so
// a front or a link that repeats one report any number of times costs nothing more than the
// first.
bool report_repeats_booked(const Record& booked, const Record& report);

// The logged line of a report left out: the timestamp, " -", `what` ("委托回报" or "委托查询"),
// "早于已记录的委托状态,未采用,已记录:", the booked OrderStatus and VolumeTraded, ",报告:",
// the report's, ",委托单:", the order's key, "\n".
std::string behind_line(std::string_view now, std::string_view what, const std::string& order_id,
                        const Record& booked, const Record& report);

}  // namespace fg::books
