// The snapshot writer over fixture books: trades kept last per lot and sorted by date-time, lots
// and combination rows sorted by their numeric ids, no file for an empty book, the union of the
// order records' columns without trades_list, tokens taken together, other tokens ignored, a
// failed write logged while the worker goes on, and a rebuild made before the worker spacing
// the worker's first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/gateway_common.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/frames/snapshot_writer.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

Value empty_frame() { return Value(std::make_shared<const Table>()); }

Record trade(const char* id, const char* direction, const char* date, const char* time, double price) {
  return rec({{"InstrumentID", Value("rb2705")}, {"Direction", Value(direction)}, {"TradeID", Value(id)},
              {"TradeDate", Value(date)}, {"TradeTime", Value(time)}, {"Price", Value(price)}});
}
Record lot(const char* date, const char* id, const char* type = "0") {
  return rec({{"InstrumentID", Value("rb2705")}, {"OpenDate", Value(date)}, {"TradeID", Value(id)},
              {"TradeType", Value(type)}});
}

// The books of one trader and a writer over them.
class Writer : public Books {
 protected:
  void SetUp() override {
    Books::SetUp();
    for (Value* f : {&order_frame, &trade_frame, &detail_frame, &combine_frame}) *f = empty_frame();
    writer = std::make_unique<fg::SnapshotWriter>(
        fg::SnapshotBooks{&mu, &orders, &order_frame, &trades, &trade_frame, &details, &detail_frame, &combine,
                          &combine_frame},
        dir_.string(), [this](const std::string& line, bool) { logged.push_back(line); });
  }
  // A column of a CSV file written by the writer, read back as texts.
  std::vector<std::string> column(const std::string& file, const std::string& name) {
    fg::CsvReadOptions o;
    o.schema_overrides = {{name, fg::DType::String}};
    Table t = Table::read_csv(path(file), o);
    std::vector<std::string> out;
    for (size_t i = 0; i < t.height(); ++i) out.push_back(t.column(name).is_null(i) ? "<null>" : t.column(name).get(i).as_str());
    return out;
  }
  std::vector<std::string> header(const std::string& file) {
    std::ifstream in(path(file));
    std::string line;
    std::getline(in, line);
    return {line};
  }
  bool exists(const std::string& file) { return std::filesystem::exists(path(file)); }
  size_t twin_height(const Value& f) { return f.as_table()->height(); }

  std::recursive_mutex mu;
  Record orders, trades, details, combine;
  Value order_frame, trade_frame, detail_frame, combine_frame;
  std::vector<std::string> logged;
  std::unique_ptr<fg::SnapshotWriter> writer;
};

}  // namespace

TEST_F(Writer, TradesKeepTheLastOfEachLotAndBothSidesOfASelfTrade) {
  trades.set(Value("k1"), Value(trade(" 1", "0", "20250110", "22:31:49", 3500.0)));
  trades.set(Value("k2"), Value(trade(" 2", "1", "20250110", "09:00:01", 3501.0)));
  trades.set(Value("k3"), Value(trade(" 2", "0", "20250110", "09:00:01", 3501.0)));  // self-trade: other side
  trades.set(Value("k4"), Value(trade("3", "1", "20250109", "23:59:00", 3502.0)));    // the day before
  trades.set(Value("k1-again"), Value(trade(" 1", "0", "20250110", "22:31:49", 3999.0)));  // same lot, later
  writer->write_trades();
  EXPECT_EQ(column("trade.csv", "TradeID"), (std::vector<std::string>{"3", " 2", " 2", " 1"}));
  EXPECT_EQ(column("trade.csv", "Direction"), (std::vector<std::string>{"1", "1", "0", "0"}));
  EXPECT_EQ(column("trade.csv", "Price"), (std::vector<std::string>{"3502.0", "3501.0", "3501.0", "3999.0"}));
  EXPECT_EQ(twin_height(trade_frame), 4u);
  // No lots and no combination rows: no files, empty twins; the trade step still ran.
  EXPECT_FALSE(exists("positiondetailtrade.csv"));
  EXPECT_FALSE(exists("positioncombinetrade.csv"));
  EXPECT_EQ(twin_height(detail_frame), 0u);
  EXPECT_EQ(twin_height(combine_frame), 0u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(Writer, LotsAndCombinationRowsSortByTheirNumericIds) {
  details.set(Value("a"), Value(lot("20250110", "100")));
  details.set(Value("b"), Value(lot("20250110", "  12")));
  details.set(Value("c"), Value(lot("20250109", "900")));
  details.set(Value("d"), Value(lot("20250110", "x7")));  // not an integer: null, first of its day
  combine.set(Value("c1"), Value(rec({{"OpenDate", Value("20250110")}, {"ComTradeID", Value(" 30")}, {"LegID", Value(0)}})));
  combine.set(Value("c2"), Value(rec({{"OpenDate", Value("20250110")}, {"ComTradeID", Value("4")}, {"LegID", Value(1)}})));
  writer->write_trades();
  EXPECT_EQ(column("positiondetailtrade.csv", "TradeID"), (std::vector<std::string>{"900", "x7", "  12", "100"}));
  EXPECT_EQ(header("positiondetailtrade.csv"), std::vector<std::string>{"InstrumentID,OpenDate,TradeID,TradeType"});
  EXPECT_EQ(column("positioncombinetrade.csv", "ComTradeID"), (std::vector<std::string>{"4", " 30"}));
  EXPECT_EQ(twin_height(detail_frame), 4u);
  EXPECT_EQ(twin_height(combine_frame), 2u);
  EXPECT_FALSE(exists("trade.csv"));  // an empty trade book leaves its file alone
  EXPECT_EQ(detail_frame.as_table()->column_names(), (std::vector<std::string>{"InstrumentID", "OpenDate", "TradeID", "TradeType"}));
}

TEST_F(Writer, OrderFileHoldsTheUnionOfColumnsWithoutTradesList) {
  orders.set(Value("1_7_1"), Value(rec({{"order_id", Value("1_7_1")}, {"OrderStatus", Value("a")},
                                        {"OrderMemo", Value("mine")}})));
  orders.set(Value("1_7_2"), Value(rec({{"order_id", Value("1_7_2")}, {"OrderStatus", Value("0")},
                                        {"trades_list", Value(List{Value(rec({{"Volume", Value(1)}}))})},
                                        {"trade_price", Value(3500.0)}, {"OrderSysID", Value("  77")}})));
  writer->write_orders();
  EXPECT_EQ(header("order.csv"), std::vector<std::string>{"order_id,OrderStatus,OrderMemo,trade_price,OrderSysID"});
  EXPECT_EQ(column("order.csv", "order_id"), (std::vector<std::string>{"1_7_1", "1_7_2"}));  // book order
  EXPECT_EQ(column("order.csv", "OrderMemo"), (std::vector<std::string>{"mine", "<null>"}));
  EXPECT_EQ(column("order.csv", "OrderSysID"), (std::vector<std::string>{"<null>", "  77"}));
  const auto names = order_frame.as_table()->column_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "trades_list"), names.end());  // the twin keeps it
}

