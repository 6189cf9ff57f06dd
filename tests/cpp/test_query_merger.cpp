// The query merger: its rule as a table of moments, then on a running trader's query road.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "inproc_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "source_settings.hpp"
#include "test_support.hpp"
#include "trader_rig.hpp"
#include "trader/session/query_merger.hpp"
#include "trader/session/trader_gateway.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// ------------------------------------------------------------------ the rule, moment by moment

// A merger whose numbering either hands the item to the lane (the road up) or answers it at
// once (the road down), and may let another ask come while it numbers.
struct Lane {
  Lane()
      : merger([this](std::string_view kind, Record kw) {
          auto ref = std::make_shared<fg::RequestRecord>(std::move(kw));
          ref->mark_follow_up();
          if (road_down) return;
          if (ask_while_numbering) {
            ask_while_numbering = false;
            ridden_meanwhile = merger.ask(kind, Record{{"InstrumentID", ref->get("InstrumentID")}});
          }
          auto item = std::make_shared<fg::RequestItem>();
          item->kind = std::string(kind);
          item->record = ref;
          merger.hold(item->kind, *ref, item);
        }) {}

  static std::string label(const fg::RequestItem& item) {
    const Value id = item.record->get("InstrumentID");
    return (item.kind == "ReqQryTradingAccount" ? std::string("acc") : std::string("pos ")) +
           (id.is_none() ? std::string() : fg::books::plain(id));
  }

  bool road_down = false;
  bool ask_while_numbering = false;
  bool ridden_meanwhile = true;
  fg::QueryMerger merger;
};

enum class Step { Ask, AskRoadDown, AskWhileNumbered, Take, TakeGateClosed, Drain };

struct Moment {
  const char* what;
  Step step;
  const char* query;   // for an ask: "pos <id>" or "acc"
  const char* result;  // an ask: "queued" / "rides"; a take or a drain: what left, comma-joined, "" none
};

TEST(QueryMerger, TableOfMoments) {
  const std::vector<Moment> moments = {
      {"a fill asks its instrument's positions", Step::Ask, "pos rb2601", "queued"},
      {"the next fill of it rides on the waiting query", Step::Ask, "pos rb2601", "rides"},
      {"another instrument has a query of its own", Step::Ask, "pos m2605", "queued"},
      {"the account", Step::Ask, "acc", "queued"},
      {"a final order state asks the account again: rides", Step::Ask, "acc", "rides"},
      {"the gate is closed: nothing leaves the lane", Step::TakeGateClosed, "", ""},
      {"a fill after that still rides: the query has not left", Step::Ask, "pos rb2601", "rides"},
      {"the road takes the oldest", Step::Take, "", "pos rb2601"},
      // Tricky row: the taken query may be on its way already, so its answer may not count a
      // fill asked for now: a new one queues, behind the others.
      {"a fill once it is taken queues a new one", Step::Ask, "pos rb2601", "queued"},
      {"and rides on that one next", Step::Ask, "pos rb2601", "rides"},
      {"oldest first", Step::Take, "", "pos m2605"},
      {"", Step::Take, "", "acc"},
      {"", Step::Take, "", "pos rb2601"},
      {"an empty lane gives nothing", Step::Take, "", ""},
      // Tricky row: a query the road answered at once (link down) is not waiting; the key is free.
      {"the link is down: nothing waits", Step::AskRoadDown, "acc", "rides"},
      {"so the next ask queues", Step::Ask, "acc", "queued"},
      {"a loss drains the lane", Step::Drain, "", "acc"},
      {"after the loss the key queues again", Step::Ask, "acc", "queued"},
      // Tricky row: an ask while the first of its key is being numbered rides on it: that one is
      // not in the lane yet, so it leaves after the ask too.
      {"an ask during the numbering rides", Step::AskWhileNumbered, "pos SR605", "queued"},
      {"", Step::Drain, "", "acc,pos SR605"},
  };
  Lane lane;
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    const std::string q = m.query;
    const bool acc = q == "acc";
    const std::string kind = acc ? "ReqQryTradingAccount" : "ReqQryInvestorPosition";
    Record kw{{"no_back", true}, {"no_log", true}};
    if (!acc && !q.empty()) kw.set(Value("InstrumentID"), Value(q.substr(4)));
    std::string got;
    switch (m.step) {
      case Step::Ask:
      case Step::AskRoadDown:
      case Step::AskWhileNumbered:
        lane.road_down = m.step == Step::AskRoadDown;
        lane.ask_while_numbering = m.step == Step::AskWhileNumbered;
        got = lane.merger.ask(kind, std::move(kw)) ? "queued" : "rides";
        lane.road_down = false;
        if (m.step == Step::AskWhileNumbered) EXPECT_FALSE(lane.ridden_meanwhile);
        break;
      case Step::Take:
      case Step::TakeGateClosed: {
        const bool open = m.step == Step::Take;
        if (auto item = lane.merger.take_if([open](const fg::RequestItem&) { return open; })) got = Lane::label(*item);
        break;
      }
      case Step::Drain:
        for (const auto& item : lane.merger.drain()) got += (got.empty() ? "" : ",") + Lane::label(*item);
        break;
    }
    EXPECT_EQ(got, m.result);
  }
  EXPECT_FALSE(lane.merger.waiting());
}

