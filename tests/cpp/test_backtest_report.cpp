// The back-test result report: the result table and its file, the summary and its printed form,
// the data object's calls, and the report's edges (an empty table, a period under a day, a file
// that cannot be written).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backtest_fill_rig.hpp"
#include "backtest/backtest_store.hpp"
#include "backtest/report.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"
#include "platform/records/record_kinds.hpp"

namespace fs = std::filesystem;
using fg::List;
using fg::Record;
using fg::Value;

namespace {

Value at(unsigned day, unsigned hour, unsigned minute, unsigned second = 0) {
  return Value(*fg::DateTime::from_civil({2026, 12, day, hour, minute, second, 0}));
}

const char* const kColumns[] = {"ctp_datetime", "TradingDay", "InstrumentID", "Direction", "CombOffsetFlag",
                                "LimitPrice", "VolumeTraded", "win", "profit", "PreBalance", "Balance",
                                "Available", "PositionProfit", "float_profit", "CloseProfit", "CurrMargin",
                                "Commission", "risk_ratio"};

// A result row of the 18 columns in order (and a key the table leaves out).
Value row(std::vector<Value> cells, const char* order_sys_id = "") {
  Record r;
  for (size_t i = 0; i < cells.size(); ++i) r.set(Value(kColumns[i]), cells[i]);
  r.set(Value("OrderSysID"), Value(order_sys_id));
  return Value(std::move(r));
}

// The opening row (integer capital, no time), a fill before the period, fills and a day row in
// it, the last row appended out of time order; the day row lacks InstrumentID, LimitPrice and
// VolumeTraded.
List sample_rows() {
  const Value none;
  Record day{{"ctp_datetime", at(15, 9, 0)}, {"TradingDay", "20261215"}, {"Direction", ""},
             {"CombOffsetFlag", ""}, {"win", none}, {"profit", none}, {"PreBalance", 20244.0},
             {"Balance", 20244.0}, {"Available", 20244.0}, {"PositionProfit", 0.0}, {"float_profit", 0.0},
             {"CloseProfit", 0.0}, {"CurrMargin", 0.0}, {"Commission", 0.0}, {"risk_ratio", 0.0}};
  return {
      row({none, "", "", "", "", 0.0, 0, none, none, 20000, 20000, 20000, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}),
      row({at(14, 9, 0), "20261214", "rb2705", "Buy", "Open", 3500.0, 2, none, none, 20000.0, 19950.0, 12950.0,
           0.0, 0.0, 0.0, 7000.0, 3.0, 0.35}, "1"),
      row({at(14, 9, 1), "20261214", "rb2705", "Buy", "Open", 3501.0, 1, none, none, 20000.0, 19947.0, 16446.0,
           0.0, 0.0, 0.0, 3501.0, 6.0, 0.1755}, "2"),
      row({at(14, 9, 2), "20261214", "rb2705", "Sell", "Close", 3531.0, 1, 1, 300.0, 20000.0, 20244.0, 20244.0,
           0.0, 0.0, 300.0, 0.0, 9.0, 0.0}, "3"),
      Value(day),
      row({at(15, 9, 30), "20261215", "rb2705", "Sell", "Open", 3520.0, 1, none, none, 20244.0, 20241.0, 16721.0,
           0.0, 0.0, 0.0, 3520.0, 12.0, 0.1739}, "4"),
      row({at(15, 10, 0), "20261215", "rb2705", "Buy", "CloseToday", 3535.0, 1, -1, -150.0, 20244.0, 20088.0,
           20088.0, 0.0, 0.0, -150.0, 0.0, 15.0, 0.0}, "5"),
      row({at(15, 9, 10), "20261215", "rb2705", "Sell", "Close", 3560.0, 1, 1, 300.0, 20244.0, 20441.5, 20441.5,
           0.0, 0.0, 150.0, 0.0, 18.0, 0.0}, "6"),
  };
}

// What polars writes for the sample: pl.DataFrame(rows, infer_schema_length=None).select(the 18
// columns).filter(pl.col('ctp_datetime') >= start).sort('ctp_datetime').write_csv(). The day
// row's "" texts are quoted, its missing keys are empty fields.
const char kGoldenCsv[] =
    "ctp_datetime,TradingDay,InstrumentID,Direction,CombOffsetFlag,LimitPrice,VolumeTraded,win,profit,"
    "PreBalance,Balance,Available,PositionProfit,float_profit,CloseProfit,CurrMargin,Commission,risk_ratio\n"
    "2026-12-14T09:01:00.000000,20261214,rb2705,Buy,Open,3501.0,1,,,20000.0,19947.0,16446.0,0.0,0.0,0.0,"
    "3501.0,6.0,0.1755\n"
    "2026-12-14T09:02:00.000000,20261214,rb2705,Sell,Close,3531.0,1,1,300.0,20000.0,20244.0,20244.0,0.0,0.0,"
    "300.0,0.0,9.0,0.0\n"
    "2026-12-15T09:00:00.000000,20261215,,\"\",\"\",,,,,20244.0,20244.0,20244.0,0.0,0.0,0.0,0.0,0.0,0.0\n"
    "2026-12-15T09:10:00.000000,20261215,rb2705,Sell,Close,3560.0,1,1,300.0,20244.0,20441.5,20441.5,0.0,0.0,"
    "150.0,0.0,18.0,0.0\n"
    "2026-12-15T09:30:00.000000,20261215,rb2705,Sell,Open,3520.0,1,,,20244.0,20241.0,16721.0,0.0,0.0,0.0,"
    "3520.0,12.0,0.1739\n"
    "2026-12-15T10:00:00.000000,20261215,rb2705,Buy,CloseToday,3535.0,1,-1,-150.0,20244.0,20088.0,20088.0,0.0,"
    "0.0,-150.0,0.0,15.0,0.0\n";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fg_report_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    store_.set_start_datetime(at(14, 9, 0, 30));
    store_.set_end_datetime(at(24, 15, 0, 30));  // 10 days and 6 hours: D = 10
    store_.set_result_file((dir_ / "results").string());  // made by the report
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the report, capturing what it prints, logs and hands to the data object.
  Record run(const List& rows, fg::ReportHooks hooks = {}) {
    if (!hooks.finish_backtest)
      hooks.finish_backtest = [this](const Value& table) {
        finished_.push_back(table);
        file_at_finish_ = fs::exists(csv_path());
      };
    testing::internal::CaptureStdout();
    Record summary;
    try {
      summary = fg::write_report(rows, store_, hooks, [this](const std::string& line) { logged_ += line; });
    } catch (...) {
      printed_ = testing::internal::GetCapturedStdout();
      throw;
    }
    printed_ = testing::internal::GetCapturedStdout();
    return summary;
  }
  fs::path csv_path() const { return fs::path(store_.result_file()) / "backtest_result.csv"; }