TEST_F(Writer, TokensWaitingTogetherAreOneRebuildAndOthersChangeNothing) {
  fg::ThreadChan in;
  in.put(Value("orders"));  // not a token of the writer
  in.put(Value(7));
  in.put(fg::exception_token());
  writer->run(in);
  EXPECT_EQ(writer->order_rebuilds() + writer->trade_rebuilds(), 0u);
  orders.set(Value("1_7_1"), Value(rec({{"order_id", Value("1_7_1")}})));
  trades.set(Value("k1"), Value(trade("1", "0", "20250110", "09:00:00", 1.0)));
  for (int i = 0; i < 50; ++i) {
    in.put(Value("order"));
    in.put(Value("trade"));
  }
  in.put(fg::exception_token());  // what was asked before it is still done
  writer->run(in);
  EXPECT_EQ(writer->order_rebuilds(), 1u);
  EXPECT_EQ(writer->trade_rebuilds(), 1u);
  EXPECT_TRUE(exists("order.csv") && exists("trade.csv"));
  EXPECT_TRUE(in.empty());
}

TEST_F(Writer, AFailedWriteIsLoggedAndTheWorkerGoesOn) {
  orders.set(Value("1_7_1"), Value(rec({{"order_id", Value("1_7_1")}})));
  std::filesystem::create_directories(path("order.csv"));  // a folder where the file should go
  fg::ThreadChan in;
  in.put(Value("order"));
  std::thread worker([&] { writer->run(in); });
  for (int i = 0; i < 500 && writer->order_rebuilds() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::filesystem::remove_all(path("order.csv"));
  in.put(Value("order"));
  for (int i = 0; i < 500 && writer->order_rebuilds() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  in.put(fg::exception_token());
  worker.join();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(" -保存文件失败:" + path("order.csv")), std::string::npos) << logged[0];
  EXPECT_EQ(column("order.csv", "order_id"), std::vector<std::string>{"1_7_1"});
  EXPECT_EQ(twin_height(order_frame), 1u);
}

TEST_F(Writer, ARebuildMadeBeforeTheWorkerSpacesItsFirstOne) {
  // The login's first snapshot is made by a direct call; the worker's first token comes at once
  // after it and waits its spacing (long here), served then by the rebuild the stop asks for.
  fg::SnapshotWriter spaced(fg::SnapshotBooks{&mu, &orders, &order_frame, &trades, &trade_frame, &details,
                                              &detail_frame, &combine, &combine_frame},
                            dir_.string(), [this](const std::string& line, bool) { logged.push_back(line); },
                            std::chrono::seconds(10));
  orders.set(Value("1_7_1"), Value(rec({{"order_id", Value("1_7_1")}})));
  spaced.write_orders();
  fg::ThreadChan in;
  std::thread worker([&] { spaced.run(in); });
  in.put(Value("order"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spaced.order_rebuilds(), 1u);
  in.put(fg::exception_token());
  worker.join();
  EXPECT_EQ(spaced.order_rebuilds(), 2u);
}
