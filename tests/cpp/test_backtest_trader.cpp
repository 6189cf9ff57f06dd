// The back-test trader: construction over a store (seeded books, notices, folders, workers, ready
// signal), its dispatcher and reply routing, the quote snapshot, the order numbers and the order
// snapshot writer. Real threads, real files; the store is filled in C++.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backtest/backtest_trader.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/common/book_index.hpp"

#include "test_support.hpp"

using namespace std::chrono_literals;
using fg::List;
using fg::Record;
using fg::Value;
using fgtest::TempDir;

namespace {

// Builds a future's instrument record with ProductClass "1", an empty OptionsType and a zero
// strike. Its OpenRatioByMoney 0.12 and OpenRatioByVolume 3 come back later as margin_rate_long,
// LongMarginRatio, CloseTodayRatioByVolume, CloseRatioByVolume and a trade commission of 3.0.
Record future_fields(const char* exchange, double tick, int multiple) {
  return Record{{"ExchangeID", exchange},  {"ProductClass", "1"},        {"OptionsType", ""},
                {"VolumeMultiple", multiple}, {"PriceTick", tick},       {"StrikePrice", 0.0},
                {"OpenRatioByMoney", 0.12}, {"OpenRatioByVolume", 3}};
}

// An option's fields: a future's plus the cost fields its rate look-ups read from the record.
Record option_fields(Value options_type) {
  // Starts from a DCE future with tick 0.5 and multiple 10. The option type and a strike of 2900.0
  // are then set over it, and some tests change PriceTick again afterwards.
  Record r = future_fields("DCE", 0.5, 10);
  r.set(Value("OptionsType"), std::move(options_type));
  r.set(Value("StrikePrice"), Value(2900.0));
  // All eleven cost fields are set to 1.0. Erasing FixedMargin from this list is enough to make
  // construction refuse the instrument.
  for (const char* k : {"FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin", "CloseRatioByMoney",
                        "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume", "StrikeRatioByMoney",
                        "StrikeRatioByVolume"})
    r.set(Value(k), Value(1.0));
  return r;
}

// The balance defaults to 20000. The tests expect exactly that figure back as Balance, Available
// and PreBalance.
std::shared_ptr<fg::BackTestStore> store_of(Record infos, Value balance = Value(20000)) {
  auto s = std::make_shared<fg::BackTestStore>();
  s->set_symbol_infos(std::move(infos));
  s->set_balance(balance);
  return s;
}

// The store with a one-row frame of each of `ids` (LastPrice 3500.0): an order of the back-test
// is filled only for an instrument the data set prices.
std::shared_ptr<fg::BackTestStore> with_rows(std::shared_ptr<fg::BackTestStore> s, std::vector<const char*> ids) {
  // Each id gets its own frame holding a single row, all with the same TradingDay and datetime, so
  // only these ids can be filled.
  std::vector<Value> frames;
  for (const char* id : ids)
    frames.push_back(Value(std::make_shared<const fg::Table>(fg::Table::from_records(
        {Record{{"InstrumentID", id}, {"TradingDay", "20240305"},
                {"datetime", Value(fg::DateTime{1709602200000000})}, {"LastPrice", 3500.0}}}))));
  s->set_data_dfs(std::move(frames));
  return s;
}

// Four thread channels stand in for the caller's side. `req` is not part of notify() because it is
// handed over separately as Reqqueue.
struct Chans {
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> quote = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> req = std::make_shared<fg::ThreadChan>();
  // The order ans, rtn, quote matters: the routing test erases the element at begin()+1 to drop
  // rtn_queue alone.
  fg::NotifyChans notify() const {
    return {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)}, {"quote_queue", fg::owner_chan(quote)}};
  }
};

// Waits up to `wait` (5 s by default) and throws rather than blocking, so a message that never
// comes breaks the test instead of hanging it.
Value next(fg::ThreadChan& c, std::chrono::milliseconds wait = 5s) {
  auto v = c.try_get_for(wait);
  if (!v) throw std::runtime_error("nothing arrived");
  return *v;
}

// Polls with a zero wait. A message that is there is taken off the channel, which is what the
// drain loop in the routing test relies on.
bool empty_now(fg::ThreadChan& c) { return !c.try_get_for(0ns).has_value(); }

// Only the store and flowfile are set. Notify, Reqqueue, the quote channel and `s` keep their
// defaults unless a test sets them.
fg::BackTestTraderArgs args_for(std::shared_ptr<fg::BackTestStore> store, const TempDir& dir) {
  fg::BackTestTraderArgs a;
  a.store = std::move(store);
  a.flowfile = dir.path().string();
  return a;
}

// The outer loop runs over the four fixed names, so the result follows that order rather than the
// order of threads(). A name is listed only when its worker is among the gateway's threads.
std::vector<std::string> listed_threads(const fg::TraderGateway& g) {
  std::vector<std::string> out;
  for (const char* attr : {"newquote", "testquote", "reqoperation", "savedata"})
    for (fg::WorkThread* w : g.threads())
      if (w == g.worker(attr)) out.emplace_back(attr);
  return out;
}

// ------------------------------------------------------------------ construction

