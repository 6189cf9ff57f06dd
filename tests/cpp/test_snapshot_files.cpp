// The snapshot files: replaced in ticket order; a failed write only logs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "trader/frames/snapshot_files.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

TEST_F(Books, SnapshotsReplaceTheFileInTicketOrderAndFailuresOnlyLog) {
  const std::string p = path("positions.csv");
  Table older = Table::from_records(std::vector<Record>{rec({{"a", Value(1)}})});
  Table newer = Table::from_records(std::vector<Record>{rec({{"a", Value(2)}}), rec({{"a", Value()}})});
  bk::SnapshotFiles& files = bk::snapshot_files();
  uint64_t t1 = files.ticket(p), t2 = files.ticket(p);
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_TRUE(files.write(p, t2, newer, log));
  EXPECT_TRUE(files.write(p, t1, older, log));  // older than what is on disk: dropped
  EXPECT_EQ(read(p), "a\n2\n\n");
  EXPECT_TRUE(lines.empty());
  const std::string bad = path("no/such/dir/order.csv");
  EXPECT_FALSE(files.write_now(bad, newer, log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" -保存文件失败:" + bad), std::string::npos);
  Table nested = Table::from_records(std::vector<Record>{rec({{"trades_list", Value(List{})}})});
  EXPECT_FALSE(files.write_now(p, nested, log));  // a frame that cannot be written: logged
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(read(p), "a\n2\n\n");
}

// ================================================================== against the simulated front


// A crash between writing the temporary file and renaming it left the temporary behind for
// ever. The next write of that file removes what a gone writer (or this process) left, and keeps
// a live writer's and every other file.
TEST_F(Books, TheNextWriteRemovesACrashsTemporaryFiles) {
  const std::string p = path("trade.csv");
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const pid_t live = ::getppid();  // the test runner: alive while this test runs
  struct Row {
    std::string name;
    bool removed;
  };
  const Row rows[] = {
      {"trade.csv.tmp" + std::to_string(dead) + "-3", true},
      {"trade.csv.tmp" + std::to_string(::getpid()) + "-0", true},
      {"trade.csv.tmp" + std::to_string(live) + "-1", false},
      {"trade.csv.tmpfoo", false},                       // not a name of ours
      {"order.csv.tmp" + std::to_string(dead) + "-1", false},  // another file's: its own write cleans it
  };
  for (const Row& r : rows) std::ofstream(path(r.name)) << "partial";
  Table t = Table::from_records(std::vector<Record>{rec({{"a", Value(1)}})});
  std::vector<std::string> lines;
  EXPECT_TRUE(bk::snapshot_files().write_now(p, t, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(read(p), "a\n1\n");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::filesystem::exists(path(r.name)), !r.removed);
  }
  // replace_file leaves no temporary of its own.
  bk::replace_file(p, "b\n2\n");
  EXPECT_EQ(read(p), "b\n2\n");
  std::size_t temporaries = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(p).parent_path()))
    temporaries += e.path().filename().string().rfind("trade.csv.tmp" + std::to_string(::getpid()), 0) == 0;
  EXPECT_EQ(temporaries, 0u);
}
