// The market-data gateway under its back-test policy: nothing opened, ready at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "marketdata/md_gateway.hpp"
#include "marketdata/md_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test builds its own Rig, so the temporary folder, both channels and the factory count start
// fresh; the factory only counts and returns nullptr, so any call to it shows in factory_calls.
struct Rig {
  fgtest::TempDir dir{"fgmdpolicy"};
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> subs = std::make_shared<fg::ThreadChan>();
  int factory_calls = 0;

  fg::MdGatewayArgs args(std::string s) {
    fg::MdGatewayArgs a;
    a.policy = fg::backtest_md_policy();
    a.Subscribequeue = fg::owner_chan(subs);
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}};
    a.s = std::move(s);
    a.flowfile = dir.path().string();
    // The lambda captures this, so the Rig must outlive any gateway built from these arguments.
    a.api_factory = [this](const std::string&, bool, bool, std::optional<bool>) -> CThostFtdcMdApi* {
      ++factory_calls;
      return nullptr;
    };
    return a;
  }
};

TEST(MdPolicy, BackTestGatewayOpensNothingAndIsReadyOnce) {
  Rig rig;
  // Queued before build so that any read of the subscription channel would drain it; the size
  // check at the end proves it stayed unread.
  rig.subs->put(fg::Value("a request nobody reads"));
  auto g = fg::MdGateway::build(rig.args("acct"));
  EXPECT_EQ(g->policy().name, "back-test");
  // No preset looked up (an empty broker has none, and no default AppID is filled in), no front,
  // no native API.
  EXPECT_EQ(g->BrokerID(), "");
  EXPECT_EQ(g->AppID(), "");
  EXPECT_EQ(g->MdFrontAddr(), "");
  EXPECT_EQ(g->CMdApi(), nullptr);
  EXPECT_EQ(rig.factory_calls, 0);
  // Both folders sit under flowfile and end in the account segment, e.g. "acct" gives
  // dir/logs/Md/acct, and build creates them.
  EXPECT_EQ(g->logfile(), (rig.dir.path() / "logs" / "Md" / "acct").string());
  EXPECT_EQ(g->flowTrader(), (rig.dir.path() / "flows" / "FlowMd" / "acct").string());
  EXPECT_TRUE(fs::is_directory(g->logfile()));
  EXPECT_TRUE(fs::is_directory(g->flowTrader()));
  EXPECT_TRUE(rig.ans->empty());  // built, not started: no signal yet

  // Starting twice must still put exactly one true on the answer channel, which the empty check
  // below confirms.
  g->start();
  g->start();
  auto ready = rig.ans->try_get_for(1s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, fg::Value(true));
  EXPECT_TRUE(ready->is_bool());
  EXPECT_TRUE(rig.ans->empty());
  EXPECT_FALSE(g->is_login());
  EXPECT_EQ(g->Join(), 0);
  g->close();
  g->close();
  EXPECT_EQ(rig.subs->size(), 1u);  // the subscription channel was never read
}

TEST(MdPolicy, BackTestGatewayRefusesAFolderSegmentBeforeMakingAnything) {
  // Each segment would leave or escape its folder; build must throw first, leaving the temporary
  // folder empty and no ready signal sent.
  for (const char* s : {"a/b", "..", "."}) {
    SCOPED_TRACE(s);
    Rig rig;
    EXPECT_THROW(fg::MdGateway::build(rig.args(s)), std::invalid_argument);
    EXPECT_TRUE(fs::is_empty(rig.dir.path()));
    EXPECT_TRUE(rig.ans->empty());
  }
}

}  // namespace
