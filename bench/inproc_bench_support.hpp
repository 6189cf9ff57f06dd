// Helpers of the benchmarks that drive a trader over the in-process API: an API with no rate
// limit of its own, trader arguments that log in to it with no rate gate either, so what a
// benchmark measures is the road and not a limit, and a ready trader on such an API.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inproc_policy.hpp"
#include "inproc_trader_api.hpp"
#include "test_support.hpp"
#include "platform/channels/owner_chan.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fgbench {

// One round of a spin-wait: tells the core it is spinning.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// In-process API options with limits no benchmark reaches and no record of the fields sent.
inline fg::InprocTraderApi::Options unlimited_inproc_options() {
  fg::InprocTraderApi::Options o;
  o.qry_freq = 1000000000;
  o.ftd_pkg_freq = 1000000000;
  o.record_fields = false;
  return o;
}

// Trader arguments with the test identity, `front` as the front address, `flowfile` as the
// folder, and a rate table no benchmark reaches.
inline fg::TraderGatewayArgs unlimited_trader_args(const std::string& front, const std::string& flowfile) {
  fg::TraderGatewayArgs args;
  args.BrokerID = "9999";
  args.UserID = "100001";
  args.Password = "pw";
  args.AuthCode = "ac";
  args.TradeFrontAddr = front;
  args.flowfile = flowfile;
  const int64_t big = 1000000000;
  args.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
      {"Session", big}, {"ReqQry", big}, {"OrderInsert", big}, {"OrderAction", big}, {"order_exe", big},
      {"ex_order_exe", big}});
  return args;
}

// A trader logged in to an in-process API of its own (no front is probed or reached), with the
// owner's channels for operations (req), answers (ans) and notices (rtn); ready, its start-up
// answers and notices drained, when the constructor returns. Throws when it does not get ready.
struct InprocTrader {
  explicit InprocTrader(const std::string& tag, fg::InprocTraderApi::Options o = unlimited_inproc_options()) {
    std::string tmpl = "/tmp/fg" + tag + "XXXXXX";
    root = mkdtemp(tmpl.data());
    api = std::make_unique<fg::InprocTraderApi>(std::move(o));
    fg::TraderGatewayArgs args = unlimited_trader_args("tcp://127.0.0.1:1", root);
    args.Reqqueue = fg::owner_chan(req);
    args.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}};
    args.policy = fgtest::inproc_policy(*api);
    trader = fg::TraderGateway::create(std::move(args));
    if (!fgtest::wait_ready(*ans)) throw std::runtime_error("trader not ready");
    drain();
  }
  ~InprocTrader() {
    trader.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Empties the answer and notice channels.
  void drain() {
    while (ans->try_get_for(std::chrono::nanoseconds(0))) {
    }
    while (rtn->try_get_for(std::chrono::nanoseconds(0))) {
    }
  }

  std::string root;
  std::unique_ptr<fg::InprocTraderApi> api;
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> trader;
};

}  // namespace fgbench