  fs::path dir_;
  fg::BackTestStore store_;
  std::string printed_, logged_;
  std::vector<Value> finished_;
  bool file_at_finish_ = false;
};

TEST_F(ReportTest, WritesTheResultTableAsPolarsDoesAndPrintsTheSummary) {
  const Record summary = run(sample_rows());

  EXPECT_EQ(read_file(csv_path()), kGoldenCsv);
  EXPECT_EQ(fs::path(store_.result_file()).filename(), "results");  // the missing folder was made

  // Key order and Python types: the opening equity stays the int the rows hold; the mean has
  // the bits polars' mean gives (0.05823333333333333).
  const double annual = 441.5 / 20000 * 365 / 10;
  const std::string expected = "{'期初权益': 20000, '期末权益': 20441.5, '利润总额': 441.5, '手续费总额': 18.0, "
                               "'平均年化收益率': " + fg::repr_float(annual) +
                               ", '胜率': 0.6666666666666666, '盈亏比': 2.0, "
                               "'风险度均值': 0.05823333333333333, '开仓次数': 2, '平仓次数': 3}";
  EXPECT_EQ(fg::repr(Value(summary)), expected);
  EXPECT_EQ(printed_, "回测结果:\n" + expected + "\n");
  EXPECT_EQ(logged_, "");

  // The data object gets the same table once, after the file was written.
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_TRUE(file_at_finish_);
  const fg::Table& t = *finished_[0].as_table();
  EXPECT_EQ(t.to_csv(), kGoldenCsv);
  EXPECT_EQ(t.column("ctp_datetime").dtype(), fg::DType::DateTime);
  EXPECT_EQ(t.column("win").dtype(), fg::DType::Int64);
}