// ------------------------------------------------------------------ on a running trader

// A trader on the in-process front at limits no test reaches, its answers time out in 2 s.
fgtest::TraderRigOptions merger_rig() {
  fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 2.0);
  fgtest::TraderRigOptions o = fgtest::TraderRigOptions::fast();
  o.notify = {"ans_queue"};
  o.subscribe_channel = false;
  o.qv_channel = false;
  return o;
}

struct Rig {
  Rig() { EXPECT_TRUE(fgtest::wait_ready(*ans, 20s)); }

  // Holds the query road: a query of `kind` the front never answers, on its way once this
  // returns. A loss ends the wait; else the answer time-out does.
  void hold_road(const char* kind) {
    hold = kind;
    api->silence(kind);
    const std::size_t before = api->count(kind);
    t->sendreq(kind, Record{{"InstrumentID", Value("zz999")}});
    ASSERT_TRUE(api->wait_calls(kind, before + 1, 10000ms));
  }
  bool ask(const char* kind, const char* id = nullptr) {
    Record kw{{"no_back", true}, {"no_log", true}};
    if (id) kw.set(Value("InstrumentID"), Value(id));
    return t->query_merger().ask(kind, std::move(kw));
  }
  // The kinds the API was called with after the held query, with their InstrumentID.
  std::vector<std::string> calls_after_hold() const {
    std::vector<std::string> out;
    bool after = false;
    for (const auto& c : api->calls()) {
      if (c.kind == hold) {
        after = true;
        continue;
      }
      if (!after) continue;
      const Value* id = c.field.find(Value("InstrumentID"));
      out.push_back(c.kind + (id && !fg::books::plain(*id).empty() ? " " + fg::books::plain(*id) : ""));
    }
    return out;
  }

  fgtest::SettingsGuard g;  // before the rig: its settings are put back after the trader is gone
  fgtest::TraderRig rig{merger_rig()};
  std::string hold;
  fg::InprocTraderApi* api = &rig.api;
  std::unique_ptr<fg::TraderGateway>& t = rig.t;
  std::shared_ptr<fg::ThreadChan>& ans = rig.ans;
};

TEST(QueryMerger, OnARunningTraderEachKeyWaitsOnceBehindTheRoad) {
  Rig r;
  // The front answers the kind again once the link is lost below: the next login asks it too, and
  // a login query left unanswered is asked again until the login fails.
  r.hold_road("ReqQryInstrumentCommissionRate");
  std::vector<bool> queued;
  for (const char* id : {"rb2601", "rb2601", "m2605", "rb2601"}) queued.push_back(r.ask("ReqQryInvestorPosition", id));
  for (int i = 0; i < 3; ++i) queued.push_back(r.ask("ReqQryTradingAccount"));
  EXPECT_EQ(queued, (std::vector<bool>{true, false, true, false, true, false, false}));
  // A loss drains the lane: what was waiting is answered unsent. While the link is down an ask
  // is answered at once, waiting for nothing; once logged in again the key queues again.
  r.api->options().connect_on_init = false;
  r.api->disconnect(0x1001);
  r.api->unsilence(r.hold);
  EXPECT_FALSE(r.t->query_merger().waiting());
  EXPECT_FALSE(r.ask("ReqQryTradingAccount"));
  EXPECT_FALSE(r.t->query_merger().waiting());
  r.api->connect();
  ASSERT_TRUE(fgtest::wait_ready(*r.ans, 20s));
  const std::size_t accounts = r.api->count("ReqQryTradingAccount");
  EXPECT_TRUE(r.ask("ReqQryTradingAccount"));
  EXPECT_TRUE(r.api->wait_calls("ReqQryTradingAccount", accounts + 1, 20000ms));
}

TEST(QueryMerger, ACallersQueryGoesBeforeTheWaitingFollowUps) {
  Rig r;
  const std::size_t positions = r.api->count("ReqQryInvestorPosition");
  const std::size_t accounts = r.api->count("ReqQryTradingAccount");
  r.hold_road("ReqQrySettlementInfo");
  // Follow-ups asked while the road is held, then a caller's queries: these go first once the
  // held query gives up, the follow-ups after them in the order they were asked.
  ASSERT_TRUE(r.ask("ReqQryInvestorPosition", "rb2601"));
  ASSERT_TRUE(r.ask("ReqQryTradingAccount"));
  ASSERT_TRUE(r.ask("ReqQryInvestorPosition", "m2605"));
  r.t->sendreq("ReqQryInstrument", Record{{"InstrumentID", Value("SR605")}});
  r.t->sendreq("ReqQryInvestorPositionCombineDetail", Record{});
  ASSERT_TRUE(r.api->wait_calls("ReqQryInvestorPosition", positions + 2, 20000ms));
  ASSERT_TRUE(r.api->wait_calls("ReqQryTradingAccount", accounts + 1, 20000ms));
  EXPECT_EQ(r.calls_after_hold(), (std::vector<std::string>{
                                      "ReqQryInstrument",
                                      "ReqQryInvestorPositionCombineDetail",
                                      "ReqQryInvestorPosition rb2601",
                                      "ReqQryTradingAccount",
                                      "ReqQryInvestorPosition m2605",
                                  }));
}

}  // namespace
