// The folder of a back-test data set: file names, the instant text, the quote file's header and
// cells, and the same bytes for the same data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>

#include "platform/simfront/sim_record_files.hpp"
#include "platform/simfront/sim_trading_hours.hpp"
#include "platform/simfront/sim_world.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

fs::path fresh_folder(const std::string& name) {
  const fs::path p = fs::temp_directory_path() / ("fg_record_files_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

TEST(SimRecordFiles, NamesAndInstants) {
  EXPECT_EQ(fgsim::quote_file_name("SP m2705&m2709"), "SP_m2705_m2709.csv");
  EXPECT_EQ(fgsim::quote_file_name("m2705-C-2900"), "m2705-C-2900.csv");
  EXPECT_EQ(fgsim::quote_file_name("../a/b"), "___a_b.csv");  // never a path
  const std::int64_t friday = fgsim::day_number("20261211");
  EXPECT_EQ(fgsim::instant_text(friday * 86400000 + 21 * 3600000), "2026-12-11T21:00:00.000000");
  EXPECT_EQ(fgsim::instant_text((friday + 1) * 86400000 + 2 * 3600000 + 29 * 60000 + 59500),
            "2026-12-12T02:29:59.500000");
}

TEST(SimRecordFiles, QuoteFileHasTheLiveQuoteKeysThenTheInstants) {
  fgsim::BacktestData data;
  data.trading_days = {"20261214"};
  data.balance = 1000.0;
  data.instruments = {{"x,1", {{"InstrumentID", std::string("x,1")}, {"VolumeMultiple", 10}, {"PriceTick", 1.0}}}};
  fgsim::QuoteRow row;
  ctp_set_text(row.d.InstrumentID, "x,1");  // a comma: the cell is quoted
  ctp_set_text(row.d.TradingDay, "20261214");
  row.d.LastPrice = 3300;                   // a whole float keeps its point
  row.d.Turnover = 1e20;
  row.d.AveragePrice = 0.1;
  row.d.Volume = 12;
  row.instant_ms = fgsim::day_number("20261214") * 86400000 + 9 * 3600000 + 500;
  data.quotes = {{"x,1", {row}}};
  const fs::path folder = fresh_folder("cells");
  fgsim::write_backtest_folder(folder.string(), data, {});
  std::istringstream csv(read(folder / "quotes" / "x_1.csv"));
  std::string header, line;
  std::getline(csv, header);
  std::getline(csv, line);
  std::vector<std::string> keys;
  const CtpRecordInfo& info = CThostFtdcDepthMarketDataField::record_info();
  std::string expected;
  for (std::uint32_t k = 0; k < info.upper_count; ++k) expected += std::string(info.members[k].name) + ",";
  EXPECT_EQ(header, expected + "datetime,ctp_datetime");
  EXPECT_EQ(info.upper_count, 46u);
  EXPECT_NE(line.find(",\"x,1\","), std::string::npos) << line;
  EXPECT_NE(line.find(",3300.0,"), std::string::npos) << line;
  EXPECT_NE(line.find(",1e+20,"), std::string::npos) << line;
  EXPECT_NE(line.find(",0.1,"), std::string::npos) << line;
  EXPECT_NE(line.find(",12,"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 53), "2026-12-14T09:00:00.500000,2026-12-14T09:00:00.500000");
  EXPECT_TRUE(fs::exists(folder / "README.md"));
  EXPECT_NE(read(folder / "dataset.json").find("\"file\": \"quotes/x_1.csv\""), std::string::npos);
  fs::remove_all(folder);
}

TEST(SimRecordFiles, TheSameDataWritesTheSameBytes) {
  const fgsim::SimWorld w = fgsim::load_world_file(std::string(FG_SOURCE_DIR) + "/data/simworld.json");
  fgsim::RecordOptions o;
  o.steps = 20;
  o.instruments = {"au2706", "SP m2705&m2709", "m2705-C-2900"};
  const fs::path a = fresh_folder("a"), b = fresh_folder("b");
  fgsim::write_backtest_folder(a.string(), fgsim::record_backtest_data(w, o), o);
  fgsim::write_backtest_folder(b.string(), fgsim::record_backtest_data(w, o), o);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const fs::path rel = fs::relative(e.path(), a);
    SCOPED_TRACE(rel.string());
    EXPECT_EQ(rel.extension() == ".tmp", false);
    EXPECT_EQ(read(e.path()), read(b / rel));
  }
  EXPECT_EQ(files, 3 + 5);  // README, dataset, instruments and one file per instrument
  fs::remove_all(a);
  fs::remove_all(b);
}

// Each file is written aside under the file's name and ".tmp", which anyone can work out. A
// symbolic link planted there (a folder shared with another user) is never followed: its target
// keeps its bytes and the data set's file is a file of its own, not a link to the target.
TEST(SimRecordFiles, ALinkPlantedAtATemporaryNameIsNeverFollowed) {
  const fgsim::SimWorld w = fgsim::load_world_file(std::string(FG_SOURCE_DIR) + "/data/simworld.json");
  fgsim::RecordOptions o;
  o.steps = 5;
  o.instruments = {"rb2705"};
  const fs::path plain = fresh_folder("plain");
  fgsim::write_backtest_folder(plain.string(), fgsim::record_backtest_data(w, o), o);
  for (const char* name : {"quotes/rb2705.csv", "instruments.json", "dataset.json", "README.md"}) {
    SCOPED_TRACE(name);
    const fs::path folder = fresh_folder("planted");
    fs::create_directories(folder / "quotes");
    const fs::path victim = fresh_folder("victim");
    std::ofstream(victim) << "not the recorder's\n";
    fs::create_symlink(victim, folder / (std::string(name) + ".tmp"));
    fgsim::write_backtest_folder(folder.string(), fgsim::record_backtest_data(w, o), o);
    EXPECT_EQ(read(victim), "not the recorder's\n");
    EXPECT_FALSE(fs::is_symlink(folder / name));
    EXPECT_EQ(read(folder / name), read(plain / name));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / (std::string(name) + ".tmp"))));
    fs::remove_all(folder);
    fs::remove(victim);
  }
  fs::remove_all(plain);
}

}  // namespace