TEST(BackTestTrader, SeedsTheBooksPushesThemInOrderThenReadyThenLogin) {
  // The ready-signal order being checked: instruments, then pos, then account on rtn, then True on
  // ans.
  TempDir dir;
  Chans ch;
  // Two futures and an option keyed "c" whose OptionsType is the text "1".
  Record infos{{"rb2705", Value(future_fields("SHFE", 1.0, 10))},
               {"m2705", Value(future_fields("DCE", 1.0, 10))},
               {"c", Value(option_fields(Value("1")))}};
  // An InstrumentID field of another value loses to the key.
  infos.at(Value("m2705")).as_map().set(Value("InstrumentID"), Value("other"));
  auto a = args_for(store_of(infos), dir);
  a.Notify = ch.notify();
  a.Reqqueue = fg::owner_chan(ch.req);
  // The ready signal on ans below shows the request channel was accepted.
  auto t = fg::BackTestTrader::create(std::move(a));
  fg::TraderGateway& g = t->gateway();

  // The instrument set keeps the key order of the infos record.
  const Value instruments = next(*ch.rtn);
  EXPECT_EQ(fg::repr(instruments), "{'instruments': {'rb2705', 'm2705', 'c'}, 'return': True}");
  const Value pos = next(*ch.rtn);
  ASSERT_TRUE(pos.as_map().contains(Value("pos")));
  const Record& positions = pos.as_map().at(Value("pos")).as_map();
  // The position book is keyed in the same order as the instruments.
  EXPECT_EQ(positions.keys(), (List{Value("rb2705"), Value("m2705"), Value("c")}));
  const Record& flat = positions.at(Value("rb2705")).as_map();
  EXPECT_EQ(flat.at(Value("pos_long")), Value(0));
  // A flat future's position record has 38 fields; the option "c" has 40 (checked further down).
  EXPECT_EQ(flat.size(), 38u);
  EXPECT_EQ(flat.at(Value("margin_rate_long")), Value(0.12));
  // The future's record has no CloseTodayRatioByVolume, so the 3 expected here equals its
  // OpenRatioByVolume.
  EXPECT_EQ(flat.at(Value("CloseTodayRatioByVolume")), Value(3));
  // With nothing opened yet, the open price is NaN rather than zero.
  EXPECT_TRUE(std::isnan(flat.at(Value("open_price_long")).as_float()));
  const Value account = next(*ch.rtn);
  const Record& acc = account.as_map().at(Value("account")).as_map();
  for (const char* k : {"Balance", "Available", "PreBalance"}) EXPECT_EQ(acc.at(Value(k)), Value(20000)) << k;
  // The repr is compared with "0.0" so these must be floating zeros, not the integer 0.
  for (const char* k : {"PositionProfit", "float_profit", "CloseProfit", "CurrMargin", "risk_ratio"})
    EXPECT_EQ(fg::repr(acc.at(Value(k))), "0.0") << k;
  for (const char* k : {"Commission", "CashIn", "FrozenMargin", "FrozenCommission", "FrozenCash", "DeliveryMargin"})
    EXPECT_TRUE(acc.contains(Value(k))) << k;
  // The ready signal comes on ans after the three notices, login is already set, and no further
  // notice follows on rtn.
  EXPECT_EQ(next(*ch.ans), Value(true));
  EXPECT_TRUE(g.is_login());
  EXPECT_TRUE(empty_now(*ch.rtn));

  // The key wins over the record's own field: "m2705" replaces the "other" written into the record
  // above.
  const Record ins = g.book(fg::TraderBook::ProductPropertyDict).as_map();
  EXPECT_EQ(ins.at(Value("m2705")).as_map().at(Value("InstrumentID")), Value("m2705"));
  EXPECT_EQ(ins.at(Value("m2705")).as_map().at(Value("ExchangeID")), Value("DCE"));

  // The first result row: the account, a blank order, and nothing yet in the three row keys.
  const List rows = t->result_data();
  // Construction leaves exactly one result row before any fill.
  ASSERT_EQ(rows.size(), 1u);
  const Record& row = rows[0].as_map();
  EXPECT_EQ(g.book(fg::TraderBook::Position).as_map().at(Value("c")).as_map().size(), 40u);
  for (const char* k : {"ctp_datetime", "win", "profit"}) EXPECT_TRUE(row.at(Value(k)).is_none()) << k;
  for (const char* k : {"PreBalance", "Balance", "Available"}) EXPECT_EQ(row.at(Value(k)), Value(20000)) << k;
  EXPECT_TRUE(row.contains(Value("OrderSysID")));
  // Both counters are still zero before any order has been placed.
  EXPECT_EQ(g.order_ref(), 0);
  EXPECT_EQ(g.request_number(), 0);
}

TEST(BackTestTrader, EdgesOfConstruction) {
  // Each case names which inputs are present and which of the four optional workers should be
  // listed, in listed_threads order.
  struct Case {
    const char* name;
    bool empty_instruments;
    bool notify;
    bool quote_channel;
    std::vector<std::string> threads;
  };
  const Case cases[] = {
      // No instruments: the notices carry an empty set and an empty map.
      {"empty instruments", true, true, false, {"reqoperation", "savedata"}},
      // The default Notify: construction succeeds and nothing is sent.
      {"no Notify", false, false, false, {"reqoperation", "savedata"}},
      // A quote channel adds the quote engine and the replay, both listed.
      {"quote channel", false, true, true, {"newquote", "testquote", "reqoperation", "savedata"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Chans ch;
    // When empty_instruments is set, the instrument record stays empty and both notices carry
    // empty containers.
    Record infos;
    if (!c.empty_instruments) infos.set(Value("rb2705"), Value(future_fields("SHFE", 1.0, 10)));
    auto a = args_for(store_of(infos), dir);
    if (c.notify) a.Notify = ch.notify();
    // The owner-side quote channel is made in every case but handed over only when quote_channel
    // is set.
    auto owner_quotes = std::make_shared<fg::ThreadChan>();
    if (c.quote_channel) a.quote_queue = fg::owner_chan(owner_quotes);
    auto t = fg::BackTestTrader::create(std::move(a));
    fg::TraderGateway& g = t->gateway();
    EXPECT_EQ(listed_threads(g), c.threads);
    ASSERT_NE(g.worker("sendreqqry"), nullptr);
    // rfind with position 0 is a prefix test: the worker's name must start with "TD_whilereq".
    EXPECT_EQ(g.worker("sendreqqry")->name().rfind("TD_whilereq", 0), 0u) << g.worker("sendreqqry")->name();
    ASSERT_NE(g.worker("sendrsp"), nullptr);
    // These workers and the native API are absent in every case, while login is still reported.
    EXPECT_EQ(g.worker("sendreqqry_order"), nullptr);
    EXPECT_EQ(g.worker("init_queue"), nullptr);
    EXPECT_EQ(g.worker("exception"), nullptr);
    EXPECT_EQ(g.worker("sendOnRtnOrder"), nullptr);
    EXPECT_EQ(g.native_api(), nullptr);
    EXPECT_TRUE(g.is_login());
    // Only the cases with and without Notify are checked for notices; the quote-channel case is
    // checked only through its threads.
    if (!c.notify) {
      EXPECT_TRUE(empty_now(*ch.rtn));
      EXPECT_TRUE(empty_now(*ch.ans));
    } else if (c.empty_instruments) {
      EXPECT_EQ(fg::repr(next(*ch.rtn)), "{'instruments': set(), 'return': True}");
      EXPECT_EQ(fg::repr(next(*ch.rtn)), "{'pos': {}, 'return': True}");
    }
    // The worker pointers are gathered before close() so each can be asked afterwards whether it
    // still runs; `t` keeps them alive until the end of the loop body.
    std::vector<fg::WorkThread*> all;
    for (const char* w : {"sendreqqry", "sendrsp", "newquote", "testquote", "reqoperation", "savedata"})
      if (g.worker(w)) all.push_back(g.worker(w));
    t->close();
    for (fg::WorkThread* w : all) EXPECT_FALSE(w->is_alive()) << w->name();
  }
}

TEST(BackTestTrader, FoldersLeaveTheIdsOutAndRefuseUnsafeSegments) {
  TempDir dir;
  {
    auto a = args_for(store_of(Record{}), dir);
    auto t = fg::BackTestTrader::create(std::move(a));
    // The empty `s` still ends the folder: <flowfile>/logs/ and <flowfile>/flows/FlowTrader/.
    EXPECT_EQ(t->gateway().logfile(), (dir.path() / "logs").string() + "/");
    EXPECT_EQ(t->gateway().flow_folder(), (dir.path() / "flows" / "FlowTrader").string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "flows" / "FlowTrader"));
  }
  {
    auto a = args_for(store_of(Record{}), dir);
    a.s = "run1";
    auto t = fg::BackTestTrader::create(std::move(a));
    EXPECT_EQ(t->gateway().logfile(), (dir.path() / "logs" / "run1").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "flows" / "FlowTrader" / "run1"));
  }
  // ".." and any segment containing a slash are refused with invalid_argument.
  for (const char* bad : {"..", "a/b", "../up"}) {
    auto a = args_for(store_of(Record{}), dir);
    a.s = bad;
    EXPECT_THROW(fg::BackTestTrader::create(std::move(a)), std::invalid_argument) << bad;
  }
}

