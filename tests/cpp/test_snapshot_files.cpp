// The snapshot files: replaced in ticket order; a failed write only logs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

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

// A temporary name is one anyone can work out (the file's, ".tmp", the pid and a count). A
// symbolic link planted there between the sweep of stale temporaries and the write (a folder
// another user can write to) is never followed: its target keeps its bytes and the file is
// never turned into a link to it. A planter thread keeps planting at the next names while the
// file is written again and again.
TEST_F(Books, ALinkPlantedAtATemporaryNameIsNeverFollowed) {
  const std::string p = path("order.csv");
  const std::string victim = path("victim.txt");
  std::ofstream(victim) << "not a snapshot\n";
  auto count_of = [&p](const std::string& name) { return std::stol(name.substr(name.rfind('-') + 1)); };
  auto name_of = [&p](long count) { return p + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(count); };
  std::atomic<long> next{count_of(fg::temporary_path(p)) + 1};
  std::atomic<bool> done{false};
  std::thread planter([&] {
    while (!done.load())
      for (long c = next.load(), k = c; k < c + 3; ++k) ::symlink(victim.c_str(), name_of(k).c_str());
  });
  int followed = 0, refused = 0;
  for (int k = 0; k < 400; ++k) {
    try {
      bk::replace_file(p, "a\n" + std::to_string(k) + "\n");
      followed += std::filesystem::is_symlink(p) || read(p) != "a\n" + std::to_string(k) + "\n";
    } catch (const std::system_error&) {
      ++refused;  // every name tried was taken: the write fails, it never goes through a link
    }
    next.store(count_of(fg::temporary_path(p)) + 1);
  }
  done.store(true);
  planter.join();
  EXPECT_EQ(followed, 0);
  EXPECT_EQ(read(victim), "not a snapshot\n");
  EXPECT_LT(refused, 400);
}
