/*
 * Exercises the frame layer: a daily text log that appends each entry and a separator to a file
 * named by the local date; the parser of front addresses; a latency probe that picks a reachable
 * front; and trading presets built from a settings file. The log's clock and the period after
 * which it rechecks its open file are process-wide hooks. Tests that change them build ClockGuard
 * or RecheckGuard first, so the hooks are reset even when an expectation fails. Refused addresses
 * come from held, non-listening ports from the test support, and reachable ones from its
 * listeners.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/daily_log.hpp"
#include "frame/front_probe.hpp"
#include "frame/presets.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using fgtest::slurp;

// A temporary folder of these tests.
struct TempDir : fgtest::TempDir {
  TempDir() : fgtest::TempDir("fgframe") {}
};

// Builds an instant from local calendar fields through mktime, so the expected file names match
// local dates. tm_isdst = -1 lets mktime settle daylight saving itself, and the milliseconds are
// added afterwards because std::tm holds whole seconds only.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

struct ClockGuard {
  // Clears the injected clock at scope exit, so later tests never see a frozen time left over from
  // this one.
  ~ClockGuard() { fg::set_log_clock(nullptr); }
};

// Sets how long an open log file is trusted, for the test's life.
struct RecheckGuard {
  explicit RecheckGuard(std::chrono::nanoseconds every) { fg::set_log_recheck(every); }
  // Resets to the library default fg::kLogRecheck, not to whatever period was set before, so
  // nested guards do not restore each other.
  ~RecheckGuard() { fg::set_log_recheck(fg::kLogRecheck); }
};

}  // namespace

// ------------------------------------------------------------------ daily log

TEST(DailyLog, EntryLayoutSuffixAndParents) {
  TempDir tmp;
  ClockGuard guard;
  auto when = local_time(2024, 5, 6, 10, 0, 0, 0);
  // Captured by value: every entry in this test gets the same instant and therefore lands in the
  // same day's file.
  fg::set_log_clock([when] { return when; });
  fs::path folder = tmp.path() / "a" / "b" / "c";
  // The folder a/b/c does not exist yet, so the first entry has to create every parent. This text
  // already ends in a newline, yet a newline and the separator still follow it, which gives the
  // blank line seen in the expected file.
  fg::logs_txt("x\n", folder.string(), false);
  fg::logs_txt("y", folder.string(), false);
  // The suffix goes between the date and the extension, giving 2024-05-06abc.txt, a file apart
  // from the plain day's file.
  fg::logs_txt("z", folder.string(), false, "abc");
  EXPECT_EQ(slurp(folder / "2024-05-06.txt"),
            "x\n\n------------------------------\ny\n------------------------------\n");
  EXPECT_EQ(slurp(folder / "2024-05-06abc.txt"), "z\n------------------------------\n");
}

TEST(DailyLog, EntriesAfterMidnightGoToTheNextDaysFile) {
  TempDir tmp;
  ClockGuard guard;
  auto t = local_time(2024, 12, 31, 23, 59, 59, 999);
  // Captured by reference, so reassigning t below moves the log's clock between the two entries.
  fg::set_log_clock([&t] { return t; });
  fg::logs_txt("before", tmp.path().string(), false);
  // Only two milliseconds after the first entry, but across local midnight and a year boundary, so
  // the file name must follow the new date.
  t = local_time(2025, 1, 1, 0, 0, 0, 1);
  fg::logs_txt("after", tmp.path().string(), false);
  EXPECT_EQ(slurp(tmp.path() / "2024-12-31.txt"), "before\n------------------------------\n");
  EXPECT_EQ(slurp(tmp.path() / "2025-01-01.txt"), "after\n------------------------------\n");
}

// The day's file stays open between entries; whatever happened to its path meanwhile, the first
// entry after the recheck period lands in the file the path names then (here the period is zero:
// the very next entry).
const struct Meddling {
  const char* what;
  // Acts on the day's file between the first and second entries.
  void (*meddle)(const fs::path& file);
  const char* expected;  // the path's file after "one", the meddling and "two"
} kMeddlings[] = {
    {"untouched", [](const fs::path&) {}, "one\n------------------------------\ntwo\n------------------------------\n"},
    {"removed", [](const fs::path& f) { fs::remove(f); }, "two\n------------------------------\n"},
    {"folder removed", [](const fs::path& f) { fs::remove_all(f.parent_path()); },
     "two\n------------------------------\n"},
    {"replaced", [](const fs::path& f) {
       // The old file is renamed away and a fresh one is put at the path. The expected text keeps
       // "new\n", so the next entry is appended to the file now at the path, not written over it.
       fs::rename(f, f.string() + ".old");
       std::ofstream(f) << "new\n";
     }, "new\ntwo\n------------------------------\n"},
};

TEST(DailyLog, TheOpenFileFollowsItsPathWhenRemovedOrReplaced) {
  // A zero period makes the path be checked again on every entry, so "two" always lands in the
  // file the path names after the meddling.
  RecheckGuard every_entry(std::chrono::nanoseconds(0));
  for (const Meddling& c : kMeddlings) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ClockGuard guard;
    auto when = local_time(2024, 5, 6, 10, 0, 0, 0);
    fg::set_log_clock([when] { return when; });
    const fs::path folder = tmp.path() / "logs";
    fg::logs_txt("one", folder.string(), false);
    c.meddle(folder / "2024-05-06.txt");
    fg::logs_txt("two", folder.string(), false);
    EXPECT_EQ(slurp(folder / "2024-05-06.txt"), c.expected);
  }
}

TEST(DailyLog, AFileRemovedOrReplacedIsFollowedWithinTheRecheckPeriod) {
  // Entries within the period may still go to the file that was open (the path is not looked at
  // for each of them); the first entry after it lands in the path's file, made again if need be.
  constexpr auto kPeriod = std::chrono::milliseconds(40);
  // With a real period, the entry right after the meddling may still go to the old open file.
  RecheckGuard period(kPeriod);
  for (const Meddling& c : kMeddlings) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ClockGuard guard;
    auto when = local_time(2024, 5, 6, 10, 0, 0, 0);
    fg::set_log_clock([when] { return when; });
    const fs::path folder = tmp.path() / "logs";
    const fs::path file = folder / "2024-05-06.txt";
    fg::logs_txt("one", folder.string(), false);
    c.meddle(file);
    // Whichever file it reaches, "soon" must arrive whole, because the find below removes only an
    // exact copy of it.
    fg::logs_txt("soon", folder.string(), false);  // wherever it lands, it is written whole
    // Sleeps 10 ms past the period, so "two" comes after the recheck is due.
    std::this_thread::sleep_for(kPeriod + std::chrono::milliseconds(10));
    fg::logs_txt("two", folder.string(), false);
    std::string text = slurp(file);
    const std::string soon = "soon\n------------------------------\n";
    // Drops "soon" when it reached the path's file, so that the rest compares equal to the
    // zero-period expectation. Only its first occurrence is erased.
    if (const auto at = text.find(soon); at != std::string::npos) text.erase(at, soon.size());
    EXPECT_EQ(text, c.expected);
  }
}

TEST(DailyLog, UnwritableFolderThrowsWithThePath) {
  TempDir tmp;
  // A regular file stands where a folder would be needed, so the folder under it cannot be
  // created.
  fs::path blocker = tmp.path() / "file";
  std::ofstream(blocker) << "x";
  try {
    fg::logs_txt("e", (blocker / "sub").string(), false);
    FAIL() << "no error";
  } catch (const fg::FileError& e) {
    // The error carries the folder that was asked for, not the blocking file.
    EXPECT_EQ(e.path(), (blocker / "sub").string());
  }
}

TEST(DailyLog, SuffixWithASeparatorIsRefused) {
  TempDir tmp;
  // The suffix is refused before anything is written, which the empty folder below checks.
  EXPECT_THROW(fg::logs_txt("e", tmp.path().string(), false, "/../x"), std::invalid_argument);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DailyLog, ConcurrentEntriesStayWhole) {
  TempDir tmp;
  std::vector<std::thread> ts;
  // Four threads write 50 entries each, 200 in all, with even threads writing b and odd threads
  // writing a.
  const std::string a(5000, 'a'), b(5000, 'b');
  for (int k = 0; k < 4; ++k)
    ts.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) fg::logs_txt(k % 2 ? a : b, tmp.path().string(), false);
    });
  for (auto& t : ts) t.join();
  std::string all;
  // Concatenates every file in the folder, because a run that crosses midnight would spread the
  // entries over two days' files.
  for (auto& e : fs::directory_iterator(tmp.path())) all += slurp(e.path());
  // Each entry is its text followed by the separator, so splitting at each separator must give
  // back exactly a or b.
  const std::string sep(fg::kLogSeparator);
  size_t pos = 0, n = 0;
  while (pos < all.size()) {
    size_t end = all.find(sep, pos);
    // A trailing piece with no separator after it, for instance a torn entry, fails here.
    ASSERT_NE(end, std::string::npos);
    std::string entry = all.substr(pos, end - pos);
    EXPECT_TRUE(entry == a || entry == b);
    pos = end + sep.size();
    ++n;
  }
  EXPECT_EQ(n, 200u);
}

// ------------------------------------------------------------------ address parsing

struct ParseCase {
  std::string addr;
  std::string host;
  int port;
};

class ParseOk : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOk, SplitsAndStrips) {
  auto a = fg::parse_front_addr(GetParam().addr);
  EXPECT_EQ(a.host, GetParam().host);
  EXPECT_EQ(a.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, ParseOk,
    ::testing::Values(ParseCase{"tcp://127.0.0.1:42205", "127.0.0.1", 42205},
                      ParseCase{"127.0.0.1:80", "127.0.0.1", 80},
                      ParseCase{"tcp:// 127.0.0.1 : 41207 ", "127.0.0.1", 41207},
                      ParseCase{"tcp://\xE3\x80\x80localhost\xE3\x80\x80:\t1_000\n", "localhost", 1000},
                      ParseCase{"tcp://h:+7", "h", 7},
                      ParseCase{"tcp://h:0", "h", 0},
                      ParseCase{"tcp://h:65535", "h", 65535},
                      ParseCase{"tcp://h:\xEF\xBC\x98\xEF\xBC\x90", "h", 80},  // full-width 80
                      ParseCase{"tcp://:5", "", 5},
                      ParseCase{"tcp://h:\xE3\x80\x80\xEF\xBC\x91_\xEF\xBC\x90\xE3\x80\x80", "h", 10}));

struct BadCase {
  std::string addr;
  std::string message;
};

class ParseBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParseBad, RaisesValueErrorWithPythonsWording) {
  try {
    auto a = fg::parse_front_addr(GetParam().addr);
    FAIL() << "parsed " << a.host << " " << a.port;
  } catch (const std::invalid_argument& e) {
    // The whole message is compared, not a part of it.
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frame, ParseBad,
    ::testing::Values(
        BadCase{"ssl://127.0.0.1:5", "invalid literal for int() with base 10: '//127.0.0.1:5'"},
        BadCase{"tcp6://h:5", "invalid literal for int() with base 10: '//h:5'"},
        BadCase{"[::1]:5", "invalid literal for int() with base 10: ':1]:5'"},
        // No port: said as what is wrong with the address, not as an unpacking.
        BadCase{"tcp://127.0.0.1", "front address 'tcp://127.0.0.1' has no port: it must be host:port (tcp://host:port)"},
        BadCase{"localhost", "front address 'localhost' has no port: it must be host:port (tcp://host:port)"},
        BadCase{"", "front address '' has no port: it must be host:port (tcp://host:port)"},
        BadCase{"TCP://h:5", "invalid literal for int() with base 10: '//h:5'"},
        BadCase{"tcp://h:", "invalid literal for int() with base 10: ''"},
        BadCase{"tcp://h:x", "invalid literal for int() with base 10: 'x'"},
        BadCase{"tcp://h:1__0", "invalid literal for int() with base 10: '1__0'"},
        BadCase{"tcp://h:_1", "invalid literal for int() with base 10: '_1'"},
        BadCase{"tcp://h:1_", "invalid literal for int() with base 10: '1_'"},
        BadCase{"tcp://h:1 2", "invalid literal for int() with base 10: '1 2'"},
        BadCase{"tcp://h:5.0", "invalid literal for int() with base 10: '5.0'"},
        BadCase{"tcp://h:-", "invalid literal for int() with base 10: '-'"},
        BadCase{"h:1:2", "invalid literal for int() with base 10: '1:2'"},
        BadCase{"tcp://h:'x\"", "invalid literal for int() with base 10: '\\'x\"'"},
        BadCase{"tcp://h:65536", "port must be 0-65535."},
        BadCase{"tcp://h:-1", "port must be 0-65535."},
        BadCase{"tcp://h:99999999999999999999999", "port must be 0-65535."}));

// ------------------------------------------------------------------ probing

namespace {

using fgtest::HeldPort;
using fgtest::Listener;

// Formats a loopback front address in the form the parser accepts.
std::string local(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

}  // namespace

// A refused address is a port held bound and not listening (HeldPort), never a port merely freed,
// which a front of a test running beside may take at any moment.
TEST(FrontProbe, PicksTheReachableFront) {
  Listener up;
  HeldPort down, other;
  // The reachable listener sits between two refused ports, so it is picked neither as the first
  // nor as the last of the list.
  auto best = fg::select_fastest_front({local(down.port), local(up.port), local(other.port)}, 5.0, 2);
  EXPECT_EQ(best.address, local(up.port));
  EXPECT_TRUE(std::isfinite(best.milliseconds));
  EXPECT_GE(best.milliseconds, 0.0);
}

TEST(FrontProbe, NoneReachableOrEmpty) {
  HeldPort down;
  // An empty list and a list of only refused addresses raise the same error with the same text.
  for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{local(down.port)}}) {
    try {
      fg::select_fastest_front(list, 5.0, 10);
      FAIL();
    } catch (const fg::NoFrontReachable& e) {
      EXPECT_STREQ(e.what(), "所有前置地址均无法连接，请检查网络或地址有效性。");
    }
  }
}

TEST(FrontProbe, MalformedAddressStopsTheList) {
  Listener up;
  // A malformed address throws even with reachable fronts on both sides of it, rather than being
  // skipped.
  EXPECT_THROW(fg::select_fastest_front({local(up.port), "ssl://127.0.0.1:5", local(up.port)}),
               std::invalid_argument);
  // A last argument of 0 is refused as invalid.
  EXPECT_THROW(fg::select_fastest_front({local(up.port)}, 1.0, 0), std::invalid_argument);
}

TEST(FrontProbe, EmptyHostOrRefusedPortCountsAsUnreachable) {
  HeldPort down;
  // An empty host gives infinity, meaning unreachable, rather than an exception.
  EXPECT_TRUE(std::isinf(fg::measure_latency_ms("", down.port, 1.0)));
  EXPECT_TRUE(std::isinf(fg::measure_latency_ms("127.0.0.1", down.port, 1.0)));
  Listener up;
  // A negative third argument still gives a finite time against a listener.
  EXPECT_TRUE(std::isfinite(fg::measure_latency_ms("127.0.0.1", up.port, -1.0)));
}

// ------------------------------------------------------------------ presets

TEST(Presets, TablesFromCodeAndSettings) {
  // FG_SOURCE_DIR is a compile definition pointing at the source tree, so this test reads the
  // settings file kept there.
  auto s = fg::read_settings(std::string(FG_SOURCE_DIR) + "/python/stratafold/settings.json");
  auto p = fg::build_presets(s);
  EXPECT_EQ(p.trader_app_id, "FLNY_axjnb_4.2");
  ASSERT_EQ(p.envs.size(), 4u);
  EXPECT_EQ(p.envs[0].name, "7x24");
  EXPECT_EQ(p.envs[3].name, "移动");
  EXPECT_EQ(p.envs[0].authcode, "1111111111111111");
  EXPECT_EQ(p.envs[0].appid, "txwhzl_phxwel_hnvw");
  ASSERT_EQ(p.brokers.size(), 3u);
  EXPECT_EQ(p.brokers[0].trade_fronts.size(), 1u);
  EXPECT_EQ(p.brokers[1].trade_fronts.size(), 16u);
  EXPECT_EQ(p.brokers[1].md_fronts.size(), 16u);
  EXPECT_EQ(p.brokers[2].trade_fronts.size(), 8u);
  EXPECT_EQ(p.brokers[2].md_fronts.size(), 7u);
  for (const auto& b : p.brokers) {
    EXPECT_EQ(b.auth_code.size(), 16u);
    for (const auto& list : {b.trade_fronts, b.md_fronts})
      for (const auto& a : list) EXPECT_EQ(a.rfind("tcp://127.0.0.", 0), 0u) << a;
    // The lookup returns a pointer into p.brokers itself, not to a copy.
    EXPECT_EQ(fg::find_broker_preset(p, b.label), &b);
  }
  // Labels must match exactly, so a trailing space finds nothing.
  EXPECT_EQ(fg::find_broker_preset(p, p.brokers[0].label + " "), nullptr);
  EXPECT_EQ(fg::error_text(-3), "表示每秒发送请求数超过许可数");
  EXPECT_EQ(fg::error_text(-4), "未知错误");
}

TEST(Presets, SettingsErrorsNameTheProblem) {
  TempDir tmp;
  // Overwrites s.json on every call and returns its path.
  auto write = [&](const std::string& text) {
    std::ofstream(tmp.path() / "s.json") << text;
    return (tmp.path() / "s.json").string();
  };
  // A missing file raises FileError, while the content errors below are caught as
  // std::runtime_error.
  EXPECT_THROW(fg::read_settings((tmp.path() / "missing.json").string()), fg::FileError);
  struct Case {
    std::string text, needle;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "top level"},
      {R"({"simulation": {"authcode": "a", "appid": "b"}, "broker_auth_codes": {}})", "trader_app_id"},
      {R"({"trader_app_id": 1, "simulation": {}, "broker_auth_codes": {}})", "must be a text"},
      {R"({"trader_app_id": "a", "broker_auth_codes": {}})", "simulation"},
  };
  for (const auto& c : cases) {
    try {
      fg::read_settings(write(c.text));
      FAIL() << c.text;
    } catch (const std::runtime_error& e) {
      // Only a fragment of the message is required, so the wording around it may change.
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
  auto s = fg::read_settings(write(
      R"({"trader_app_id": "a", "simulation": {"authcode": "c", "appid": "d"}, "broker_auth_codes": {}})"));
  EXPECT_THROW(fg::build_presets(s), std::runtime_error);  // a preset without an AuthCode
}