TEST(BackTestTrader, AnOptionWithoutItsCostFieldsIsRefusedBeforeAnythingStarts) {
  // FixedMargin is read only for an option, while OpenRatioByMoney is shared with futures; either
  // one missing refuses the record.
  for (const char* missing : {"FixedMargin", "OpenRatioByMoney"}) {
    TempDir dir;
    Chans ch;
    Record option = option_fields(Value("1"));
    option.erase(Value(missing));
    auto a = args_for(store_of(Record{{"m2705-C-2900", Value(option)}}), dir);
    a.Notify = ch.notify();
    try {
      fg::BackTestTrader::create(std::move(a));
      ADD_FAILURE() << "accepted without " << missing;
    } catch (const std::invalid_argument& e) {
      // The message must name both the instrument key and the missing field.
      EXPECT_NE(std::string(e.what()).find("m2705-C-2900"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    // The refusal comes before any notice is sent or any logs folder is made.
    EXPECT_TRUE(empty_now(*ch.rtn));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
  }
}

TEST(BackTestTrader, SendreqAndJoinDoNothing) {
  TempDir dir;
  auto t = fg::BackTestTrader::create(args_for(store_of(Record{{"rb2705", Value(future_fields("SHFE", 1.0, 10))}}), dir));
  fg::TraderGateway& g = t->gateway();
  // A request record that sendreq must leave untouched: same contents, number 0, and the gateway's
  // request counter still 0.
  auto kw = std::make_shared<fg::RequestRecord>(Record{{"InstrumentID", "rb2705"}});
  g.sendreq("ReqQryOrder", kw);
  EXPECT_EQ(fg::repr(Value(kw->snapshot())), "{'InstrumentID': 'rb2705'}");
  EXPECT_EQ(kw->number(), 0);
  EXPECT_EQ(g.request_number(), 0);
  // Join returns 0 at once, with no live connection to wait for.
  EXPECT_EQ(g.Join(), 0);
}

// ------------------------------------------------------------------ numbers

TEST(BackTestTrader, OrderNumbersRiseInPairsAcrossThreads) {
  TempDir dir;
  auto t = fg::BackTestTrader::create(args_for(store_of(Record{}), dir));
  fg::TraderGateway& g = t->gateway();
  // 4 threads × 500 calls = 2000 pairs. Their order is not fixed; only the set of values is
  // checked.
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) got[i].push_back(g.next_order_numbers());
    });
  for (auto& th : threads) th.join();
  std::set<std::int64_t> refs;
  for (const auto& one : got)
    for (const auto& [ref, n] : one) {
      EXPECT_EQ(ref, n);  // both start at 0 and rise together
      refs.insert(ref);
    }
  // 2000 distinct refs whose largest is 2000 means no number is handed out twice. The last one
  // handed out is what order_ref() reports afterwards.
  EXPECT_EQ(refs.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*refs.rbegin(), kThreads * kEach);
  EXPECT_EQ(g.order_ref(), kThreads * kEach);
}

// ------------------------------------------------------------------ dispatcher and routing

// Everything the trader's daily log files hold so far.
std::string log_text(const fg::TraderGateway& g) {
  // Collects every .txt file below the logfile's parent folder, read in full.
  std::string all;
  // With an empty `s`, the logfile ends in "/", so parent_path is the logs folder itself, e.g.
  // "<dir>/logs/" gives "<dir>/logs".
  const std::filesystem::path dir(g.logfile());
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.parent_path()))
    if (e.is_regular_file() && e.path().extension() == ".txt") {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  return all;
}

