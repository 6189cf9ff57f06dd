// A positions component on a context of its own (no trader): a lock, a pinned clock and trading
// day, a login flag, and every push, market-data copy, subscription and request recorded, so the
// quote engine and the accessors can be driven straight from a test.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/books.hpp"
#include "trader/positions/positions.hpp"

namespace fgtest {

struct PositionsRig {
  std::recursive_mutex lock;
  fg::InstrumentBook instruments;
  std::vector<fg::Value> pushed, market_data, subscriptions, logs;
  std::mutex seen;                 // guards `pushed` and `market_data` for a test that runs the quote worker
  std::atomic<bool> login{true};   // the trader's login flag
  std::vector<std::string> sent;
  std::string trading_day = "20240305";
  fg::books::SysClock::time_point now = fg::books::SysClock::from_time_t(1709602205);  // 2024-03-05 09:30:05 +08
  // The account the quote engine revalues lives in an accounting component, as in the trader.
  std::unique_ptr<fg::Accounting> accounting;
  std::unique_ptr<fg::Positions> positions;

  // What the trader's wait for its first login answers (empty: logged in at once).
  std::function<bool()> wait_login;

  // `policy`: the trader's policy, kept by the caller (null: the live policy).
  explicit PositionsRig(const fg::TraderPolicy* policy = nullptr) {
    fg::ComponentContext c;
    c.policy = policy;
    c.lock = &lock;
    c.now = [this] { return now; };
    c.send = [this](std::string_view kind, fg::Record) {
      sent.emplace_back(kind);
      return std::make_shared<fg::RequestRecord>();
    };
    c.log = [this](const std::string& line, bool) { logs.emplace_back(line); };
    c.notify = [this](const fg::Value& v, bool) {
      std::lock_guard lk(seen);
      pushed.push_back(v);
    };
    c.push = [this](fg::Value v) {
      std::lock_guard lk(seen);
      pushed.push_back(std::move(v));
    };
    c.subscribe = [this](fg::Value v) {
      subscriptions.push_back(std::move(v));
      return true;
    };
    c.wait_outcome = [](const fg::RequestRef&, std::chrono::steady_clock::time_point) { return std::optional<fg::Value>(fg::Value(true)); };
    c.trading_day = [this] { return trading_day; };
    c.is_login = [this] { return login.load(); };
    c.wait_login = [this] { return wait_login ? wait_login() : true; };
    c.market_data = [this](const fg::Value& q) {
      std::lock_guard lk(seen);
      market_data.push_back(q);
    };
    accounting = std::make_unique<fg::Accounting>(c, instruments);
    positions = std::make_unique<fg::Positions>(std::move(c), instruments, *accounting);
  }
  fg::PositionBooks& books() { return positions->books(); }
  fg::Record& account() { return accounting->books().account; }
};

}  // namespace fgtest