// The win rate and profit/loss ratio over the closing rows (win 1 or -1), one table of cases;
// the other rows are opens.
TEST_F(ReportTest, WinRateAndProfitLossRatio) {
  struct Case {
    const char* what;
    std::vector<double> gains, losses;  // profits of the closes with win 1, with win -1
    std::string rate, ratio;
  };
  const Case cases[] = {
      {"no close: the integer 0 and NaN", {}, {}, "0", "nan"},
      {"closes that all gain: no loss mean", {300.0, 120.0}, {}, "1.0", "nan"},
      {"closes that all lose: W is 0.0", {}, {-150.0, -50.0}, "0.0", "0.0"},
      {"mean gain 300, mean loss -150", {200.0, 400.0}, {-100.0, -200.0}, "0.5", "2.0"},
      {"gains whose mean is 0 count as 0.0", {100.0, -100.0}, {-150.0}, "0.6666666666666666", "0.0"},
      {"losses whose mean is 0: NaN", {300.0}, {50.0, -50.0}, "0.3333333333333333", "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value none;
    List rows{row({none, "", "", "", "", 0.0, 0, none, none, 1000.0, 1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0})};
    unsigned minute = 1;
    auto add = [&](const char* offset, Value win, Value profit) {
      rows.push_back(row({at(14, 9, minute++), "20261214", "rb2705", "Buy", offset, 3500.0, 1, win, profit,
                          1000.0, 1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0}));
    };
    add("Open", none, none);
    for (double g : c.gains) add("Close", 1, g);
    for (double l : c.losses) add("CloseToday", -1, l);
    const Record s = run(rows);
    EXPECT_EQ(fg::repr(s.at(Value("胜率"))), c.rate);
    EXPECT_EQ(fg::repr(s.at(Value("盈亏比"))), c.ratio);
    EXPECT_EQ(s.at(Value("开仓次数")), Value(1));
    EXPECT_EQ(fg::repr(s.at(Value("平仓次数"))), std::to_string(c.gains.size() + c.losses.size()));
  }
}

// The annual return divides by the whole days of the period and by the opening equity: NaN
// when either is 0, and the rest of the report goes on.
TEST_F(ReportTest, AnnualReturnWithoutAWholeDayOrOpeningEquityIsNaN) {
  struct Case {
    const char* what;
    Value end;
    Value opening;
    std::string annual;
  };
  const Case cases[] = {
      {"start = end", at(14, 9, 0, 30), Value(20000), "nan"},
      {"23 h 59 min: no whole day", at(15, 8, 59, 30), Value(20000), "nan"},
      {"no opening equity", at(24, 15, 0, 30), Value(0.0), "nan"},
      {"exactly one day", at(15, 9, 0, 30), Value(20000), fg::repr_float(441.5 / 20000 * 365 / 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    finished_.clear();
    store_.set_end_datetime(c.end);
    List rows = sample_rows();
    rows[0].as_map().set(Value("PreBalance"), c.opening);
    const Record s = run(rows);
    EXPECT_EQ(fg::repr(s.at(Value("平均年化收益率"))), c.annual);
    EXPECT_EQ(read_file(csv_path()), kGoldenCsv);
    EXPECT_NE(printed_.find("'平均年化收益率': " + c.annual + ","), std::string::npos) << printed_;
    EXPECT_EQ(finished_.size(), 1u);
  }
}

TEST_F(ReportTest, RiskMetricsMergeInPlaceOrAppend) {
  int asked = 0;
  fg::ReportHooks hooks;
  hooks.risk_metrics = [&](const Value& table) {
    ++asked;
    EXPECT_EQ(table.as_table()->height(), 6u);
    return Record{{"利润总额", 1.5}, {"最大回撤", 156.0}};
  };
  const Record s = run(sample_rows(), hooks);
  EXPECT_EQ(asked, 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"期初权益", "期末权益", "利润总额", "手续费总额", "平均年化收益率", "胜率",
                                            "盈亏比", "风险度均值", "开仓次数", "平仓次数", "最大回撤"}));
  EXPECT_EQ(s.at(Value("利润总额")), Value(1.5));
  EXPECT_NE(printed_.find("'利润总额': 1.5,"), std::string::npos);
  EXPECT_NE(printed_.find("'最大回撤': 156.0}"), std::string::npos);
}

TEST_F(ReportTest, FinishingStepOnlyWithoutALiveChart) {
  store_.set_draw_line(true);
  run(sample_rows());
  EXPECT_TRUE(finished_.empty());
  EXPECT_EQ(read_file(csv_path()), kGoldenCsv);
  store_.set_draw_line(false);
  run(sample_rows());
  EXPECT_EQ(finished_.size(), 1u);
}

// The mean risk ratio has the bits polars' mean gives, which sums long columns in its own order
// (figures from pl.Series(values).mean(); a plain running sum gives 0.7564230769230769 and
// 1.1132692307692313).
TEST_F(ReportTest, MeanRiskRatioAsPolarsSumsIt) {
  for (const auto& [n, polars_mean] : {std::pair<int, const char*>{300, "0.756423076923077"},
                                       std::pair<int, const char*>{1000, "1.1132692307692307"}}) {
    SCOPED_TRACE(n);
    const Value none;
    List rows{row({none, "", "", "", "", 0.0, 0, none, none, 1000.0, 1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0})};
    for (int i = 0; i < n; ++i)
      rows.push_back(row({at(14, 9, 1 + i / 60, i % 60), "20261214", "", "", "", none, none, none, none, 1000.0,
                          1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 0.0, (i % 17) / 13.0 + i * 0.001}));
    const Record s = run(rows);
    EXPECT_EQ(fg::repr(s.at(Value("风险度均值"))), polars_mean);
  }
}

// Every row before the period, or no row at all: no file, no output, no call.
TEST_F(ReportTest, NoRowInThePeriodEndsTheReport) {
  store_.set_start_datetime(at(31, 0, 0));
  int asked = 0;
  fg::ReportHooks hooks;
  hooks.risk_metrics = [&](const Value&) {
    ++asked;
    return Record{};
  };
  for (const List& rows : {sample_rows(), List{}}) {
    EXPECT_TRUE(run(rows, hooks).empty());
    EXPECT_EQ(printed_, "");
  }
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(finished_.empty());
  EXPECT_FALSE(fs::exists(store_.result_file()));
}

// A result folder that cannot be made (a file holds its name): the snapshot-failure line is
// logged, and the summary is printed and handed on all the same.
TEST_F(ReportTest, AFailedWriteIsLoggedAndTheSummaryStillPrinted) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "results") << "not a folder";
  const Record s = run(sample_rows());
  EXPECT_NE(logged_.find(" -保存文件失败:" + csv_path().string() + ",错误原因:"), std::string::npos) << logged_;
  EXPECT_EQ(logged_.back(), '\n');
  EXPECT_EQ(printed_, "回测结果:\n" + fg::repr(Value(s)) + "\n");
  EXPECT_EQ(finished_.size(), 1u);
  EXPECT_EQ(read_file(dir_ / "results"), "not a folder");
}