// The table of the back-test dispatcher: each name with the keys the back-test reads (no
// Direction for get_symbol_order, four keys for get_symbols_info, one for get_symbol_info),
// `block` True where the table says so, and the three whole-request operations a back-test does
// not carry out. One fill first, so the order and trade lookups have something to find.
TEST(BackTestTrader, DispatcherReachesEachOperationWithItsArguments) {
  TempDir dir;
  Chans ch;
  // A combination record, ProductClass "3", used by get_comb_position under the key "SP
  // m2705&m2709".
  Record comb = future_fields("DCE", 1.0, 10);
  comb.set(Value("ProductClass"), Value("3"));
  // Only rb2705 gets a price row, so it is the only instrument whose order can fill.
  auto a = args_for(with_rows(store_of(Record{{"rb2705", Value(future_fields("SHFE", 1.0, 10))},
                                              {"m2705", Value(future_fields("DCE", 1.0, 10))},
                                              {"m2709", Value(future_fields("DCE", 1.0, 10))},
                                              {"SP m2705&m2709", Value(comb)},
                                              {"c", Value(option_fields(Value("1")))}}),
                              {"rb2705"}),
                    dir);
  a.Notify = ch.notify();
  a.Reqqueue = fg::owner_chan(ch.req);
  auto t = fg::BackTestTrader::create(std::move(a));
  // The ready signal is taken first so that every later answer on ans belongs to a request.
  ASSERT_EQ(next(*ch.ans), Value(true));
  int req_id = 0;
  // Each request gets a ReqID counting up from 1. The answer is a record keyed by that ReqID; an
  // answer under any other key throws.
  auto ask = [&](Record request) {
    const Value id(++req_id);
    request.set(Value("ReqID"), id);
    ch.req->put(Value(std::move(request)));
    const Value ans = next(*ch.ans);
    if (!ans.as_map().contains(id)) throw std::runtime_error("answered another request: " + fg::repr(ans));
    return ans.as_map().at(id);
  };
  // The signal quote the order carries, with instrument, trading day and timestamp.
  const Value signal(Record{{"InstrumentID", "rb2705"},
                            {"TradingDay", "20240305"},
                            {"ctp_datetime", Value(fg::DateTime{1709631005000000})}});
  // Buys one lot to open at 3500.0, the row's LastPrice, so that the order and trade lookups below
  // find one fill.
  const Value filled = ask(Record{{"reqfuncname", "insert_order"}, {"InstrumentID", "rb2705"}, {"ExchangeID", "SHFE"},
                                  {"LimitPrice", 3500.0}, {"Volume", 1}, {"Direction", "Buy"}, {"Offset", "Open"},
                                  {"HedgeFlag", "1"}, {"_signal_quote", signal}});
  ASSERT_TRUE(filled.is_map()) << fg::repr(filled);
  // The answer's first key is the order id, reused by get_id_order, get_trade_of_order and
  // cancel_order.
  const Value oid = filled.as_map().keys().front();
  std::vector<Record> chain;
  // Five calls with strikes 5000 to 5400, each id being the repr of its strike, e.g. "5100.0".
  for (double k : {5000.0, 5100.0, 5200.0, 5300.0, 5400.0})
    chain.push_back(Record{{"InstrumentID", fg::repr(Value(k))}, {"OptionsType", "1"}, {"StrikePrice", k},
                           {"expire_rest_days", 30}, {"ExpireDate", "20240621"}});
  const Value chain_frame(std::make_shared<const fg::Table>(fg::Table::from_records(chain)));

  using Check = std::function<bool(const Value&)>;
  // Each check only inspects a result. size_is accepts a map or a list.
  auto size_is = [](std::size_t n) -> Check {
    return [n](const Value& v) { return (v.is_map() ? v.as_map().size() : v.as_list().size()) == n; };
  };
  auto field_is = [](const char* k, Value want) -> Check {
    return [k, want](const Value& v) { return v.is_map() && v.as_map().at(Value(k)) == want; };
  };
  auto text_has = [](std::string part) -> Check {
    return [part](const Value& v) { return v.is_str() && v.as_str().find(part) != std::string::npos; };
  };
  struct Case {
    Record request;
    Check check;
  };
  // The get_position answers expect pos_long 1 from the fill both with _ctp None and with _ctp
  // True. get_id_order finds the order by order_id even with InstrumentID "x".
  const std::vector<Case> cases = {
      {{{"reqfuncname", "get_quote"}, {"InstrumentID", "rb2705"}}, field_is("InstrumentID", Value("rb2705"))},
      {{{"reqfuncname", "get_symbol_info"}, {"InstrumentID", "m2705"}}, field_is("ExchangeID", Value("DCE"))},
      {{{"reqfuncname", "get_position"}, {"InstrumentID", "rb2705"}, {"_ctp", Value()}}, field_is("pos_long", Value(1))},
      {{{"reqfuncname", "get_position"}, {"InstrumentID", "rb2705"}, {"_ctp", true}}, field_is("pos_long", Value(1))},
      {{{"reqfuncname", "get_account"}}, field_is("PreBalance", Value(20000))},
      {{{"reqfuncname", "get_symbol_trade"}, {"InstrumentID", "rb2705"}}, size_is(1)},
      {{{"reqfuncname", "get_symbol_order"}, {"InstrumentID", "rb2705"}, {"OrderStatus", "Finished"},
        {"CombOffsetFlag", "Open"}, {"OrderMemo", ""}},
       size_is(1)},
      {{{"reqfuncname", "get_symbol_order"}, {"InstrumentID", "rb2705"}, {"OrderStatus", "Alive"},
        {"CombOffsetFlag", ""}, {"OrderMemo", ""}},
       size_is(0)},
      {{{"reqfuncname", "get_id_order"}, {"InstrumentID", "x"}, {"order_id", oid}, {"OrderMemo", "x"}},
       field_is("order_id", oid)},
      {{{"reqfuncname", "get_id_order"}, {"InstrumentID", "rb2705"}, {"order_id", "nope"}, {"OrderMemo", ""}},
       [](const Value& v) { return v.is_none(); }},
      {{{"reqfuncname", "get_trade_of_order"}, {"order_id", oid}}, size_is(1)},
      {{{"reqfuncname", "get_order_risk"}, {"InstrumentID", "rb2705"}}, size_is(7)},
      {{{"reqfuncname", "get_frozen_pos"}, {"InstrumentID", "rb2705"}}, size_is(4)},
      {{{"reqfuncname", "get_frozen_margin"}, {"InstrumentID", "rb2705"}}, [](const Value& v) { return v == Value(0.0); }},
      {{{"reqfuncname", "get_symbols_info"}, {"ProductID", ""}, {"ExchangeID", "DCE"}, {"ProductClass", ""},
        {"OptionsType", ""}},
       [](const Value& v) { return v.is_table() && v.as_table()->height() == 0; }},
      {{{"reqfuncname", "get_symbol_option"}, {"UnderlyingInstrID", "m2705"}, {"OptionsType", "CALL"}}, size_is(0)},
      {{{"reqfuncname", "get_option"}, {"underlying_price", 5160.0}, {"price_level", 1}, {"group_option", chain_frame}},
       field_is("option", Value("5100.0"))},
      {{{"reqfuncname", "get_option"}, {"underlying_price", 5160.0}, {"price_level", -3}, {"group_option", chain_frame}},
       field_is("option", Value(""))},
      {{{"reqfuncname", "get_symbol_marginrate"}, {"InstrumentID", "rb2705"}}, field_is("LongMarginRatio", Value(0.12))},
      {{{"reqfuncname", "get_symbol_commission"}, {"InstrumentID", "rb2705"}}, field_is("CloseRatioByVolume", Value(3))},
      {{{"reqfuncname", "get_trade_commission"}, {"InstrumentID", "rb2705"}, {"TradeID", ""}},
       [](const Value& v) { return v == Value(3.0); }},
      // A future asked as an option: the zero record, and (block True) the failed query's line.
      {{{"reqfuncname", "get_option_marginrate"}, {"InstrumentID", "rb2705"}, {"InputPrice", 1.0},
        {"UnderlyingPrice", 0}, {"HedgeFlag", "1"}},
       field_is("FixedMargin", Value(0))},
      {{{"reqfuncname", "get_option_magin"}, {"InstrumentID", "c"}, {"InputPrice", 2}, {"UnderlyingPrice", 0},
        {"HedgeFlag", "1"}},
       [](const Value& v) { return v == Value(21.0); }},
      {{{"reqfuncname", "get_option_commission"}, {"InstrumentID", "c"}}, size_is(8)},
      {{{"reqfuncname", "get_comb_position"}, {"CombInstrumentID", "SP m2705&m2709"}, {"best_price", true}},
       field_is("ins_class", Value("FUTURE"))},
      {{{"reqfuncname", "spread_price"}, {"leg1", "rb2705"}, {"leg2", "rb2705"}}, size_is(21)},
      {{{"reqfuncname", "get_market_data"}, {"InstrumentID", "rb2705"}}, text_has(" -回测模式不支持该操作:get_market_data\n")},
      {{{"reqfuncname", "get_account_ctp"}}, text_has(" -回测模式不支持该操作:get_account_ctp\n")},
      {{{"reqfuncname", "cancel_order"}, {"order_id", oid}}, text_has(" -回测模式不支持该操作:cancel_order\n")},
  };
  // insert_order is counted up front because it was sent before the table.
  std::set<std::string> names{"insert_order"};
  for (const Case& c : cases) {
    SCOPED_TRACE(fg::repr(Value(c.request)));
    names.insert(c.request.at(Value("reqfuncname")).as_str());
    const Value result = ask(c.request);
    EXPECT_TRUE(c.check(result)) << fg::repr(result);
  }
  // 22 table names in the cases plus insert_order make 23, and the three unsupported names make
  // 26.
  EXPECT_EQ(names.size(), 26u);  // the 23 names of the table and the three it does not carry out
  // Both lines must also reach the daily log files, not only the answers.
  EXPECT_NE(log_text(t->gateway()).find(" -查询期权rb2705保证金超时或其他错误,请检查网络\n"), std::string::npos);
  EXPECT_NE(log_text(t->gateway()).find(" -回测模式不支持该操作:cancel_order\n"), std::string::npos);

  // A name outside the table gets no answer; the next request is served.
  ch.req->put(Value(Record{{"reqfuncname", "_get_trading_day"}, {"ReqID", 0}}));
  EXPECT_EQ(ask(Record{{"reqfuncname", "get_frozen_pos"}, {"InstrumentID", "x"}}).as_map().size(), 4u);
}

