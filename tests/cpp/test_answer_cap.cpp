// The count of the records one answer brings: up to the limit each record is taken, past it the
// last packet goes on without its record and the others are not taken, the first left out is
// reported once, and each answer is counted apart from the others.
#include <gtest/gtest.h>

#include <vector>

#include "trader/session/answer_cap.hpp"

namespace {

using Take = fg::AnswerCap::Take;
constexpr std::size_t kLimit = fg::kAnswerRecordsAtMost;

struct Seen {
  std::size_t records = 0, without_record = 0, nothing = 0, reported = 0;
};

// Feeds `packets` packets of request `request`, the last one marked last when `ends`.
Seen feed(fg::AnswerCap& cap, int request, std::size_t packets, bool ends) {
  Seen s;
  for (std::size_t k = 0; k < packets; ++k) {
    bool first = false;
    switch (cap.take(request, ends && k + 1 == packets, &first)) {
      case Take::Record: ++s.records; break;
      case Take::WithoutRecord: ++s.without_record; break;
      case Take::Nothing: ++s.nothing; break;
    }
    s.reported += first;
  }
  return s;
}

TEST(AnswerCap, TakesUpToTheLimitAndEndsTheAnswerWhereTheFrontEndsIt) {
  EXPECT_EQ(kLimit, 50000u);
  struct Case {
    const char* name;
    std::size_t packets;
    Seen seen;
  };
  const Case cases[] = {
      {"one record", 1, {1, 0, 0, 0}},
      {"the limit exactly", 50000, {50000, 0, 0, 0}},
      {"one past it: the last packet without its record", 50001, {50000, 1, 0, 1}},
      {"100,000 past it", 150000, {50000, 1, 99999, 1}},
  };
  for (const Case& c : cases) {
    fg::AnswerCap cap;
    const Seen s = feed(cap, 7, c.packets, true);
    EXPECT_EQ(s.records, c.seen.records) << c.name;
    EXPECT_EQ(s.without_record, c.seen.without_record) << c.name;
    EXPECT_EQ(s.nothing, c.seen.nothing) << c.name;
    EXPECT_EQ(s.reported, c.seen.reported) << c.name;
  }
}

TEST(AnswerCap, EachAnswerIsCountedApartAndAnEndedOneStartsAfresh) {
  fg::AnswerCap cap;
  // Request 5 is open at the limit; request 6 is taken whole beside it.
  EXPECT_EQ(feed(cap, 5, 50000, false).records, 50000u);
  EXPECT_EQ(feed(cap, 6, 30000, true).records, 30000u);
  const Seen more = feed(cap, 5, 3, true);
  EXPECT_EQ(more.records, 0u);
  EXPECT_EQ(more.nothing + more.without_record, 3u);
  EXPECT_EQ(more.reported, 1u);
  // Request 5 ended: the number used again is a new answer.
  EXPECT_EQ(feed(cap, 5, 2, true).records, 2u);
}

// An answer with records left out is noted once, for whoever reads it as a whole picture; one
// taken whole is not; the note is let go when read, and the oldest notes go beyond 64.
TEST(AnswerCap, AnAnswerWithRecordsLeftOutIsNotedAsCut) {
  fg::AnswerCap cap;
  feed(cap, 3, 50001, true);
  feed(cap, 4, 50000, true);
  EXPECT_TRUE(cap.cut(3));
  EXPECT_FALSE(cap.cut(3));  // read once
  EXPECT_FALSE(cap.cut(4));  // the limit exactly: whole
  EXPECT_FALSE(cap.cut(5));  // never seen
  // 65 cut answers (one open at the limit each, then one record past it): the first note went.
  for (int request = 100; request < 165; ++request) {
    feed(cap, request, 50000, false);
    feed(cap, request, 1, true);
  }
  EXPECT_FALSE(cap.cut(100));
  EXPECT_TRUE(cap.cut(101));
  EXPECT_TRUE(cap.cut(164));
}

TEST(AnswerCap, AnswersLeftOpenByTheThousandCostABoundedCount) {
  fg::AnswerCap cap;
  for (int request = 1; request <= 10000; ++request) EXPECT_EQ(feed(cap, request, 1, false).records, 1u);
  // Every count started afresh at most once per 4,096 open answers: an open one still takes.
  EXPECT_EQ(feed(cap, 10000, 1, true).records, 1u);
}

}  // namespace
