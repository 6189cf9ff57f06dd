// The snapshot files: replaced in ticket order; a failed write only logs.
#include <gtest/gtest.h>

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

