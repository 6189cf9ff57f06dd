// The simulated front's kept state: a front built again on its numbering file (as a process
// killed and started again is) answers the trading day and the books the first one held, and
// numbers on above them; a file of numbers only keeps the world's books; a file whose books the
// world cannot hold, kept for another broker or investor, or whose numbers no id can carry is
// refused before anything changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/ctp_fields.hpp"
#include "platform/simfront/sim_front.hpp"
#include "test_support.hpp"

#include <unistd.h>

namespace {

const char* const kWorld = FG_SOURCE_DIR "/data/simworld.json";

fgsim::SimFrontOptions options(const std::string& numbering, const std::string& day = "") {
  fgsim::SimFrontOptions o;
  o.data_file = kWorld;
  o.tick_ms = 0;
  o.numbering_file = numbering;
  o.trading_day = day;
  return o;
}

// The message a front built on `o` is refused with; "built" when it is not refused.
std::string refusal(const fgsim::SimFrontOptions& o) {
  try {
    fgsim::SimFront front(o);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "built";
}

fgsim::InjectedFill fill(const std::string& id, char dir, char offset, int volume, double price) {
  fgsim::InjectedFill f;
  f.instrument_id = id;
  f.direction = dir;
  f.offset = offset;
  f.fills = {{volume, price}};
  return f;
}

// A book as the lines a comparison reads: one per record, its key fields and figures.
std::vector<std::string> lots(const fgsim::SimWorld& w) {
  std::vector<std::string> out;
  for (const auto& d : w.details)
    out.push_back(std::string(ctp_text(d.InstrumentID)) + " " + std::string(ctp_text(d.OpenDate)) + " " +
                  d.Direction + " " + std::string(ctp_text(d.TradeID)) + " " + std::to_string(d.Volume) + " " +
                  std::to_string(d.OpenPrice));
  return out;
}
std::vector<std::string> trades(const fgsim::SimWorld& w) {
  std::vector<std::string> out;
  for (const auto& t : w.trades)
    out.push_back(std::string(ctp_text(t.TradeID)) + " " + std::string(ctp_text(t.OrderSysID)) + " " +
                  std::string(ctp_text(t.TradingDay)) + " " + std::to_string(t.Volume) + " " + std::to_string(t.Price));
  return out;
}
std::vector<std::string> orders(const fgsim::SimWorld& w) {
  std::vector<std::string> out;
  for (const auto& o : w.orders)
    out.push_back(std::string(ctp_text(o.OrderSysID)) + " " + o.OrderStatus + " " + std::to_string(o.VolumeTraded) +
                  " " + std::to_string(o.SequenceNo));
  return out;
}

TEST(SimKeptState, AFrontBuiltAgainOnItsFileAnswersTheDayAndBooksItHeld) {
  fgtest::TempDir dir;
  const std::string file = (dir.path() / "numbering.json").string();
  fgsim::SimWorld held;
  CThostFtdcTradingAccountField account{};
  {
    // The first front starts on another day than its world's (20261214) and takes three fills
    // at the last price: a future opened, part of it closed, an option sold.
    fgsim::SimFront first(options(file, "20261215"));
    ASSERT_FALSE(first.inject_fill(fill("rb2705", '0', '0', 3, 0.0)).empty());
    ASSERT_FALSE(first.inject_fill(fill("rb2705", '1', '3', 1, 0.0)).empty());
    ASSERT_FALSE(first.inject_fill(fill("m2705-C-2900", '1', '0', 2, 0.0)).empty());
    held = first.world();
    account = first.account();
    // While it runs the file is its own: a second front on it is refused, naming the lock.
    EXPECT_EQ(refusal(options(file)), "the numbering file " + file + " is in use by another front (it holds " + file +
                                          ".lock)");
  }

  // Built again on the file: only what is on file counts. No trading day is named this time.
  {
    fgsim::SimFront again(options(file));
    const fgsim::SimWorld w = again.world();
    EXPECT_EQ(w.trading_day, "20261215");
    EXPECT_EQ(lots(w), lots(held));
    EXPECT_EQ(trades(w), trades(held));
    EXPECT_EQ(orders(w), orders(held));
    EXPECT_EQ(w.combine_details.size(), held.combine_details.size());
    const CThostFtdcTradingAccountField a = again.account();
    EXPECT_EQ(a.CloseProfit, account.CloseProfit);
    EXPECT_EQ(a.Commission, account.Commission);
    EXPECT_EQ(a.CashIn, account.CashIn);
    EXPECT_EQ(std::string(ctp_text(a.TradingDay)), "20261215");
    // Today's lot: 3 opened, 1 closed.
    int open_today = 0;
    for (const auto& d : w.details)
      if (std::string(ctp_text(d.InstrumentID)) == "rb2705" && std::string(ctp_text(d.OpenDate)) == "20261215")
        open_today += d.Volume;
    EXPECT_EQ(open_today, 2);

    // It numbers on above what the first handed out.
    const long last_trade = std::stol(std::string(ctp_text(held.trades.back().TradeID)));
    ASSERT_FALSE(again.inject_fill(fill("rb2705", '0', '0', 1, 0.0)).empty());
    EXPECT_EQ(std::stol(std::string(ctp_text(again.world().trades.back().TradeID))), last_trade + 1);
  }

  // A day named for a start wins over the kept one; the orders and trades stay the kept ones.
  {
    fgsim::SimFront named(options(file, "20261216"));
    EXPECT_EQ(named.world().trading_day, "20261216");
    EXPECT_EQ(trades(named.world()).size(), held.trades.size() + 1);
  }

  // Nothing but the file and its lock is left in its folder.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"numbering.json", "numbering.json.lock"}));
}

// Days only go forward: a start naming a day before the one on file is refused, naming both,
// and leaves the file as it was; the same day goes on.
TEST(SimKeptState, AStartNamingAnEarlierDayThanTheFilesIsRefused) {
  fgtest::TempDir dir;
  const std::string file = (dir.path() / "numbering.json").string();
  std::vector<std::string> held;
  double close_profit = 0, commission = 0;
  {
    fgsim::SimFront first(options(file, "20261216"));
    ASSERT_FALSE(first.inject_fill(fill("rb2705", '0', '0', 3, 0.0)).empty());
    ASSERT_FALSE(first.inject_fill(fill("rb2705", '1', '3', 1, 3330.0)).empty());
    held = trades(first.world());
    close_profit = first.account().CloseProfit;
    commission = first.account().Commission;
  }
  ASSERT_NE(commission, 0.0);
  for (const std::string earlier : {"20261215", "20261214", "20251216"})
    EXPECT_EQ(refusal(options(file, earlier)), "the numbering file " + file +
                                                   " keeps trading day 20261216, later than the trading day " +
                                                   earlier + " named for this start")
        << earlier;
  // The same day again: the day's trades, profit and fees as they were, unsettled.
  fgsim::SimFront same(options(file, "20261216"));
  EXPECT_EQ(same.world().trading_day, "20261216");
  EXPECT_EQ(trades(same.world()), held);
  EXPECT_EQ(same.account().CloseProfit, close_profit);
  EXPECT_EQ(same.account().Commission, commission);
}

TEST(SimKeptState, FilesOfNumbersOnlyAndFilesTheWorldCannotHold) {
  fgtest::TempDir dir;
  const std::string file = (dir.path() / "numbering.json").string();
  const fgsim::SimWorld world = fgsim::load_world_file(kWorld);

  // A file written before the front kept its books: the world's books, numbers from the file.
  { std::ofstream(file) << R"({"OrderSysID": 9000001, "TradeID": 9000001, "SequenceNo": 5})" << "\n"; }
  {
    fgsim::SimFront front(options(file));
    EXPECT_EQ(front.world().trading_day, world.trading_day);
    EXPECT_EQ(trades(front.world()), trades(world));
    ASSERT_FALSE(front.inject_fill(fill("rb2705", '0', '0', 1, 0.0)).empty());
    EXPECT_EQ(std::string(ctp_text(front.world().trades.back().TradeID)), "9000001");
  }
  // The start wrote the whole state: this file now keeps books.
  const nlohmann::json kept = nlohmann::json::parse(fgtest::slurp(file));
  EXPECT_EQ(kept.at("TradeID"), 9000002);
  EXPECT_EQ(kept.at("trades").size(), world.trades.size() + 1);

  // Files refused at construction, each naming what is wrong.
  struct Case {
    const char* why;
    std::string text;
    const char* says;
  };
  nlohmann::json unknown = kept;
  unknown["trades"][0]["InstrumentID"] = "zz9999";
  nlohmann::json bad_day = kept;
  bad_day["TradingDay"] = "2026";
  nlohmann::json bad_member = kept;
  bad_member["orders"][0]["NoSuchField"] = 1;
  nlohmann::json no_account = kept;
  no_account.erase("account");
  const Case cases[] = {
      {"a trade of an instrument the world lacks", unknown.dump(), "the world has no instrument zz9999"},
      {"a trading day of the wrong form", bad_day.dump(), "TradingDay must be YYYYMMDD"},
      {"a member no order has", bad_member.dump(), "has no member NoSuchField"},
      {"books without the account", no_account.dump(), "account"},
      {"not JSON", "not json", "is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    { std::ofstream(file) << c.text; }
    const std::string message = refusal(options(file));
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // A refused file is left as it was.
    EXPECT_EQ(fgtest::slurp(file), c.text);
  }
}

// A world like the shipped one under another broker and investor, written into `dir`.
std::string world_of(const fgtest::TempDir& dir, const std::string& broker, const std::string& investor) {
  nlohmann::json w = nlohmann::json::parse(fgtest::slurp(kWorld));
  w["front"]["BrokerID"] = broker;
  w["investor"]["InvestorID"] = investor;
  const std::string path = (dir.path() / ("world-" + broker + "-" + investor + ".json")).string();
  std::ofstream(path) << w.dump();
  return path;
}

TEST(SimKeptState, AFileKeptForAnotherBrokerOrInvestorIsRefusedAndItsOwnWorldReadsIt) {
  fgtest::TempDir dir;
  const std::string file = (dir.path() / "numbering.json").string();
  // Kept by the shipped world, broker 9999 / investor 100001, with a fill of its own.
  {
    fgsim::SimFront first(options(file));
    ASSERT_FALSE(first.inject_fill(fill("rb2705", '0', '0', 3, 0.0)).empty());
  }
  const std::string tagged = fgtest::slurp(file);
  const nlohmann::json kept = nlohmann::json::parse(tagged);
  EXPECT_EQ(kept.value("BrokerID", ""), "9999");
  EXPECT_EQ(kept.value("InvestorID", ""), "100001");
  // The same books as written before the file named its owner.
  nlohmann::json untagged = kept;
  untagged.erase("BrokerID");
  untagged.erase("InvestorID");
  // ... and with its account made over to the other investor: its lots still name the first.
  nlohmann::json mixed = untagged;
  mixed["account"]["BrokerID"] = "8888";
  mixed["account"]["AccountID"] = "100077";
  // ... and over to another investor of the same broker: only the investor tells them apart.
  nlohmann::json neighbour = untagged;
  neighbour["account"]["AccountID"] = "100077";

  struct Case {
    const char* why;
    std::string text;
    std::string broker, investor;
    const char* says;
  };
  const Case cases[] = {
      {"another broker and investor", tagged, "8888", "100077",
       "it was kept for broker 9999 / investor 100001, not for this world's broker 8888 / investor 100077"},
      {"another investor of the same broker", tagged, "9999", "100077",
       "it was kept for broker 9999 / investor 100001, not for this world's broker 9999 / investor 100077"},
      {"another broker's investor of the same id", tagged, "8888", "100001",
       "it was kept for broker 9999 / investor 100001, not for this world's broker 8888 / investor 100001"},
      {"a file of the older form, its account another's", untagged.dump(), "8888", "100077",
       "its account names broker 9999 / investor 100001, not this world's broker 8888 / investor 100077"},
      {"a file of the older form, its lots another's", mixed.dump(), "8888", "100077",
       "its position_details[0] names broker 9999 / investor 100001, not this world's broker 8888 / investor "
       "100077"},
      {"a file of the older form, its account another investor's of the same broker", untagged.dump(), "9999",
       "100077", "its account names broker 9999 / investor 100001, not this world's broker 9999 / investor 100077"},
      {"a file of the older form, its lots another investor's of the same broker", neighbour.dump(), "9999",
       "100077",
       "its position_details[0] names broker 9999 / investor 100001, not this world's broker 9999 / investor "
       "100077"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    { std::ofstream(file) << c.text; }
    fgsim::SimFrontOptions o = options(file);
    o.data_file = world_of(dir, c.broker, c.investor);
    const std::string message = refusal(o);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_NE(message.find(file), std::string::npos) << message;
    EXPECT_EQ(fgtest::slurp(file), c.text);
  }
  nlohmann::json half = kept;
  half.erase("InvestorID");
  { std::ofstream(file) << half.dump(); }
  EXPECT_NE(refusal(options(file)).find("InvestorID"), std::string::npos);

  // Its own world reads both forms, with the books it held; the older form is written anew
  // with its owner.
  for (const std::string& text : {tagged, untagged.dump()}) {
    { std::ofstream(file) << text; }
    fgsim::SimFront again(options(file));
    EXPECT_EQ(trades(again.world()).size(), kept.at("trades").size());
    const nlohmann::json rewritten = nlohmann::json::parse(fgtest::slurp(file));
    EXPECT_EQ(rewritten.value("BrokerID", ""), "9999");
    EXPECT_EQ(rewritten.value("InvestorID", ""), "100001");
  }
}

TEST(SimKeptState, NumbersThatAreNotWholeNumbersTheIdsCanCarryAreRefused) {
  fgtest::TempDir dir;
  const std::string file = (dir.path() / "numbering.json").string();
  { fgsim::SimFront first(options(file)); }
  const nlohmann::json kept = nlohmann::json::parse(fgtest::slurp(file));
  const nlohmann::json numbers_only = {{"OrderSysID", 9000001}, {"TradeID", 9000001}, {"SequenceNo", 5}};

  // Each kept number in turn, in a file with books and in one of numbers only.
  const std::string tops[] = {"100000000000", "100000000000", "2147483647"};
  const char* const keys[] = {"OrderSysID", "TradeID", "SequenceNo"};
  const char* const hostile[] = {"-5", "0", "1e30", "4611686018427387904", "\"12\"", "5.0", "1.5", "true", "null",
                                 "[7]", "18446744073709551615", "-9223372036854775808"};
  for (int k = 0; k < 3; ++k) {
    const std::string beyond = k < 2 ? "100000000001" : "2147483648";
    std::vector<std::string> values(std::begin(hostile), std::end(hostile));
    values.push_back(beyond);
    for (const std::string& v : values) {
      for (const nlohmann::json* base : {&kept, &numbers_only}) {
        SCOPED_TRACE(std::string(keys[k]) + " = " + v + (base == &kept ? " with books" : " alone"));
        nlohmann::json j = *base;
        j[keys[k]] = 0;
        // The value goes in as written, so the parser meets the texts of the numbers themselves.
        std::string text = j.dump();
        const std::string slot = std::string("\"") + keys[k] + "\":0";
        ASSERT_NE(text.find(slot), std::string::npos);
        text.replace(text.find(slot), slot.size(), std::string("\"") + keys[k] + "\":" + v);
        { std::ofstream(file) << text; }
        const std::string message = refusal(options(file));
        EXPECT_NE(message.find(std::string(keys[k]) + " must be a whole number from 1 to " + tops[k]),
                  std::string::npos)
            << message;
        EXPECT_EQ(fgtest::slurp(file), text);
      }
    }
  }
}

TEST(SimKeptState, NumbersAtTheEdgesOfTheirRangeAreTaken) {
  fgtest::TempDir dir;
  const std::string file = (dir.path() / "numbering.json").string();
  { fgsim::SimFront first(options(file)); }
  nlohmann::json j = nlohmann::json::parse(fgtest::slurp(file));
  // The largest OrderSysID, a TradeID below the books' (3000802 is the world's last trade) and a
  // sequence near the top of the wire's field.
  j["OrderSysID"] = 100000000000L;
  j["TradeID"] = 1;
  j["SequenceNo"] = 2147483600;
  { std::ofstream(file) << j.dump(); }
  {
    fgsim::SimFront front(options(file));
    EXPECT_EQ(front.inject_fill(fill("rb2705", '0', '0', 1, 0.0)), "100000000000");
    const fgsim::SimWorld w = front.world();
    EXPECT_EQ(std::string(ctp_text(w.trades.back().TradeID)), "3000803");
    EXPECT_EQ(w.orders.back().SequenceNo, 2147483600);
    EXPECT_EQ(w.trades.back().SequenceNo, 2147483601);
  }
  // The smallest ids and the largest sequence.
  j["OrderSysID"] = 1;
  j["SequenceNo"] = 2147483647;
  { std::ofstream(file) << j.dump(); }
  EXPECT_EQ(refusal(options(file)), "built");
}

// ------------------------------------------------------------------ the day settled

TEST(SimKeptState, ALaterDayCarriesTheLotsAtTheLastPricesOfTheDayOnFile) {
  fgtest::TempDir dir;
  const std::string file = (dir.path() / "numbering.json").string();
  double balance = 0;
  // Beside the world's resting sc2703 day order, a good-till-cancelled one rests: buy 1 rb2705
  // at 3200, holding 3200 * 10 * 0.09 = 2880 of margin and 3200 * 10 * 0.0001 = 3.2 of fee.
  fgsim::SimWorld world = fgsim::load_world_file(kWorld);
  CThostFtdcOrderField gtc = world.orders.back();
  ASSERT_EQ(std::string(ctp_text(gtc.OrderSysID)), "2000007");
  ctp_set_text(gtc.OrderSysID, "2000008");
  ctp_set_text(gtc.OrderRef, "8");
  ctp_set_text(gtc.InstrumentID, "rb2705");
  ctp_set_text(gtc.ExchangeInstID, "rb2705");
  ctp_set_text(gtc.ExchangeID, "SHFE");
  gtc.LimitPrice = 3200;
  gtc.TimeCondition = THOST_FTDC_TC_GTC;
  gtc.SequenceNo = gtc.BrokerOrderSeq = 8;
  world.orders.push_back(gtc);
  {
    // The shipped world's day, 20261214; rb2705 last trades at 3320, the others stay where
    // they began (their pre-settlement prices: m2705 2950, m2709 3050).
    fgsim::SimFront day(world, options(file));
    CThostFtdcDepthMarketDataField d = day.quote("rb2705");
    d.LastPrice = 3320;
    day.push_depth(d);
    balance = day.account().Balance;
  }
  fgsim::SimFront next(world, options(file, "20261215"));
  const CThostFtdcTradingAccountField a = next.account();
  // The settled balance is the day's last one; the new day's market begins at the settlement
  // prices, so nothing floats yet.
  EXPECT_NEAR(a.PreBalance, balance, 1e-6);
  EXPECT_NEAR(a.Balance, balance, 1e-6);
  EXPECT_EQ(a.PositionProfit, 0.0);
  EXPECT_EQ(a.CloseProfit, 0.0);
  EXPECT_EQ(a.Commission, 0.0);
  EXPECT_EQ(a.CashIn, 0.0);
  // The sc2703 day order has expired; the good-till-cancelled one still holds its money.
  EXPECT_DOUBLE_EQ(a.FrozenMargin, 2880.0);
  EXPECT_DOUBLE_EQ(a.FrozenCommission, 3.2);
  EXPECT_NEAR(a.Available, a.Balance - a.CurrMargin - 2880.0 - 3.2, 1e-6);
  EXPECT_EQ(next.quote("rb2705").PreSettlementPrice, 3320.0);
  const fgsim::SimWorld w = next.world();
  std::vector<std::string> statuses;
  for (const auto& o : w.orders) {
    const std::string id(ctp_text(o.OrderSysID));
    if (id == "2000007" || id == "2000008") statuses.push_back(id + " " + o.OrderStatus);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"2000007 5", "2000008 3"}));
  std::vector<std::string> rb;
  for (const auto& d : w.details) {
    EXPECT_GT(d.Volume, 0) << ctp_text(d.TradeID);  // the au2706 lot closed on the day has gone
    if (std::string(ctp_text(d.InstrumentID)) == "rb2705")
      rb.push_back(std::string(ctp_text(d.TradeID)) + " " + std::to_string(d.Volume) + " " +
                   std::to_string(d.LastSettlementPrice) + " " + std::to_string(d.Margin));
  }
  // 3 earlier lots and 2 of the day, each carried at 3320: 3320 * 10 * lots * 0.09.
  EXPECT_EQ(rb, (std::vector<std::string>{"3000101 3 3320.000000 8964.000000", "3000201 2 3320.000000 5976.000000"}));
  // The combination's margin: the larger of its legs' at 2950 and 3050, 3050 * 10 * 2 * 0.09.
  for (const auto& c : w.combine_details)
    if (c.LegID == 0) EXPECT_DOUBLE_EQ(c.Margin, 5490.0);
}

// ------------------------------------------------------------------ where and how it is written

TEST(SimKeptState, ALinkIsWrittenThroughToItsTargetAndStaysALink) {
  fgtest::TempDir dir;
  std::filesystem::create_directory(dir.path() / "kept");
  const std::string target = (dir.path() / "kept" / "numbering.json").string();
  const std::string link = (dir.path() / "numbering.json").string();
  // A relative link whose target does not exist yet: the first start writes the target.
  std::filesystem::create_symlink("kept/numbering.json", link);
  {
    fgsim::SimFront front(options(link));
    ASSERT_FALSE(front.inject_fill(fill("rb2705", '0', '0', 2, 0.0)).empty());
    // The lock is the target's: a front on the target itself is refused as well.
    EXPECT_EQ(refusal(options(target)), "the numbering file " + target + " is in use by another front (it holds " +
                                            target + ".lock)");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), std::filesystem::path("kept/numbering.json"));
  const nlohmann::json kept = nlohmann::json::parse(fgtest::slurp(target));
  EXPECT_EQ(kept.at("trades").back().at("InstrumentID"), "rb2705");
  EXPECT_EQ(kept.at("trades").back().at("Volume"), 2);
  // Read back through the link: the fill is in the books.
  fgsim::SimFront again(options(link));
  EXPECT_EQ(again.world().trades.size(), kept.at("trades").size());
  // Nothing but the link is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "numbering.json"}));
}

// The file is written aside under a name anyone can work out (the file's, ".tmp" and the pid). A
// symbolic link planted there, in a folder another user can write to, is never followed: nothing
// is written into its target, and the file (or the target of the file's own link) becomes the
// front's books, not a link to the planted target.
TEST(SimKeptState, ALinkPlantedAtTheTemporaryNameIsNeverFollowed) {
  struct Case {
    const char* name;
    bool through_link;  // the numbering file is itself a link (written through to its target)
  };
  for (const Case& c : {Case{"plain file", false}, Case{"file behind a link", true}}) {
    SCOPED_TRACE(c.name);
    fgtest::TempDir dir;
    const std::filesystem::path victim = dir.path() / "victim.txt";
    std::ofstream(victim) << "not the front's\n";
    std::filesystem::create_directory(dir.path() / "kept");
    const std::filesystem::path target = dir.path() / "kept" / "numbering.json";
    const std::string file = c.through_link ? (dir.path() / "numbering.json").string() : target.string();
    if (c.through_link) std::filesystem::create_symlink("kept/numbering.json", file);
    // Planted beside the file that is written: the target, when the numbering file is a link.
    const std::filesystem::path planted = target.string() + ".tmp" + std::to_string(::getpid());
    std::filesystem::create_symlink(victim, planted);
    {
      fgsim::SimFront front(options(file));
      ASSERT_FALSE(front.inject_fill(fill("rb2705", '0', '0', 3, 0.0)).empty());
    }
    EXPECT_EQ(fgtest::slurp(victim.string()), "not the front's\n");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(std::filesystem::is_symlink(file), c.through_link);
    const nlohmann::json kept = nlohmann::json::parse(fgtest::slurp(target.string()));
    EXPECT_EQ(kept.at("trades").back().at("InstrumentID"), "rb2705");
    EXPECT_EQ(kept.at("trades").back().at("Volume"), 3);
    // The planted link is gone with the write; nothing else is left beside the file.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
  }
}

// A path holding a NUL would reach the system calls cut there: the world read from the file before
// it, the lock made at the numbering file's cut name. Both are refused before anything is read
// or made.
TEST(SimKeptState, APathHoldingANulIsRefusedBeforeAnythingIsMade) {
  fgtest::TempDir dir;
  const std::string numbering = (dir.path() / "numbering.json").string();
  fgsim::SimFrontOptions kept = options(numbering + std::string(1, '\0') + ".tail");
  fgsim::SimFrontOptions world = options(numbering);
  world.data_file = std::string(kWorld) + std::string(1, '\0') + ".tail";
  EXPECT_EQ(refusal(kept), "numbering_file may not hold a NUL character (it names a file)");
  EXPECT_EQ(refusal(world), "data_file may not hold a NUL character (it names a file)");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SimKeptState, AWriteThatFailsIsSaidOnceForEachKindOfFailure) {
  fgtest::TempDir dir;
  const std::filesystem::path folder = dir.path() / "kept";
  std::filesystem::create_directory(folder);
  const std::string file = (folder / "numbering.json").string();
  fgsim::SimFront front(options(file));
  // The folder vanishes: three writes, one line.
  std::filesystem::remove_all(folder);
  testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) ASSERT_FALSE(front.inject_fill(fill("rb2705", '0', '0', 1, 0.0)).empty());
  // It comes back with a folder where the file was: two writes, one line of this other kind.
  std::filesystem::create_directories(std::filesystem::path(file));
  for (int k = 0; k < 2; ++k) ASSERT_FALSE(front.inject_fill(fill("rb2705", '0', '0', 1, 0.0)).empty());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "futgate-simfront: cannot keep the numbering and books in " + file +
                " (create: No such file or directory); later failures of this kind are not repeated\n"
                "futgate-simfront: cannot keep the numbering and books in " + file +
                " (rename: Is a directory); later failures of this kind are not repeated\n");
  // Once the way is clear the next write keeps every fill, and says nothing.
  std::filesystem::remove(std::filesystem::path(file));
  testing::internal::CaptureStderr();
  ASSERT_FALSE(front.inject_fill(fill("rb2705", '0', '0', 1, 0.0)).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const nlohmann::json kept = nlohmann::json::parse(fgtest::slurp(file));
  EXPECT_EQ(kept.at("trades").size(), front.world().trades.size());
}

}  // namespace
