// The kept frames of the snapshot writer against the whole rebuild: random writes to the four
// books, each marked as the trader's writers mark it (a record by its key, the lots of an
// instrument by its id, anything), and after every step the files and twins of a writer that
// follows the marks equal those of a writer that rebuilds everything. Kinds that change a
// column's type, new keys, removed lots, ties of the sort keys, ids that do not read as integers,
// trades kept last per lot and nested values left out of order.csv all come up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "trader/common/change_marks.hpp"
#include "trader/frames/snapshot_writer.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

const char* const kInstruments[] = {"rb2705", "cu2706", "m2709", "IF2706", "SR709"};
const char* const kDates[] = {"20250109", "20250110", "20250110", "20250111"};
const char* const kLotIds[] = {" 12", "100", "7", "x7", "  3", "12", "0", " 100"};
const char* const kTimes[] = {"09:00:01", "09:00:01", "21:15:00", "22:31:49", "25:00:00", "10:00:00"};

std::string read(const std::filesystem::path& p) {
  if (!std::filesystem::exists(p)) return "<none>";
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file's text from its pieces (how the pieces are cut is the kept frame's own business).
std::string joined(const std::vector<std::string_view>& pieces) {
  std::string s;
  for (std::string_view p : pieces) s += p;
  return s;
}

// The books, one writer following their marks and one rebuilding them whole, each with twins
// and a folder of its own.
class KeptFrames : public Books {
 protected:
  void SetUp() override {
    Books::SetUp();
    std::filesystem::create_directories(path("patched"));
    std::filesystem::create_directories(path("whole"));
    for (Value* f : {&twins[0][0], &twins[0][1], &twins[0][2], &twins[0][3], &twins[1][0], &twins[1][1],
                     &twins[1][2], &twins[1][3]})
      *f = Value(std::make_shared<const Table>());
    auto log = [this](const std::string& line, bool) { logged.push_back(line); };
    patched = std::make_unique<fg::SnapshotWriter>(
        fg::SnapshotBooks{&mu, &orders, &twins[0][0], &trades, &twins[0][1], &details, &twins[0][2], &combine,
                          &twins[0][3], &marks[0], &marks[1], &marks[2], &marks[3]},
        path("patched"), log);
    whole = std::make_unique<fg::SnapshotWriter>(
        fg::SnapshotBooks{&mu, &orders, &twins[1][0], &trades, &twins[1][1], &details, &twins[1][2], &combine,
                          &twins[1][3]},
        path("whole"), log);
  }

  // Both writers snapshot every book; files and twins must agree.
  void expect_same(const std::string& step) {
    patched->write_orders();
    patched->write_trades();
    whole->write_orders();
    whole->write_trades();
    for (const char* f : {"order.csv", "trade.csv", "positiondetailtrade.csv", "positioncombinetrade.csv"})
      ASSERT_EQ(read(path("patched") + "/" + f), read(path("whole") + "/" + f)) << f << " after " << step;
    for (int b = 0; b < 4; ++b) {
      const Table& p = *twins[0][b].as_table();
      const Table& w = *twins[1][b].as_table();
      ASSERT_EQ(p.column_names(), w.column_names()) << "twin " << b << " after " << step;
      for (size_t c = 0; c < p.width(); ++c)
        ASSERT_EQ(p.columns()[c].dtype(), w.columns()[c].dtype()) << p.columns()[c].name() << " after " << step;
      ASSERT_EQ(p.to_records(), w.to_records()) << "twin " << b << " after " << step;
    }
  }

  std::recursive_mutex mu;
  Record orders, trades, details, combine;
  fg::ChangeMarks marks[4];  // orders, trades, lots, combination rows
  Value twins[2][4];
  std::vector<std::string> logged;
  std::unique_ptr<fg::SnapshotWriter> patched, whole;
};

// One random writer of the books, marking what it writes.
struct RandomWrites {
  std::mt19937 rng;
  Record &orders, &trades, &details, &combine;
  fg::ChangeMarks* marks;
  int next = 0;

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <size_t N>
  const char* any(const char* const (&a)[N]) {
    return a[pick(N)];
  }
  // A key of the book, or "" when it is empty.
  std::string some_key(const Record& book) {
    if (book.empty()) return "";
    return book.entries()[pick(book.size())].first.as_str();
  }