TEST(BackTestTrader, AThousandMalformedRequestsThenAGoodOneIsAnswered) {
  TempDir dir;
  Chans ch;
  auto a = args_for(store_of(Record{{"rb2705", Value(future_fields("SHFE", 1.0, 10))}}), dir);
  a.Notify = ch.notify();
  a.Reqqueue = fg::owner_chan(ch.req);
  auto t = fg::BackTestTrader::create(std::move(a));
  ASSERT_EQ(next(*ch.ans), Value(true));
  // One value for each way a request can be malformed: not a record, missing or wrongly typed
  // keys, unknown ids, missing quotes or frame, and a Subscribe that is no list.
  const std::vector<Value> malformed = {
      Value(7),                                                          // no record
      Value(List{Value("get_account")}),                                 // no record
      Value(Record{{"ReqID", 1}}),                                       // no reqfuncname
      Value(Record{{"reqfuncname", 5}, {"ReqID", 1}}),                   // a name that is no text
      Value(Record{{"reqfuncname", "get_account"}}),                     // no ReqID
      Value(Record{{"reqfuncname", "get_account"}, {"ReqID", List{}}}),  // an unhashable ReqID
      Value(Record{{"reqfuncname", "get_position"}, {"ReqID", 1}}),      // no InstrumentID
      Value(Record{{"reqfuncname", "get_symbol_info"}, {"ReqID", 1}, {"InstrumentID", "zz"}}),  // unknown
      Value(Record{{"reqfuncname", "spread_price"}, {"ReqID", 1}, {"leg1", "a"}, {"leg2", "b"}}),  // no quotes
      Value(Record{{"reqfuncname", "get_option"}, {"ReqID", 1}, {"underlying_price", "x"}, {"price_level", 0},
                   {"group_option", 3}}),  // no frame
      Value(Record{{"reqfuncname", "get_symbols_info"}, {"ReqID", 1}}),  // missing keys
      Value(Record{{"Subscribe", 3}}),                                   // not a list
  };
  // 1000 = 12 × 83 + 4, so the first four shapes are sent 84 times and the others 83.
  for (int n = 0; n < 1000; ++n) ch.req->put(malformed[n % malformed.size()]);
  ch.req->put(Value(Record{{"reqfuncname", "get_account"}, {"ReqID", "good"}}));
  // Whatever the malformed ones were answered, the good one comes, in order, last.
  for (;;) {
    const Value ans = next(*ch.ans, 30s);
    if (ans.as_map().contains(Value("good"))) {
      EXPECT_EQ(ans.as_map().at(Value("good")).as_map().at(Value("Balance")), Value(20000));
      break;
    }
  }
  // The request worker is still running after all the bad input.
  EXPECT_TRUE(t->gateway().worker("reqoperation")->is_alive());
}

