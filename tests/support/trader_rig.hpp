// A trader logged in to the in-process trading API, with the owner's channels around it: the rig
// of the trader's session tests (construction, request builder, send threads, operations,
// callbacks, the response dispatcher and the console). The tests drive the API's front events
// and read the channels; nothing listens on or connects to any address.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "inproc_trader_api.hpp"
#include "platform/channels/thread_chan.hpp"
#include "test_support.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fgtest {

// The next item of `ch`, waiting up to `limit`.
std::optional<fg::Value> take(const std::shared_ptr<fg::ThreadChan>& ch,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The default table with room for queries, so that a rig's login and initialisation go quickly.
std::shared_ptr<fg::RateTable> quick_table();

// Limits no test reaches; the in-process front reports the same (TraderRigOptions::fast), so the
// login keeps them high.
std::shared_ptr<fg::RateTable> fast_table();

// An order operation's keywords: buy 2 rb2601 on SHFE to open at 3500.0, with `memo`.
fg::Record order_request(std::string memo = "m1");

struct TraderRigOptions {
  // Limits no test reaches, on both sides.
  static TraderRigOptions fast();
  TraderRigOptions();
  bool quote_channel = false;     // a quote channel in: the trader runs its quote engine
  bool subscribe_channel = true;  // Subscribequeue
  bool qv_channel = true;         // QVexception_queue
  std::vector<std::string> notify = {"ans_queue", "rtn_queue", "quote_queue"};
  std::shared_ptr<fg::RateTable> table = quick_table();  // null: the trader's default
  fg::InprocTraderApi::Options api;
  // Changes the trader's arguments last, before the trader is built.
  std::function<void(fg::TraderGatewayArgs&)> tweak;
};

// The trader is built in the constructor (it throws what the construction throws); ready() takes
// its ready signal. Identity: broker 9999, user 100001, password "pw-Secret-1", AuthCode
// "AUTH-Secret-9", s "acct1", folders under a temporary folder of its own. A refused
// authentication or login is counted in `exits` (its code in `exit_code`), not acted on.
struct TraderRig {
  explicit TraderRig(TraderRigOptions o = {});
  ~TraderRig();
  TraderRig(const TraderRig&) = delete;
  TraderRig& operator=(const TraderRig&) = delete;

  // The ready signal of the (next) initialisation; what the initialisation pushed and asked
  // for on the way (positions, account, subscriptions) is taken off the owner's channels.
  bool ready();
  // Empties the notice, quote and subscription channels.
  void settle();
  // Today's log of the trader.
  std::string log_text() const;

  TempDir tmp;
  fg::InprocTraderApi api;
  std::atomic<int> exits{0};
  std::atomic<int> exit_code{0};
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> quotes = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> sub = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> qv = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> quote_in = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::TraderGateway> t;
};

// A query of `kind` (no_back) that the front leaves unanswered from now on, sent and waiting for
// its answer: its number. A test hands the trader an answer by hand under it (one under a number
// that does not wait, its answer over, is dropped); the road waits for it up to its time-out.
int waiting_query(TraderRig& r, const std::string& kind);

}  // namespace fgtest