  std::string step() {
    switch (pick(12)) {
      case 0:
      case 1: {  // an opening fill: a new lot
        const std::string key = "L" + std::to_string(next++);
        details.set(Value(key), Value(rec({{"InstrumentID", Value(any(kInstruments))},
                                           {"OpenDate", Value(any(kDates))},
                                           {"Direction", Value(chance(50) ? "0" : "1")},
                                           {"TradeID", Value(any(kLotIds))},
                                           {"TradeType", Value(chance(80) ? "0" : "2")},
                                           {"Volume", Value(static_cast<int>(pick(5)) + 1)},
                                           {"OpenPrice", Value(3500.0 + static_cast<double>(pick(100)))},
                                           {"Margin", Value(1000.5)},
                                           {"PositionProfitByTrade", Value(0.0)}})));
        marks[2].changed(key);
        return "open " + key;
      }
      case 2: {  // a closing fill: a lot's volume and margin change in place
        const std::string key = some_key(details);
        if (key.empty()) return "no lot to close";
        Record& l = details.at(Value(key)).as_map();
        l.set(Value("Volume"), Value(static_cast<int>(pick(3))));
        l.set(Value("Margin"), Value(static_cast<double>(pick(1000)) / 4));
        if (chance(30)) l.set(Value("CloseVolume"), Value(1));  // a key the other lots lack
        marks[2].changed(key);
        return "close " + key;
      }
      case 3: {  // a quote revalues every lot of its instrument
        const char* id = any(kInstruments);
        for (auto& [k, v] : details)
          if (v.as_map().at(Value("InstrumentID")) == Value(id))
            v.as_map().set(Value("PositionProfitByTrade"), Value(static_cast<double>(pick(200)) - 100.5));
        marks[2].group_changed(id);
        return std::string("quote ") + id;
      }
      case 4: {  // odd writes: a float where ints were, a null, a moved lot, a lot gone
        const std::string key = some_key(details);
        if (key.empty()) return "no lot";
        Record& l = details.at(Value(key)).as_map();
        switch (pick(5)) {
          case 0: l.set(Value("Volume"), Value(2.5)); break;
          case 1: l.set(Value("Margin"), Value()); break;
          case 2: l.set(Value("OpenDate"), Value(any(kDates))); break;
          case 3: l.set(Value("TradeID"), Value(any(kLotIds))); break;
          case 4: details.erase(Value(key)); break;
        }
        marks[2].changed(key);
        return "odd lot " + key;
      }
      case 5:
      case 6: {  // a trade; now and then another record of a lot already booked
        const std::string key = "T" + std::to_string(next++);
        Record t = rec({{"InstrumentID", Value(any(kInstruments))},
                        {"Direction", Value(chance(50) ? "0" : "1")},
                        {"TradeID", Value(std::to_string(pick(20)))},
                        {"TradeDate", Value(any(kDates))},
                        {"TradeTime", Value(any(kTimes))},
                        {"Price", Value(3500.0 + static_cast<double>(pick(10)))},
                        {"Volume", Value(1)}});
        trades.set(Value(key), Value(std::move(t)));
        marks[1].changed(key);
        return "trade " + key;
      }
      case 7: {  // a trade merged again by a query answer
        const std::string key = some_key(trades);
        if (key.empty()) return "no trade";
        Record& t = trades.at(Value(key)).as_map();
        t.set(Value("TradeTime"), Value(any(kTimes)));
        if (chance(30)) t.set(Value("TradeID"), Value(std::to_string(pick(20))));
        if (chance(10)) t.set(Value("Price"), Value(3500));  // an int among the floats
        marks[1].changed(key);
        return "trade merged " + key;
      }
      case 8:
      case 9: {  // a placeholder order
        const std::string key = "O" + std::to_string(next++);
        orders.set(Value(key), Value(rec({{"order_id", Value(key)}, {"OrderStatus", Value("a")},
                                          {"OrderMemo", Value(chance(50) ? "mine" : "")}})));
        marks[0].changed(key);
        return "order " + key;
      }
      case 10: {  // an order return merged, its trades linked
        const std::string key = some_key(orders);
        if (key.empty()) return "no order";
        if (chance(15)) {
          // Stored anew, as a query answer stores it: another shape, its keys in another order
          // (a shape whose last record leaves it no longer orders the columns).
          orders.set(Value(key), Value(rec({{"order_id", Value(key)}, {"trade_price", Value(3501.0)},
                                            {"OrderStatus", Value("5")}})));
          marks[0].changed(key);
          return "order stored anew " + key;
        }
        Record& o = orders.at(Value(key)).as_map();
        o.set(Value("OrderStatus"), Value(chance(50) ? "0" : "3"));
        o.set(Value("OrderSysID"), Value("  " + std::to_string(pick(100))));
        o.set(Value("VolumeTraded"), Value(static_cast<int>(pick(3))));
        if (chance(40)) o.set(Value("trades_list"), Value(List{Value(rec({{"Volume", Value(1)}}))}));
        if (chance(40)) o.set(Value("trade_price"), Value(3500.5));
        marks[0].changed(key);
        return "order return " + key;
      }
      default: {  // a combination row stored or changed
        std::string key = some_key(combine);
        if (key.empty() || chance(50)) key = "C" + std::to_string(next++);
        combine.set(Value(key), Value(rec({{"CombInstrumentID", Value("SP m2709&m2801")},
                                           {"OpenDate", Value(any(kDates))},
                                           {"ComTradeID", Value(any(kLotIds))},
                                           {"LegID", Value(static_cast<int>(pick(2)))},
                                           {"Margin", Value(static_cast<double>(pick(100)))}})));
        marks[3].changed(key);
        return "combination row " + key;
      }
    }
  }
};

}  // namespace