TEST(BackTestTrader, ReqBackRoutesTheEndOfReplayToTheQuoteChannel) {
  TempDir dir;
  struct Case {
    const char* key;
    bool rtn_queue;
    // The empty text is used only in the cases without rtn_queue, which throw before anything is
    // routed.
    const char* arrives_on;  // "quote", "rtn" or "" (dropped)
  };
  // End-of-replay and quote notices go to the quote channel; a pos notice goes to rtn.
  const Case cases[] = {{"backtestfinished", true, "quote"}, {"quote", true, "quote"}, {"pos", true, "rtn"},
                        {"backtestfinished", false, ""},     {"pos", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.rtn_queue ? " with" : " without") + " rtn_queue");
    Chans ch;
    auto a = args_for(store_of(Record{}), dir);
    a.Notify = ch.notify();
    if (!c.rtn_queue) {
      // Without a return channel nothing would reach the quote channel: the pair is refused.
      a.Notify.erase(a.Notify.begin() + 1);
      EXPECT_THROW(fg::BackTestTrader::create(std::move(a)), std::invalid_argument);
      continue;
    }
    auto t = fg::BackTestTrader::create(std::move(a));
    // Drains the construction notices so only the ReqBack message can be seen below.
    while (!empty_now(*ch.rtn)) {
    }
    // Each notice is a record holding its key (with itself as value) and return True.
    t->gateway().ReqBack(Value(Record{{c.key, c.key}, {"return", true}}), true);
    const std::string on = c.arrives_on;
    // Both channels are polled, so a message on the wrong one breaks a case as much as a missing
    // one.
    EXPECT_EQ(!empty_now(*ch.quote), on == "quote");
    EXPECT_EQ(!empty_now(*ch.rtn), on == "rtn");
  }
}

// ------------------------------------------------------------------ quote snapshot

TEST(BackTestTrader, QuoteSnapshotFromTheFirstRowsOfTheFrames) {
  TempDir dir;
  Record infos{{"rb2705", Value(future_fields("SHFE", 1.0, 10))},
               {"c", Value(option_fields(Value(1)))},
               {"p", Value(option_fields(Value("2")))}};
  // Ticks of 1.0, 0.2 and 0.05 are expected to give price_decs 1, 1 and 2.
  infos.at(Value("c")).as_map().set(Value("PriceTick"), Value(0.2));
  infos.at(Value("p")).as_map().set(Value("PriceTick"), Value(0.05));
  auto store = store_of(infos);
  // Each row carries the columns every frame needs besides the ones looked at here.
  auto frame = [](std::vector<Record> rows) {
    for (Record& r : rows) {
      r.set(Value("TradingDay"), Value("20240305"));
      r.set(Value("datetime"), Value(fg::DateTime{1709602200000000}));
    }
    return Value(std::make_shared<const fg::Table>(fg::Table::from_records(rows)));
  };
  // Only first rows count. c's second-row entry in the second frame is ignored in favour of the
  // third frame's first row.
  store->set_data_dfs({
      frame({}),  // empty frames are skipped
      frame({Record{{"InstrumentID", "rb2705"}, {"Volume", 20}, {"Turnover", 1000000.0}, {"LastPrice", 5000.0}},
             Record{{"InstrumentID", "c"}, {"Volume", 1}, {"Turnover", 1.0}, {"LastPrice", 1.0}}}),
      frame({Record{{"InstrumentID", "c"}, {"Volume", 0}, {"Turnover", 5.0}, {"LastPrice", 7.0}}}),
      frame({Record{{"InstrumentID", "p"}, {"Volume", 3}, {"Turnover", Value()}, {"LastPrice", 8.0}}}),
  });
  auto t = fg::BackTestTrader::create(args_for(store, dir));
  fg::TraderGateway& g = t->gateway();
  auto get_quote = [&](const char* id) {
    std::vector<Value> args{Value(Record{{"InstrumentID", id}, {"wait_return", true}})};
    return g.call("get_quote", args);
  };

  const Record rb = get_quote("rb2705").as_map();
  // This matches Turnover over Volume times VolumeMultiple: 1,000,000 / (20 × 10) = 5000.
  EXPECT_EQ(rb.at(Value("AveragePrice")), Value(5000.0));
  EXPECT_EQ(rb.at(Value("price_decs")), Value(1));
  EXPECT_EQ(rb.at(Value("ins_class")), Value("FUTURE"));
  EXPECT_EQ(rb.at(Value("LastPrice")), Value(5000.0));
  // The snapshot is laid over the blank quote, so fields the frame lacks are still present.
  EXPECT_TRUE(rb.contains(Value("BidPrice1")));  // the blank quote's fields are there
  // Only first rows match: `c` is the first row of the third frame, not the second row of the
  // second; a zero volume gives NaN.
  const Record c = get_quote("c").as_map();
  EXPECT_EQ(c.at(Value("LastPrice")), Value(7.0));
  // A zero volume gives NaN for AveragePrice instead of dividing by zero.
  EXPECT_TRUE(std::isnan(c.at(Value("AveragePrice")).as_float()));
  EXPECT_EQ(c.at(Value("ins_class")), Value("CALL"));
  EXPECT_EQ(c.at(Value("price_decs")), Value(1));
  // A null turnover counts as zero.
  const Record p = get_quote("p").as_map();
  // A null turnover with volume 3 still gives NaN.
  EXPECT_TRUE(std::isnan(p.at(Value("AveragePrice")).as_float()));
  EXPECT_EQ(p.at(Value("ins_class")), Value("PUT"));
  EXPECT_EQ(p.at(Value("price_decs")), Value(2));
  // No frame starts with it: a blank quote holding the id.
  const Record none = get_quote("zz").as_map();
  // An id no frame starts with gets the blank quote with only its id filled, and no price_decs.
  EXPECT_EQ(none.at(Value("InstrumentID")), Value("zz"));
  EXPECT_FALSE(none.contains(Value("price_decs")));
  // Each is now the cache entry.
  const Record cache = g.book(fg::TraderBook::Quote).as_map();
  // The cache keeps the four ids in the order they were first asked.
  EXPECT_EQ(cache.keys(), (List{Value("rb2705"), Value("c"), Value("p"), Value("zz")}));
  EXPECT_EQ(cache.at(Value("c")).as_map().at(Value("LastPrice")), Value(7.0));
  // A cached quote is served from the cache: the frames are no longer read.
  store->set_data_dfs({});
  EXPECT_EQ(get_quote("rb2705").as_map().at(Value("LastPrice")), Value(5000.0));
}

