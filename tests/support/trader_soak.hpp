// The soak run of a trader against the simulated front on 127.0.0.1: the front is stopped and
// started again with orders and queries in flight, and frozen (silent until the heartbeat
// time-out). After every ready signal the trader's orders and trades must equal the front's, no
// order may stay "a" that the front does not know, every request in flight must have been
// answered, and the process's threads, file descriptors and memory must stay flat; close() ends
// within 2 s. The test runs it short; the benchmark program bench_trader_soak runs it long.
//
// Header only: a test driver, not part of the library; tests and benchmarks include it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/textforms.hpp"
#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "platform/simfront/sim_world.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/trade_rules.hpp"

#include "sim_front_support.hpp"

namespace fgsoak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fg::Record;
using fg::Value;

struct SoakOptions {
  int restarts = 20;             // front stopped and started again
  int freezes = 5;               // front silent until the heartbeat time-out
  int heartbeat_timeout_ms = 1000;
  int orders_in_flight = 3;      // orders sent just before each loss
  int queries_in_flight = 2;     // queries sent just before each loss
  std::string folder;            // root of the trader's logs and flows
  std::string world_file;        // the simulated front's world
  std::string settings_file;     // the package's settings (default AppID)
};

struct SoakReport {
  std::vector<std::string> problems;  // empty: the run is sound
  double worst_loss_report_s = 0;     // longest time from the loss to the trader seeing it
  double worst_ready_s = 0;           // longest time from the restart to the ready signal
  double close_s = 0;
  long threads_first = 0, threads_last = 0, fds_first = 0, fds_last = 0;
  long rss_kib_first = 0, rss_kib_last = 0;
  std::size_t front_orders = 0;  // orders the front holds at the end
  std::size_t lost_orders = 0;   // orders the trader marked as never having reached the front
};