TEST_F(KeptFrames, EveryStepEqualsTheWholeRebuild) {
  // Several runs, each from empty books: the first writes take the books whole, later ones patch.
  // The patched writer edits its twins in place while nobody else holds them; now and then a
  // reader holds a twin across snapshots, which must not change under it (the edits then go to
  // a copy that replaces the twin). The last runs hold the writer to small limits: patches too
  // big to make in place, and frames that keep their spare (made the frame again by the edits
  // of the patch that replaced it).
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (seed == 3) patched->set_frame_limits(12, 2);
    RandomWrites w{std::mt19937(seed), orders, trades, details, combine, marks};
    struct Held {
      Value twin;
      std::vector<Record> rows;
      int until;
    };
    std::vector<Held> held;
    for (int i = 0; i < 200; ++i) {
      std::string what;
      {
        std::lock_guard lk(mu);
        what = w.step();
        if (i % 7 == 3) what += "; " + w.step();  // two writes between snapshots
        if (w.chance(15)) {
          const Value twin = twins[0][w.pick(4)];  // a reader's copy, taken under the lock
          held.push_back({twin, twin.as_table()->to_records(), i + 1 + static_cast<int>(w.pick(3))});
        }
      }
      expect_same(what);
      if (HasFatalFailure()) return;
      for (auto h = held.begin(); h != held.end();) {
        ASSERT_EQ(h->twin.as_table()->to_records(), h->rows) << "a held twin after " << what;
        h = h->until <= i ? held.erase(h) : h + 1;
      }
    }
    EXPECT_TRUE(logged.empty()) << logged.front();
    // Most snapshots were patches; the whole takes are the first and those a change of columns,
    // kinds or a lost lot asked for.
    for (int b = 0; b < 4; ++b) {
      const fg::KeptFrame& k = patched->kept(b);
      EXPECT_GT(k.patches(), 2 * k.whole_builds()) << "book " << b;
    }
    for (Record* b : {&orders, &trades, &details, &combine}) b->clear();
    for (fg::ChangeMarks& m : marks) m.all_changed();  // the books were emptied behind the marks
  }
  // Every way of editing the installed twin came up.
  for (int b = 0; b < 4; ++b) {
    const fg::KeptFrame& k = patched->kept(b);
    EXPECT_GE(k.commits_in_place(), 10u) << "book " << b;
    EXPECT_GE(k.commits_copied() - k.commits_from_spare(), 10u) << "book " << b;
    EXPECT_GE(k.commits_from_spare(), 5u) << "book " << b;
  }
}

