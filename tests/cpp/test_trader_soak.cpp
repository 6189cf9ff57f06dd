// A short soak of the trader against the simulated front on 127.0.0.1: three restarts of the
// front and one freeze with orders and queries in flight (bench_trader_soak runs the long one).
#include <gtest/gtest.h>

#include "trader_soak.hpp"

#include "test_support.hpp"

TEST(TraderSoak, RestartsAndAFreezeLeaveTheBooksEqualAndNothingHanging) {
  fgtest::TempDir tmp;
  fgsoak::SoakOptions o;
  o.restarts = 3;
  o.freezes = 1;
  o.heartbeat_timeout_ms = 3000;  // room for a slow machine or a sanitizer build
  o.folder = tmp.path().string();
  o.world_file = FG_SOURCE_DIR "/data/simworld.json";
  o.settings_file = FG_SOURCE_DIR "/python/stratafold/settings.json";
  const fgsoak::SoakReport r = fgsoak::run_soak(o);
  for (const auto& p : r.problems) ADD_FAILURE() << p;
  EXPECT_LE(r.close_s, 2.0);
}