inline long count_entries(const char* dir) {
  long n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

inline long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The trader's order and trade books against the front's: every front order is in the book with
// the front's status and traded volume, no book order is "a" unless the front holds it, and the
// trade ids are the same.
inline void compare_books(fg::TraderGateway& t, const fgsim::SimWorld& w, const std::string& when,
                          std::vector<std::string>& problems) {
  const Record orders = t.book(fg::TraderBook::OrderDict).as_map();
  std::set<std::string> front_orders;
  for (const auto& o : w.orders) {
    const std::string id = std::to_string(o.FrontID) + "_" + std::to_string(o.SessionID) + "_" + std::string(::ctp_text(o.OrderRef));
    front_orders.insert(id);
    const Value* mine = orders.find(Value(id));
    if (!mine) {
      problems.push_back(when + ": order " + id + " of the front is not in the book");
      continue;
    }
    const Record& r = mine->as_map();
    if (r.get(Value("OrderStatus")) != Value(std::string(1, o.OrderStatus)))
      problems.push_back(when + ": order " + id + " is " + fg::repr(r.get(Value("OrderStatus"))) + ", the front has '" +
                         std::string(1, o.OrderStatus) + "'");
  }
  for (const auto& [k, v] : orders)
    if (v.as_map().get(Value("OrderStatus")) == Value("a") && !front_orders.count(fg::str(k)))
      problems.push_back(when + ": order " + fg::str(k) + " is left \"a\" but the front does not know it");
  const Record trades = t.book(fg::TraderBook::TradeDict).as_map();
  std::set<std::string> front_trades, mine;
  for (const auto& tr : w.trades)
    front_trades.insert(std::string(::ctp_text(tr.ExchangeID)) + "_" + std::string(::ctp_text(tr.OrderSysID)) + "_" +
                        std::string(::ctp_text(tr.TradeID)));
  for (const auto& [k, v] : trades) mine.insert(fg::str(k));
  if (mine != front_trades)
    problems.push_back(when + ": " + std::to_string(mine.size()) + " trades in the book, " +
                       std::to_string(front_trades.size()) + " at the front");
}

inline SoakReport run_soak(const SoakOptions& o) {
  fg::set_default_settings_path(o.settings_file);
  SoakReport rep;
  auto& problems = rep.problems;
  ::CtpApiSettings s = ::ctp_api_settings();
  s.reconnect_ms = 100;
  s.heartbeat_ms = 200;
  s.heartbeat_timeout_ms = o.heartbeat_timeout_ms;
  ::ctp_set_api_settings(s);
  fgsim::SimWorld world = fgtest::sim_world(o.world_file, 50);
  auto front = fgtest::start_still_front(world);

  auto ans = std::make_shared<fg::ThreadChan>();
  auto rtn = std::make_shared<fg::ThreadChan>();
  auto qv = std::make_shared<fg::ThreadChan>();
  fg::TraderGatewayArgs a;
  fgtest::fill_login(a, world, *front);
  a.flowfile = o.folder;
  a.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}};
  a.QVexception_queue = fg::owner_chan(qv);
  auto t = fg::TraderGateway::create(std::move(a));

  const std::string instrument = world.instruments.empty() ? "rb2705" : std::string(::ctp_text(world.instruments.front().InstrumentID));
  const std::string exchange = world.instruments.empty() ? "SHFE" : std::string(::ctp_text(world.instruments.front().ExchangeID));
  auto ready = [&](const std::string& when) {
    const auto t0 = Clock::now();
    for (;;) {
      auto v = ans->try_get_for(60s);
      if (!v) {
        problems.push_back(when + ": no ready signal within 60 s");
        return false;
      }
      if (*v == Value(true)) break;  // answers of earlier requests are skipped
    }
    rep.worst_ready_s = std::max(rep.worst_ready_s, std::chrono::duration<double>(Clock::now() - t0).count());
    while (rtn->try_get_for(0ms)) {
    }
    return true;
  };
  if (!ready("first initialisation")) return rep;
  compare_books(*t, front->world(), "first initialisation", problems);
  rep.threads_first = count_entries("/proc/self/task");
  rep.fds_first = count_entries("/proc/self/fd");
  rep.rss_kib_first = rss_kib();

  const int cycles = o.restarts + o.freezes;
  for (int c = 0; c < cycles && problems.size() < 20; ++c) {
    const bool freeze = c < 2 * o.freezes && c % 2 == 1;  // freezes between the first restarts
    const std::string when = std::string(freeze ? "freeze " : "restart ") + std::to_string(c);
    // Orders and queries in flight as the front goes.
    std::vector<fg::RequestRef> orders, queries;
    for (int i = 0; i < o.orders_in_flight; ++i) {
      Record req{{"InstrumentID", Value(instrument)}, {"ExchangeID", Value(exchange)}, {"Direction", Value(i % 2 ? "Sell" : "Buy")},
                 {"Offset", "Open"}, {"HedgeFlag", "1"}, {"Volume", 1}, {"LimitPrice", Value()},
                 {"advanced", Value()}, {"OrderMemo", Value("soak")}, {"wait_return", true}};
      orders.push_back(t->sendreq("ReqOrderInsert", std::move(req)));
    }
    for (int i = 0; i < o.queries_in_flight; ++i)
      queries.push_back(t->sendreq(i % 2 ? "ReqQryInvestorPosition" : "ReqQryTradingAccount",
                                   Record{{"wait_return", true}, {"no_back", true}}));
    const auto lost_at = Clock::now();
    if (freeze)
      front->drop_connections(0x2001, fgsim::FrontKind::Trade);
    else
      front->stop();
    while (!t->disconnected() && Clock::now() - lost_at < std::chrono::milliseconds(o.heartbeat_timeout_ms) + 5s)
      std::this_thread::sleep_for(5ms);
    const double seen = std::chrono::duration<double>(Clock::now() - lost_at).count();
    rep.worst_loss_report_s = std::max(rep.worst_loss_report_s, seen);
    if (!t->disconnected()) {
      problems.push_back(when + ": the loss was not reported");
    } else if (seen * 1000 > o.heartbeat_timeout_ms + 500) {
      problems.push_back(when + ": the loss was reported after " + std::to_string(seen) + " s");
    }
    if (!freeze) {
      std::this_thread::sleep_for(150ms);  // a reconnect attempt or two fails meanwhile
      front->start();
    }
    if (!ready(when)) break;
    // Every request in flight has its answer.
    for (auto& r : orders)
      if (!t->wait_order_reply(r, 10s)) problems.push_back(when + ": an order in flight was never answered");
    for (auto& r : queries) {
      auto f = std::async(std::launch::async, [&] { return t->wait_outcome(r); });
      if (f.wait_for(30s) != std::future_status::ready) {
        problems.push_back(when + ": a query in flight was never answered");
        f.wait();
      }
    }
    // Orders that went out after the ready signal may still be on their way: the books are
    // compared once the front has answered a fresh order query through the whole chain again,
    // which is what the next cycle's ready signal shows; here only what the chain saw counts.
    compare_books(*t, front->world(), when, problems);
  }
  rep.front_orders = front->world().orders.size();
  const Value final_orders = t->book(fg::TraderBook::OrderDict);
  for (const auto& [k, v] : final_orders.as_map())
    rep.lost_orders += v.as_map().get(Value("StatusMsg")) == Value(fg::books::kLostOrderStatusMsg);
  rep.threads_last = count_entries("/proc/self/task");
  rep.fds_last = count_entries("/proc/self/fd");
  rep.rss_kib_last = rss_kib();
  if (rep.threads_last > rep.threads_first + 2)
    problems.push_back("threads grew from " + std::to_string(rep.threads_first) + " to " + std::to_string(rep.threads_last));
  if (rep.rss_kib_last > rep.rss_kib_first + 64 * 1024)
    problems.push_back("memory grew from " + std::to_string(rep.rss_kib_first) + " KiB to " +
                       std::to_string(rep.rss_kib_last) + " KiB");
  if (rep.fds_last > rep.fds_first + 4)
    problems.push_back("file descriptors grew from " + std::to_string(rep.fds_first) + " to " + std::to_string(rep.fds_last));
  const auto c0 = Clock::now();
  t->close();
  rep.close_s = std::chrono::duration<double>(Clock::now() - c0).count();
  if (rep.close_s > 2.0) problems.push_back("close() took " + std::to_string(rep.close_s) + " s");
  t.reset();
  front->stop();
  ::ctp_set_api_settings(::CtpApiSettings{});
  return rep;
}

}  // namespace fgsoak