TEST_F(KeptFrames, AChangeNobodyMarkedIsNotSeenUntilTheBookIsTakenWhole) {
  // The comparison sees a missed mark: a lot written without one keeps its old line.
  details.set(Value("a"), Value(rec({{"InstrumentID", Value("rb2705")}, {"OpenDate", Value("20250110")},
                                     {"TradeID", Value("1")}, {"Volume", Value(1)}})));
  expect_same("first");
  details.at(Value("a")).as_map().set(Value("Volume"), Value(0));
  patched->write_trades();
  whole->write_trades();
  EXPECT_NE(read(path("patched") + "/positiondetailtrade.csv"), read(path("whole") + "/positiondetailtrade.csv"));
  marks[2].all_changed();
  expect_same("all marked");
}

TEST_F(KeptFrames, ATakeInStepsWithWritesBetweenThemIsTheBookAtItsLastStep) {
  // The writer's rules for the four books. Each snapshot is taken in the smallest steps (a marked key
  // looked up, or 16 records copied), random
  // writes land between the steps (records copied already written again, records appended,
  // lots gone, quotes over a whole instrument), and once a step says the take is complete the
  // frame must be what a take of the whole book in one hold gives at that moment.
  const fg::FrameRule rules[4] = {{fg::FrameRule::Order::Book, "", "", "trades_list"},
                                  {fg::FrameRule::Order::LastTradeByTime, "", "", ""},
                                  {fg::FrameRule::Order::DateAndId, "TradeID", "InstrumentID", ""},
                                  {fg::FrameRule::Order::DateAndId, "ComTradeID", "", ""}};
  Record* books[4] = {&orders, &trades, &details, &combine};
  for (unsigned seed : {5u, 6u, 7u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomWrites w{std::mt19937(seed), orders, trades, details, combine, marks};
    for (int i = 0; i < 30; ++i) w.step();  // books not empty at the first take
    std::vector<fg::KeptFrame> stepped(std::begin(rules), std::end(rules));
    fg::KeptFrame::Taken taken[4];
    int written_during = 0;  // takes with writes between their steps
    for (int snapshot = 0; snapshot < 40; ++snapshot) {
      for (int b = 0; b < 4; ++b) {
        std::string writes;
        auto take_in_steps = [&](bool whole) {
          taken[b].clear();
          // As the writer does, a take that the writes keep from catching up ends in one hold.
          for (int steps = 0;; ++steps) {
            std::size_t budget = steps < 400 ? 16 : static_cast<std::size_t>(-1);
            if (stepped[b].take_step(*books[b], marks[b], taken[b], budget, whole)) return;
            stepped[b].between_steps(taken[b]);
            if (w.chance(25)) writes += w.step() + "; ";
          }
        };
        take_in_steps(false);
        if (!writes.empty()) ++written_during;
        if (!stepped[b].apply(taken[b])) {
          take_in_steps(true);
          ASSERT_TRUE(stepped[b].apply(taken[b]));
        }
        fg::KeptFrame whole_take(rules[b]);
        fg::ChangeMarks fresh;  // says anything may have changed: the book is taken whole
        fg::KeptFrame::Taken all;
        whole_take.take(*books[b], fresh, all);
        ASSERT_TRUE(whole_take.apply(all));
        const std::string step = "book " + std::to_string(b) + " after " + writes;
        ASSERT_EQ(joined(stepped[b].file_pieces()), joined(whole_take.file_pieces())) << step;
        ASSERT_EQ(stepped[b].frame().column_names(), whole_take.frame().column_names()) << step;
        ASSERT_EQ(stepped[b].frame().to_records(), whole_take.frame().to_records()) << step;
        for (int k = 0; k < 4; ++k) w.step();
      }
    }
    EXPECT_GT(written_during, 20);
    for (Record* b : {&orders, &trades, &details, &combine}) b->clear();
    for (fg::ChangeMarks& m : marks) m.all_changed();
  }
}

TEST(KeptFrame, ARecordLeavingItsShapeTakesItsColumnsWithIt) {
  // The second record alone has the key "c" (null: a column of nulls, whose type no count
  // changes); stored anew without it, it leaves its shape and the column goes, as in a rebuild.
  // A patch that still counted it in its old shape would keep the column.
  Record book;
  book.set(Value("O0"), Value(rec({{"a", Value(1)}})));
  book.set(Value("O1"), Value(rec({{"a", Value(1)}, {"c", Value()}})));
  book.set(Value("O2"), Value(rec({{"a", Value(1)}, {"d", Value(1)}})));
  fg::KeptFrame kept(fg::FrameRule{});
  fg::ChangeMarks marks;
  fg::KeptFrame::Taken taken;
  kept.take(book, marks, taken);
  ASSERT_TRUE(kept.apply(taken));
  ASSERT_EQ(kept.frame().column_names(), (std::vector<std::string>{"a", "c", "d"}));
  book.set(Value("O1"), Value(rec({{"a", Value(2)}})));
  marks.changed("O1");
  kept.take(book, marks, taken);
  if (!kept.apply(taken)) {
    kept.take_whole(book, taken);
    ASSERT_TRUE(kept.apply(taken));
  }
  EXPECT_EQ(kept.frame().column_names(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(joined(kept.file_pieces()), "a,d\n1,\n2,\n1,1\n");
}

TEST(KeptFrame, ABookOfDateTimesIsPatchedAsAnyOther) {
  // Columns of date-times, alone or beside other kinds: each change is patched (not a whole build)
  // and the file stays what a whole build gives. A patch that read a date-time's kind otherwise
  // than building does would find its types changed and start over every time.
  const Value t0(fg::DateTime{1767346200000500});
  const Value t1(fg::DateTime{1767346260000000});
  const struct {
    const char* what;
    Value first, changed;  // the value of "at" in O1, before and after
  } cases[] = {
      {"date-time to date-time", t0, t1},
      {"date-time to none", t0, Value()},
      {"none to date-time", Value(), t1},
      {"date beside date-times (object)", Value(fg::Date{20455}), Value(fg::Date{20456})},
      {"text beside date-times (object)", Value("x"), Value("y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record book;
    book.set(Value("O0"), Value(rec({{"id", Value(0)}, {"at", t0}})));
    book.set(Value("O1"), Value(rec({{"id", Value(1)}, {"at", c.first}})));
    fg::KeptFrame kept(fg::FrameRule{});
    fg::ChangeMarks marks;
    fg::KeptFrame::Taken taken;
    kept.take(book, marks, taken);
    ASSERT_TRUE(kept.apply(taken));
    for (int step = 0; step < 3; ++step) {
      if (step == 0) book.at(Value("O1")).as_map().set(Value("at"), c.changed);
      if (step == 1) book.set(Value("O2"), Value(rec({{"id", Value(2)}, {"at", t1}})));
      if (step == 2) book.at(Value("O0")).as_map().set(Value("id"), Value(7));
      marks.changed(step == 1 ? "O2" : step == 0 ? "O1" : "O0");
      kept.take(book, marks, taken);
      ASSERT_TRUE(kept.apply(taken)) << "step " << step << " asked for a whole build";
      fg::KeptFrame whole_take(fg::FrameRule{});
      fg::KeptFrame::Taken all;
      whole_take.take_whole(book, all);
      ASSERT_TRUE(whole_take.apply(all));
      EXPECT_EQ(joined(kept.file_pieces()), joined(whole_take.file_pieces())) << "step " << step;
      EXPECT_EQ(kept.frame().to_records(), whole_take.frame().to_records()) << "step " << step;
    }
    EXPECT_EQ(kept.whole_builds(), 1u);
    EXPECT_EQ(kept.patches(), 3u);
  }
}
