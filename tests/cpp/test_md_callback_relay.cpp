// The relay in front of the market-data gateway: registered only when an outer object takes
// callbacks; each named callback goes to that object, every other one to the gateway's own
// handling, which the outer object may call in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "frame/presets.hpp"
#include "marketdata/md_callback_relay.hpp"
#include "marketdata/md_gateway.hpp"
#include "platform/channels/owner_chan.hpp"

#include "test_support.hpp"
#include "source_settings.hpp"

using namespace std::chrono_literals;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// A native API that only keeps its callback object.
struct QuietMdApi final : CThostFtdcMdApi {
  void Release() override {}
  void Init() override {}
  int Join() override { return 0; }
  const char* GetTradingDay() override { return ""; }
  void RegisterFront(char*) override {}
  void RegisterSpi(CThostFtdcMdSpi* s) override { spi = s; }
  int SubscribeMarketData(char*[], int) override { return 0; }
  int UnSubscribeMarketData(char*[], int) override { return 0; }
  int ReqUserLogin(CThostFtdcReqUserLoginField*, int) override { return 0; }
  CThostFtdcMdSpi* spi = nullptr;
};

// Notes each depth record it is given and hands it back to the gateway (a subclass's super()).
struct HandsBack final : CThostFtdcMdSpi {
  fg::MdGateway* gateway = nullptr;
  std::vector<std::string> seen;
  void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* p) override {
    seen.emplace_back(p->InstrumentID);
    gateway->fg::MdGateway::OnRtnDepthMarketData(p);
  }
};

struct Rig {
  fgtest::TempDir tmp;
  fgtest::Listener listener;
  QuietMdApi api;
  HandsBack outer;
  std::shared_ptr<fg::ThreadChan> quotes = std::make_shared<fg::ThreadChan>();
  std::unique_ptr<fg::MdGateway> gw;

  explicit Rig(std::vector<std::string> relayed) {
    fg::MdGatewayArgs a;
    a.BrokerID = "9999";
    a.UserID = "u1";
    a.Password = "pw";
    a.AuthCode = "0000000000000000";
    a.MdFrontAddr = listener.address();
    a.quote_queue = fg::owner_chan(quotes);
    a.flowfile = tmp.path().string();
    a.api_factory = [this](const std::string&, bool, bool, std::optional<bool>) -> CThostFtdcMdApi* { return &api; };
    if (!relayed.empty()) {
      a.outer_callbacks = &outer;
      a.outer_callback_names = std::move(relayed);
    }
    gw = fg::MdGateway::create(std::move(a));
    outer.gateway = gw.get();
  }
  ~Rig() { gw->close(); }
};

CThostFtdcDepthMarketDataField depth(const char* id) {
  CThostFtdcDepthMarketDataField d{};
  ctp_set_text(d.InstrumentID, id);
  d.LastPrice = 100.0;
  d.Volume = 1;
  return d;
}

TEST(MdCallbackRelay, WithoutOverridesTheGatewayItselfIsRegistered) {
  Rig rig({});
  EXPECT_EQ(rig.api.spi, static_cast<CThostFtdcMdSpi*>(rig.gw.get()));
  EXPECT_FALSE(rig.gw->callback_relayed("OnRtnDepthMarketData"));
}

TEST(MdCallbackRelay, TheOverriddenCallbackGoesOutAndItsHandBackReachesTheQuoteChannel) {
  Rig rig({"OnRtnDepthMarketData", "OnSomethingElse"});
  ASSERT_NE(rig.api.spi, static_cast<CThostFtdcMdSpi*>(rig.gw.get()));
  EXPECT_TRUE(rig.gw->callback_relayed("OnRtnDepthMarketData"));
  EXPECT_FALSE(rig.gw->callback_relayed("OnFrontDisconnected"));
  auto d = depth("rb2601");
  rig.api.spi->OnRtnDepthMarketData(&d);
  EXPECT_EQ(rig.outer.seen, std::vector<std::string>{"rb2601"});
  auto q = rig.quotes->try_get_for(1s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->as_map().at(fg::Value("InstrumentID")), fg::Value("rb2601"));
  // A callback not named stays with the gateway.
  rig.api.spi->OnFrontDisconnected(4097);
  EXPECT_TRUE(rig.gw->Disconnected());
  EXPECT_EQ(rig.outer.seen.size(), 1u);
}

TEST(MdCallbackRelay, EveryCallbackNameIsListedOnce) {
  const auto& names = fg::md_callback_names();
  std::vector<std::string> sorted(names);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(names.size(), 8u);
}

}  // namespace