// ------------------------------------------------------------------ order snapshot

Record order(const char* id, const char* instrument) {
  // Six fields, including the list-valued trades_list and a null `win`, to show what the CSV
  // writer drops and how it writes a null.
  return Record{{"InstrumentID", instrument}, {"OrderStatus", "0"}, {"VolumeTraded", 1}, {"order_id", id},
                {"win", Value()}, {"trades_list", List{Value("t1")}}};
}

TEST(BackTestTrader, OrderTokensWriteOrderCsvTradeTokensNothingAndAFailedWriteIsRetried) {
  TempDir dir;
  auto t = fg::BackTestTrader::create(args_for(store_of(Record{}), dir));
  fg::TraderGateway& g = t->gateway();
  // With an empty `s` the logfile is the logs folder, so order.csv lies directly inside it.
  const auto folder = std::filesystem::path(g.logfile());
  const auto csv = folder / "order.csv";
  // Books the order under the gateway's data lock, into both the order map and the index.
  auto put_order = [&](const char* id) {
    std::lock_guard lk(g.data_lock());
    auto& b = g.orders().books();
    fg::books::store_order(b.orders, b.index, id, order(id, "rb2705"));
  };
  // Sends a bare text token to the saving worker.
  auto token = [&](const char* t) { g.channel("_save_data_queue")->put(Value(t)); };

  // A folder in the file's place makes the write fail: the failure is logged, the writer lives.
  std::filesystem::create_directories(csv / "blocker");
  put_order("1_1_1");
  token("order");
  const auto log_has_failure = [&] {
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".txt" && fgtest::slurp(e.path()).find(" -保存文件失败:" + csv.string()) != std::string::npos)
        return true;
    return false;
  };
  // Polls until the failure line shows up in one of the folder's .txt files.
  ASSERT_TRUE(fgtest::eventually(log_has_failure));
  // Clears the blocker and adds a second order, so a successful later write must hold both.
  std::filesystem::remove_all(csv);
  put_order("1_1_2");
  {
    std::lock_guard lk(g.data_lock());
    auto& b = g.trades().books();
    fg::books::store_trade(b.trades, b.index, "T1",
                           Record{{"TradeID", "T1"}, {"InstrumentID", "rb2705"}, {"TradeDate", "20261211"},
                                  {"TradeTime", "09:00:00"}, {"Volume", 1}});
  }
  // The "trade" token and an unknown token come before the last "order" token; only that one is
  // expected to produce a file.
  token("trade");
  token("something else");
  token("order");
  ASSERT_TRUE(fgtest::eventually([&] { return std::filesystem::is_regular_file(csv); }));
  // Three newlines: the header and the two orders.
  ASSERT_TRUE(fgtest::eventually([&] { return fgtest::count_of(fgtest::slurp(csv), "\n") == 3; }));
  const std::string text = fgtest::slurp(csv);
  // The header has five columns: trades_list, a list, is left out.
  EXPECT_EQ(text.substr(0, text.find('\n')), "InstrumentID,OrderStatus,VolumeTraded,order_id,win");
  // The null `win` is written as an empty last field.
  EXPECT_NE(text.find("rb2705,0,1,1_1_1,\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("trades_list"), std::string::npos);
  // "trade" writes nothing here.
  EXPECT_FALSE(std::filesystem::exists(folder / "trade.csv"));
  EXPECT_FALSE(std::filesystem::exists(folder / "positiondetailtrade.csv"));
}

// After close() an order is refused with its text, as the live trader refuses what it cannot
// send: nothing is booked, and order.csv (its writer is gone) stays as the last fill left it.
TEST(BackTestTrader, AfterCloseAnOrderIsRefusedAndTheBooksStay) {
  TempDir dir;
  auto t = fg::BackTestTrader::create(
      args_for(with_rows(store_of(Record{{"rb2705", Value(future_fields("SHFE", 1.0, 10))}}), {"rb2705"}), dir));
  fg::TraderGateway& g = t->gateway();
  // No `s` is set, so order.csv lies directly in the logs folder.
  const auto csv = std::filesystem::path(g.logfile()) / "order.csv";
  auto order_request = [] {
    return Record{{"InstrumentID", "rb2705"}, {"ExchangeID", "SHFE"}, {"LimitPrice", 3500.0}, {"Volume", 1},
                  {"Direction", "Buy"}, {"Offset", "Open"}, {"HedgeFlag", "1"},
                  {"_signal_quote", Value(Record{{"InstrumentID", "rb2705"}, {"TradingDay", "20240305"},
                                                 {"ctp_datetime", Value(fg::DateTime{1709631005000000})}})}};
  };
  Record first = order_request();
  // The first order fills at the row's price, and its snapshot gives order.csv a header and one
  // row.
  ASSERT_TRUE(g.orders().insert_order(first).is_map());
  ASSERT_TRUE(fgtest::eventually([&] {
    return std::filesystem::is_regular_file(csv) && fgtest::count_of(fgtest::slurp(csv), "\n") == 2;
  }));
  const std::string csv_before = fgtest::slurp(csv);
  // The closed trader must refuse the next order without booking it.
  t->close();
  Record after = order_request();
  const Value refused = g.orders().insert_order(after);
  ASSERT_TRUE(refused.is_str()) << fg::repr(refused);
  const std::string& text = refused.as_str();
  // Only the part from " -" on is compared, since what precedes it is not checked. The text
  // includes the request's own repr.
  EXPECT_EQ(text.substr(text.find(" -")), " -报单:交易接口已停止,报单未执行,报单参数:" + fg::repr(Value(after)) + "\n");
  // The books are read under the data lock: still one order and one trade.
  std::lock_guard lk(g.data_lock());
  EXPECT_EQ(g.orders().books().orders.size(), 1u);
  EXPECT_EQ(g.trades().books().trades.size(), 1u);
  EXPECT_EQ(t->result_data().size(), 2u);  // the first row and the fill's
  EXPECT_EQ(fgtest::slurp(csv), csv_before);
}

}  // namespace