// The file is written before any hook runs, and a hook that fails is logged: the summary (without
// the metrics) is printed and the finishing step still called.
TEST_F(ReportTest, AFailingHookLosesNeitherTheFileNorTheSummary) {
  bool file_first = false;
  fg::ReportHooks hooks;
  hooks.risk_metrics = [&](const Value&) -> Record {
    file_first = fs::exists(csv_path());
    throw std::runtime_error("calculate_risk_metrics failed: ZeroDivisionError: float division by zero");
  };
  int finishing = 0;
  hooks.finish_backtest = [&](const Value&) {
    ++finishing;
    throw std::runtime_error("finish_backtest failed: boom");
  };
  const Record s = run(sample_rows(), hooks);
  EXPECT_TRUE(file_first);
  EXPECT_EQ(read_file(csv_path()), kGoldenCsv);
  EXPECT_EQ(s.size(), 10u);
  EXPECT_EQ(printed_, "回测结果:\n" + fg::repr(Value(s)) + "\n");
  EXPECT_EQ(finishing, 1);
  EXPECT_NE(logged_.find(" -回测风险指标计算出错,结果不含风险指标:calculate_risk_metrics failed: ZeroDivisionError: "
                         "float division by zero\n"),
            std::string::npos)
      << logged_;
  EXPECT_NE(logged_.find(" -回测收尾出错:finish_backtest failed: boom\n"), std::string::npos) << logged_;
}

