// An accounting component over books of its own, for rule tests and benchmarks: nothing is
// queued (a send gives back an unnumbered request record, so a blocking rate look-up answers its
// defaults at once) and nothing is logged or pushed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/value.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instrument_book.hpp"
#include "trader/common/request_record.hpp"

namespace fgtest {

struct AccountingDesk {
  AccountingDesk() : acc(context(), instruments) {
    acc.read_books(fg::AccountingReads{{orders, order_index}, {trades, trade_index, trade_frame, unsettled},
                                       {combine, quotes, unsubscribed}});
  }
  fg::ComponentContext context() {
    fg::ComponentContext c;
    c.lock = &mu;
    c.send = [](std::string_view, fg::Record kw) { return std::make_shared<fg::RequestRecord>(std::move(kw)); };
    c.wait_outcome = [](const fg::RequestRef&, std::chrono::steady_clock::time_point) {
      return std::optional<fg::Value>();
    };
    c.wait_answer = [](const fg::RequestRef&, std::chrono::nanoseconds) { return std::optional<fg::Value>(); };
    c.log = [](const std::string&, bool) {};
    c.notify = [](const fg::Value&, bool) {};
    return c;
  }
  std::recursive_mutex mu;
  fg::InstrumentBook instruments;
  fg::Record orders, trades, combine, quotes;
  fg::books::OrderIndex order_index;
  fg::books::TradeIndex trade_index;
  std::unordered_set<std::string> unsubscribed, unsettled;
  fg::Value trade_frame;
  fg::Accounting acc;
};

}  // namespace fgtest