namespace {

// Subscription changes: an unsubscribed id the instrument table does not hold leaves the cache
// and joins the unsubscribed ids; a held instrument is never unsubscribed; a later subscription
// is forwarded and leaves the unsubscribed ids as they are.
TEST(BackTestTrader, SubscriptionChangesKeepHeldInstrumentsAndTheUnsubscribedIds) {
  TempDir dir;
  Chans ch;
  auto subs = std::make_shared<fg::ThreadChan>();
  auto a = args_for(store_of(Record{{"rb2705", Value(future_fields("SHFE", 1.0, 10))}}), dir);
  a.Notify = ch.notify();
  a.Reqqueue = fg::owner_chan(ch.req);
  // Forwarded subscription changes are read from this channel.
  a.Subscribequeue = fg::owner_chan(subs);
  auto t = fg::BackTestTrader::create(std::move(a));
  fg::TraderGateway& g = t->gateway();
  ASSERT_EQ(next(*ch.ans), Value(true));
  // Quoting rb2705 and zz puts both in the quote cache, even without wait_return.
  for (const char* id : {"rb2705", "zz"}) {
    std::vector<Value> args{Value(Record{{"InstrumentID", id}})};
    g.call("get_quote", args);
  }
  // rb2705 is held, zz is cached but absent from the instrument table, and "never" was never
  // quoted. Only zz is forwarded.
  ch.req->put(Value(Record{{"UnSubscribe", List{Value("rb2705"), Value("zz"), Value("never")}}}));
  EXPECT_EQ(fg::repr(next(*subs)), "{'UnSubscribe': ['zz']}");
  // A later Subscribe of zz is forwarded, and zz stays among the unsubscribed ids.
  ch.req->put(Value(Record{{"Subscribe", List{Value("zz")}}}));
  EXPECT_EQ(fg::repr(next(*subs)), "{'Subscribe': ['zz']}");
  EXPECT_EQ(g.unsubscribed_ids(), std::vector<std::string>{"zz"});
  // zz has left the cache and only the held rb2705 remains.
  EXPECT_EQ(g.book(fg::TraderBook::Quote).as_map().keys(), List{Value("rb2705")});
  EXPECT_TRUE(empty_now(*ch.ans));  // no answers to subscription changes
}

}  // namespace

namespace {

// A construction that fails half-way has sent the notices of the steps it passed, made no folder
// it had not reached and left no worker running.
TEST(BackTestTrader, AFailedConstructionHasSentOnlyTheNoticesOfItsStepsSoFar) {
  struct Case {
    const char* name;
    bool missing_fee;  // a record without OpenRatioByVolume: refused before the seed
    bool id_no_text;   // the position builder meets an id that is no text
    bool flowfile_is_a_file;
    // The first keys of the notices expected before the throw, in order.
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"a field the builder reads", true, false, false, {}},
      {"an id the builder cannot read", false, true, false, {"instruments"}},
      {"a folder that cannot be made", false, false, true, {"instruments", "pos", "account"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Chans ch;
    Record fields = future_fields("SHFE", 1.0, 10);
    if (c.missing_fee) fields.erase(Value("OpenRatioByVolume"));
    // The integer key 2705 is the id that is no text.
    auto a = args_for(store_of(Record{{c.id_no_text ? Value(2705) : Value("rb2705"), Value(fields)}}), dir);
    a.Notify = ch.notify();
    // A plain file where flowfile should be a folder, so the folders cannot be made under it.
    if (c.flowfile_is_a_file) {
      const auto file = dir.path() / "plain";
      std::ofstream(file) << "x";
      a.flowfile = file.string();
    }
    EXPECT_ANY_THROW(fg::BackTestTrader::create(std::move(a)));
    std::vector<std::string> got;
    while (auto v = ch.rtn->try_get_for(0ns)) got.push_back(fg::str(v->as_map().keys()[0]));
    EXPECT_EQ(got, c.notices);
    EXPECT_TRUE(empty_now(*ch.ans));  // no ready signal
    // No case reaches the step that makes the logs folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
  }
}

// Data off the recorded format is refused before anything is built or sent, naming what is wrong.
TEST(BackTestTrader, DataOffTheFormatIsRefusedBeforeAnyNotice) {
  struct Case {
    const char* name;
    // The figure is set to the integer -1, which the message echoes as "not -1".
    const char* field;  // an instrument figure set to -1, or nullptr
    bool unsorted;      // the frame's rows out of time order
    std::string message;
  };
  const Case cases[] = {
      {"a negative margin rate", "OpenRatioByMoney", false,
       "instrument 'rb2705': OpenRatioByMoney must be a finite number not below 0, not -1"},
      {"an unsorted frame", nullptr, true,
       "data_dfs[0] (rb2705): datetime is not in ascending order (row 1 lies before row 0); sort the frame by "
       "datetime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Chans ch;
    Record fields = future_fields("SHFE", 1.0, 10);
    if (c.field) fields.set(Value(c.field), Value(-1));
    auto store = store_of(Record{{"rb2705", Value(fields)}});
    std::vector<Record> rows;
    // For m = 1 then 0, an unsorted frame places its rows at +1 and +0 minutes, so row 1 lies
    // before row 0. A sorted frame uses 1 − m, giving +0 then +1.
    for (int64_t m : {1, 0})
      rows.push_back(Record{{"InstrumentID", "rb2705"}, {"TradingDay", "20240305"},
                            {"datetime", Value(fg::DateTime{1709602200000000 + (c.unsorted ? m : 1 - m) * 60000000})},
                            {"LastPrice", 3500.0}});
    store->set_data_dfs({Value(std::make_shared<const fg::Table>(fg::Table::from_records(rows)))});
    auto a = args_for(store, dir);
    a.Notify = ch.notify();
    try {
      fg::BackTestTrader::create(std::move(a));
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      // The message must match in full, instrument or frame index included.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Neither channel has anything and no logs folder exists: the check comes before any notice or
    // folder.
    EXPECT_TRUE(empty_now(*ch.rtn));
    EXPECT_TRUE(empty_now(*ch.ans));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
  }
}

}  // namespace