// Fills on quotes whose ctp_datetime is an ISO text: the rows take the instants the texts name,
// so they sort and compare with the day row's date-time and the file is the same as with
// date-times.
TEST_F(ReportTest, ATextCtpDatetimeCountsAsTheInstantItNames) {
  List rows = sample_rows();
  const char* const texts[] = {"2026-12-14T09:00:00", "2026-12-14T09:01:00", "2026-12-14 09:02:00", "",
                               "2026-12-15T09:30:00.000000", "2026-12-15T10:00:00", "2026-12-15T09:10:00"};
  for (size_t r = 1; r < rows.size(); ++r)
    if (*texts[r - 1]) rows[r].as_map().set(Value("ctp_datetime"), Value(texts[r - 1]));
  run(rows);
  EXPECT_EQ(read_file(csv_path()), kGoldenCsv);
  EXPECT_EQ(logged_, "");
}

// Only the opening row (a data set without quotes, nothing filled) and no period: the log says
// there is nothing to report; nothing is written, printed or called. With events but no period
// the failure names start_datetime.
TEST_F(ReportTest, AnEmptyRunSaysSo) {
  store_.set_start_datetime(Value());
  store_.set_end_datetime(Value());
  List opening{sample_rows().front()};
  EXPECT_TRUE(run(opening).empty());
  EXPECT_NE(logged_.find(" -回测没有成交也没有行情结果行(数据集为空?),不生成结果报告\n"), std::string::npos) << logged_;
  EXPECT_EQ(printed_, "");
  EXPECT_TRUE(finished_.empty());
  EXPECT_FALSE(fs::exists(store_.result_file()));
  try {
    run(sample_rows());
    ADD_FAILURE() << "not refused";
  } catch (const fg::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "the data object's start_datetime is None: the period of the report is unknown");
  }
}

// The rows the back-test fill makes (its records as they are: account, order and tail merged),
// behind the opening row the trader's seed makes: the table keeps its 18 columns and the
// figures of the fills.
TEST_F(ReportTest, OverTheRowsOfRealFills) {
  fgtest::FillRig rig;
  rig.add_instrument("m2405", "DCE");
  Record opening = rig.account();
  opening.update(fg::blank_record(fg::RecordKind::Order));
  opening.set(Value("ctp_datetime"), Value());
  opening.set(Value("win"), Value());
  opening.set(Value("profit"), Value());
  List rows{Value(opening)};
  for (const auto& [direction, offset, volume, price] :
       {std::tuple{"Buy", "Open", 2, 300.0}, std::tuple{"Buy", "Open", 1, 303.0}, std::tuple{"Sell", "Close", 1, 305.0}}) {
    Record request = fgtest::FillRig::request("m2405", "DCE", direction, offset, volume, price);
    ASSERT_TRUE(rig.insert(request).is_map());
  }
  for (const Value& r : rig.results.rows()) rows.push_back(r);
  store_.set_start_datetime(Value(fg::DateTime{1709631005000000}));  // the fills' signal time
  store_.set_end_datetime(Value(fg::DateTime{1709631005000000 + int64_t{86'400'000'000} * 3}));

  const Record s = run(rows);
  const fg::Table back = fg::Table::read_csv(csv_path().string());
  std::vector<std::string> names(std::begin(kColumns), std::end(kColumns));
  EXPECT_EQ(back.column_names(), names);
  ASSERT_EQ(back.height(), 3u);
  EXPECT_EQ(back.cell(2, "Direction"), Value("Sell"));
  EXPECT_EQ(back.cell(2, "CombOffsetFlag"), Value("Close"));
  EXPECT_EQ(back.cell(2, "win"), Value(1));
  EXPECT_EQ(s.at(Value("期初权益")), Value(20000.0));
  EXPECT_EQ(s.at(Value("期末权益")), rig.account().at(Value("Balance")));
  EXPECT_EQ(s.at(Value("手续费总额")), Value(12.0));  // 3 a lot, 4 lots
  EXPECT_EQ(s.at(Value("胜率")), Value(1.0));
  EXPECT_EQ(fg::repr(s.at(Value("盈亏比"))), "nan");
  EXPECT_EQ(s.at(Value("开仓次数")), Value(2));
  EXPECT_EQ(s.at(Value("平仓次数")), Value(1));
  EXPECT_EQ(finished_.at(0).as_table()->column("ctp_datetime").dtype(), fg::DType::DateTime);
}

}  // namespace
