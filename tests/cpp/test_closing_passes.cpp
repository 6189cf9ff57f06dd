// The close of a fill, pass by pass and whole: pass A on the first-open count or the volume,
// pass B on single lots, pass C over combination rows, pass D releasing the other leg, the
// dispatch by exchange and kind of close, the skip rules and the all-or-nothing write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "trader/trades/closing_passes.hpp"
#include "trade_books_fixture.hpp"

using namespace fgtest;
namespace tr = fg::trades;

namespace {

const char* kComb = "SP m2405&m2409";

// The context of one fill over fixture books, and a run over them.
struct Close {
  Record trade, order;
  tr::CloseContext ctx;
  tr::CloseRun run;
  Close(TradeBooks& b, const Fill& f, double multiple, const char* order_id = "rb2405")
      : trade(f.record()),
        order(rec({{"InstrumentID", Value(order_id)}})),
        ctx{trade, order, multiple, kToday, "SHFE_  1_  77"},
        run(b.details, b.combos, b.instruments, ctx) {}
};

// Rates that count their callers: long rates 0.1 by money and 0.08 by the exchange, short ones
// 0.2 and 0.15, nothing by volume.
struct Rates {
  std::vector<std::string> asked;
  tr::MarginRateFn fn() {
    return [this](const std::string& id) {
      asked.push_back(id);
      return rec({{"LongMarginRatioByMoney", Value(0.1)}, {"ShortMarginRatioByMoney", Value(0.2)},
                  {"LongMarginRatioByVolume", Value(0)}, {"ShortMarginRatioByVolume", Value(0)},
                  {"LongMarginRatio", Value(0.08)}, {"ShortMarginRatio", Value(0.15)}});
    };
  }
};

List list_of(std::initializer_list<Record> records) {
  List l;
  for (const Record& r : records) l.push_back(Value(r));
  return l;
}

}  // namespace

// ------------------------------------------------------------------ pass A

TEST(ClosingPasses, PassAOnShfeScalesFromTheCopyAndBooksTheRealisedProfit) {
  const struct {
    const char* date;
    const char* dir;
    double by_date, by_trade;
  } cases[] = {
      {kYesterday, "0", 100.0, 200.0},    // by date against the last settlement 105
      {kToday, "0", 200.0, 200.0},        // opened today: both against the open price
      {kYesterday, "1", -100.0, -200.0},  // a short lot: the differences reversed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.dir);
    TradeBooks b;
    b.add(Instrument{});
    Lot old{.date = c.date, .dir = c.dir, .trade_id = "1", .volume = 3, .open = 100, .last_settle = 105,
            .margin = 900, .exch = 600, .ppbd = 30, .ppbt = 60, .cpbd = 1.0, .cpbt = 2.0};
    Lot young{.date = kToday, .dir = c.dir, .trade_id = "2", .volume = 4, .margin = 1200};
    const std::string k = b.add(old), ky = b.add(young);
    Close cl(b, Fill{.exchange = "SHFE", .offset = "5", .volume = 2, .price = 110.0}, 10);
    EXPECT_EQ(tr::pass_a(cl.run, list_of({old.record(), young.record()}), "Volume", 2), 0);
    cl.run.commit();
    EXPECT_TRUE(same(b.lot(k, "Volume"), Value(1)));
    EXPECT_TRUE(same(b.lot(k, "Margin"), Value(300.0)));
    EXPECT_TRUE(same(b.lot(k, "ExchMargin"), Value(200.0)));
    EXPECT_TRUE(same(b.lot(k, "PositionProfitByDate"), Value(10.0)));
    EXPECT_TRUE(same(b.lot(k, "PositionProfitByTrade"), Value(20.0)));
    EXPECT_TRUE(same(b.lot(k, "CloseProfitByDate"), Value(1.0 + c.by_date)));
    EXPECT_TRUE(same(b.lot(k, "CloseProfitByTrade"), Value(2.0 + c.by_trade)));
    EXPECT_EQ(b.lot(ky), young.record());  // the counter ran out on the older lot
  }
}

TEST(ClosingPasses, PassAEdges) {
  // The fill equals the oldest lot: it ends at integer 0 with 0.0 figures, stays, and the walk stops.
  {
    TradeBooks b;
    b.add(Instrument{});
    Lot a{.trade_id = "1", .volume = 2, .margin = 10, .exch = 8, .ppbd = 4, .ppbt = 6};
    Lot n{.trade_id = "2", .volume = 2};
    const std::string k = b.add(a), kn = b.add(n);
    Close cl(b, Fill{.volume = 2}, 10);
    EXPECT_EQ(tr::pass_a(cl.run, list_of({a.record(), n.record()}), "Volume", 2), 0);
    cl.run.commit();
    for (const auto& [f, v] : std::vector<std::pair<const char*, Value>>{
             {"Volume", Value(0)}, {"Margin", Value(0.0)}, {"ExchMargin", Value(0.0)},
             {"PositionProfitByDate", Value(0.0)}, {"PositionProfitByTrade", Value(0.0)}})
      EXPECT_TRUE(same(b.lot(k, f), v)) << f;
    EXPECT_EQ(b.lot(kn), n.record());
  }
  // More than every lot holds: all end at 0 and the surplus stays in the counter. A lot whose
  // count is 0 (Volume 0, first-open count left, on SHFE) is passed over untouched.
  {
    TradeBooks b;
    b.add(Instrument{});
    Lot a{.trade_id = "1", .volume = 1}, z{.trade_id = "2", .volume = 0, .first = 3}, c{.trade_id = "3", .volume = 2};
    const std::string ka = b.add(a), kz = b.add(z), kc = b.add(c);
    Close cl(b, Fill{.volume = 5}, 10);
    EXPECT_EQ(tr::pass_a(cl.run, list_of({a.record(), z.record(), c.record()}), "Volume", 5), 2);
    cl.run.commit();
    EXPECT_TRUE(same(b.lot(ka, "Volume"), Value(0)));
    EXPECT_TRUE(same(b.lot(kc, "Volume"), Value(0)));
    EXPECT_EQ(b.lot(kz), z.record());
  }
  // An option's lot: count and margins change, no profit field. A direction neither long nor
  // short: its position profits are scaled, no realised profit is booked.
  {
    TradeBooks b;
    b.add(Instrument{.id = "rb2405C3500", .options_type = Value(1)});
    b.add(Instrument{});
    Lot opt{.id = "rb2405C3500", .volume = 2, .margin = 10, .ppbd = 4, .ppbt = 6, .cpbd = 1};
    Lot odd{.dir = "9", .volume = 2, .ppbd = 4, .ppbt = 6, .cpbd = 1};
    const std::string ko = b.add(opt), kd = b.add(odd);
    Close cl(b, Fill{.volume = 1, .price = 200.0}, 10);
    tr::pass_a(cl.run, list_of({opt.record()}), "Volume", 1);
    tr::pass_a(cl.run, list_of({odd.record()}), "Volume", 1);
    cl.run.commit();
    EXPECT_TRUE(same(b.lot(ko, "Volume"), Value(1)));
    EXPECT_TRUE(same(b.lot(ko, "Margin"), Value(5.0)));
    EXPECT_TRUE(same(b.lot(ko, "PositionProfitByDate"), Value(4.0)));
    EXPECT_TRUE(same(b.lot(ko, "CloseProfitByDate"), Value(1.0)));
    EXPECT_TRUE(same(b.lot(kd, "PositionProfitByDate"), Value(2.0)));
    EXPECT_TRUE(same(b.lot(kd, "CloseProfitByDate"), Value(1.0)));
  }
  // DCE: the first-open count falls and the profits follow its share; Volume and margins wait
  // for pass B.
  {
    TradeBooks b;
    b.add(Instrument{.exchange = "DCE"});
    Lot a{.volume = 4, .first = 2, .margin = 10, .exch = 8, .ppbd = 4, .ppbt = 6};
    const std::string k = b.add(a);
    Close cl(b, Fill{.exchange = "DCE", .volume = 1, .price = 105.0}, 10);
    EXPECT_EQ(tr::pass_a(cl.run, list_of({a.record()}), "TimeFirstVolume", 1), 0);
    cl.run.commit();
    EXPECT_TRUE(same(b.lot(k, "TimeFirstVolume"), Value(1)));
    EXPECT_TRUE(same(b.lot(k, "Volume"), Value(4)));
    EXPECT_TRUE(same(b.lot(k, "Margin"), Value(10.0)));
    EXPECT_TRUE(same(b.lot(k, "PositionProfitByDate"), Value(2.0)));
    EXPECT_TRUE(same(b.lot(k, "CloseProfitByDate"), Value(50.0)));
  }
}

// ------------------------------------------------------------------ pass B

TEST(ClosingPasses, PassBOnDcePlacesVolumeAndMarginOnly) {
  TradeBooks b;
  b.add(Instrument{.id = "m2405", .exchange = "DCE"});
  Lot older{.id = "m2405", .trade_id = "1", .volume = 2, .margin = 400, .exch = 300, .ppbd = 7, .ppbt = 9};
  Lot newer{.id = "m2405", .trade_id = "2", .volume = 5, .margin = 100, .exch = 80, .ppbd = 7, .ppbt = 9};
  const std::string ko = b.add(older), kn = b.add(newer);
  Close cl(b, Fill{.exchange = "DCE", .id = "m2405", .volume = 3, .price = 120.0}, 10);
  EXPECT_EQ(tr::pass_b(cl.run, list_of({older.record(), newer.record()}), 3), 0);
  cl.run.commit();
  const struct {
    std::string key;
    Value volume, margin, exch;
  } want[] = {{ko, Value(0), Value(0.0), Value(0.0)}, {kn, Value(4), Value(80.0), Value(64.0)}};
  for (const auto& w : want) {
    EXPECT_TRUE(same(b.lot(w.key, "Volume"), w.volume));
    EXPECT_TRUE(same(b.lot(w.key, "Margin"), w.margin));
    EXPECT_TRUE(same(b.lot(w.key, "ExchMargin"), w.exch));
    for (const char* f : {"PositionProfitByDate", "PositionProfitByTrade", "CloseProfitByDate", "CloseProfitByTrade",
                          "TimeFirstVolume"})
      EXPECT_EQ(b.lot(w.key, f), (w.key == ko ? older : newer).record().at(Value(f))) << f;
  }
}

TEST(ClosingPasses, PassBOnCzceBooksTheProfitsItself) {
  const struct {
    const char* date;
    const char* dir;
    Value options_type;
    double ppbd, by_date, by_trade;
  } cases[] = {
      {kYesterday, "0", Value("0"), 30.0, 100.0, 150.0},
      {kToday, "0", Value("0"), 30.0, 150.0, 150.0},
      {kYesterday, "1", Value("0"), 30.0, -100.0, -150.0},
      {kYesterday, "0", Value("2"), 40.0, 0.0, 0.0},  // an option: margins only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.dir + " " + fg::repr(c.options_type));
    TradeBooks b;
    b.add(Instrument{.id = "SR405", .exchange = "CZCE", .multiple = 5, .options_type = c.options_type});
    Lot lot{.id = "SR405", .date = c.date, .dir = c.dir, .volume = 4, .open = 200, .last_settle = 210,
            .margin = 800, .exch = 600, .ppbd = 40, .ppbt = 80};
    const std::string k = b.add(lot);
    Close cl(b, Fill{.exchange = "CZCE", .id = "SR405", .volume = 1, .price = 230.0}, 5);
    tr::pass_b(cl.run, list_of({lot.record()}), 1);
    cl.run.commit();
    EXPECT_TRUE(same(b.lot(k, "Volume"), Value(3)));
    EXPECT_TRUE(same(b.lot(k, "Margin"), Value(600.0)));
    EXPECT_TRUE(same(b.lot(k, "ExchMargin"), Value(450.0)));
    EXPECT_EQ(b.lot(k, "PositionProfitByDate"), Value(c.ppbd));
    EXPECT_EQ(b.lot(k, "CloseProfitByDate"), Value(c.by_date));
    EXPECT_EQ(b.lot(k, "CloseProfitByTrade"), Value(c.by_trade));
  }
}

// ------------------------------------------------------------------ pass C

namespace {

// A combination of m2405 (leg 0) and m2409 (leg 1) under ComTradeID "900", with the leg lots.
struct ComboBook {
  TradeBooks b;
  ComboBook(const char* exchange = "DCE") {
    b.add(Instrument{.id = "m2405", .exchange = exchange});
    b.add(Instrument{.id = "m2409", .exchange = exchange});
  }
  // A row and its leg lot ("4") holding `lot_volume`.
  std::string add(const Row& r, int lot_volume, double ppbd = 0.0, double open = 100.0) {
    b.add(Lot{.id = r.id, .date = r.date, .dir = r.dir, .trade_id = r.trade_id, .type = "4", .volume = lot_volume,
              .open = open, .last_settle = 105, .margin = 33, .exch = 22, .ppbd = ppbd, .ppbt = ppbd});
    return b.add(r);
  }
  std::string leg_lot(const Row& r, const char* type = "4") const {
    return Lot{.id = r.id, .date = r.date, .dir = r.dir, .trade_id = r.trade_id, .type = type}.key();
  }
};

// The emptied rows of today's spread 11 (m2405 long lot "11", m2409 short lot "12"), as an
// answer the front made once the spread was closed brings them.
void add_emptied_rows(ComboBook& cb) {
  cb.b.add(Row{.com_trade_id = "11", .date = kToday, .leg = 0, .trade_id = "11", .id = "m2405", .dir = "0", .total = 0});
  cb.b.add(Row{.com_trade_id = "11", .date = kToday, .leg = 1, .trade_id = "12", .id = "m2409", .dir = "1", .total = 0});
}

}  // namespace

TEST(ClosingPasses, PassCShrinksTheRowAndItsLegLot) {
  ComboBook cb;
  Row row{.trade_id = "1", .total = 5, .margin = 500, .exch = 400};
  Row other_full{.leg = 1, .trade_id = "1", .id = "m2409", .total = 5};
  Row other_empty{.leg = 1, .trade_id = "2", .id = "m2409", .total = 0};
  const std::string kr = cb.add(row, 5, 50.0);
  const std::string ko = cb.add(other_full, 5);
  cb.add(other_empty, 0);
  Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405", .volume = 3, .price = 110.0}, 10);
  EXPECT_EQ(tr::pass_c(cl.run, list_of({row.record()}), 3, false), 0);
  ASSERT_EQ(cl.run.consumed_rows().size(), 1u);
  const tr::ConsumedRow& e = cl.run.consumed_rows()[0];
  EXPECT_EQ(e.row_key, kr);
  EXPECT_EQ(e.amount_left, 2);
  EXPECT_EQ(e.amount_closed, 3);
  // LegID 0: the other leg's prefix ends in "1"; its empty row is not listed.
  EXPECT_EQ(e.other_leg_rows, std::vector<std::string>{ko});
  cl.run.commit();
  EXPECT_TRUE(same(cb.b.row(kr, "TotalAmt"), Value(2)));
  EXPECT_TRUE(same(cb.b.row(kr, "Margin"), Value(200.0)));
  EXPECT_TRUE(same(cb.b.row(kr, "ExchMargin"), Value(160.0)));
  const std::string leg = cb.leg_lot(row);
  EXPECT_TRUE(same(cb.b.lot(leg, "Volume"), Value(2)));
  EXPECT_TRUE(same(cb.b.lot(leg, "Margin"), Value(0.0)));
  EXPECT_TRUE(same(cb.b.lot(leg, "ExchMargin"), Value(0.0)));
  EXPECT_TRUE(same(cb.b.lot(leg, "PositionProfitByDate"), Value(20.0)));
  EXPECT_TRUE(same(cb.b.lot(leg, "CloseProfitByDate"), Value(150.0)));   // 3 x (110 - 105) x 10
  EXPECT_TRUE(same(cb.b.lot(leg, "CloseProfitByTrade"), Value(300.0)));  // 3 x (110 - 100) x 10
}

TEST(ClosingPasses, PassCCountersAcrossRows) {
  const struct {
    int first, second, counter;
    int left_counter, first_left, second_left;
    size_t entries;
  } cases[] = {
      {3, 4, 3, 0, 0, 4, 1},  // the row is emptied and the run ends
      {2, 4, 5, 0, 0, 1, 2},  // emptied, counter 3 goes on to the next row
      {1, 1, 4, 2, 0, 0, 2},  // the list runs out with 2 left
      {1, 1, 0, 0, 1, 1, 0},  // nothing to place: no row touched
  };
  for (const auto& c : cases) {
    ComboBook cb;
    Row r1{.trade_id = "1", .total = c.first}, r2{.trade_id = "2", .total = c.second};
    const std::string k1 = cb.add(r1, c.first), k2 = cb.add(r2, c.second);
    Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405", .volume = c.counter}, 10);
    EXPECT_EQ(tr::pass_c(cl.run, list_of({r1.record(), r2.record()}), c.counter, false), c.left_counter);
    EXPECT_EQ(cl.run.consumed_rows().size(), c.entries);
    cl.run.commit();
    EXPECT_TRUE(same(cb.b.row(k1, "TotalAmt"), Value(c.first_left)));
    EXPECT_TRUE(same(cb.b.row(k2, "TotalAmt"), Value(c.second_left)));
  }
}

TEST(ClosingPasses, PassCLegLotsReadLiveAndOptionsKeepTheirProfits) {
  // Two rows of one leg lot: the second row's share comes from what the first one left.
  {
    ComboBook cb;
    Row r1{.com_trade_id = "900", .trade_id = "1", .total = 2}, r2{.com_trade_id = "901", .trade_id = "1", .total = 2};
    cb.add(r1, 4, 40.0);
    cb.b.add(r2);
    Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405", .volume = 3}, 10);
    tr::pass_c(cl.run, list_of({r1.record(), r2.record()}), 3, false);
    cl.run.commit();
    const std::string leg = cb.leg_lot(r1);
    EXPECT_TRUE(same(cb.b.lot(leg, "Volume"), Value(1)));
    // 40 - 40/4*2 = 20, then 20 - 20/2*1 = 10.
    EXPECT_TRUE(same(cb.b.lot(leg, "PositionProfitByDate"), Value(10.0)));
  }
  {
    ComboBook cb;
    cb.b.add(Instrument{.id = "m2405", .exchange = "DCE", .options_type = Value("1")});
    Row r{.total = 2};
    cb.add(r, 2, 40.0);
    Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405", .volume = 1, .price = 200.0}, 10);
    tr::pass_c(cl.run, list_of({r.record()}), 1, false);
    cl.run.commit();
    const std::string leg = cb.leg_lot(r);
    EXPECT_TRUE(same(cb.b.lot(leg, "Volume"), Value(1)));
    EXPECT_TRUE(same(cb.b.lot(leg, "Margin"), Value(0.0)));
    EXPECT_TRUE(same(cb.b.lot(leg, "PositionProfitByDate"), Value(40.0)));
    EXPECT_TRUE(same(cb.b.lot(leg, "CloseProfitByDate"), Value(0.0)));
  }
}

// ------------------------------------------------------------------ pass D

TEST(ClosingPasses, PassDReleasesTheOtherLegRowByRow) {
  ComboBook cb;
  Row r1{.leg = 1, .trade_id = "1", .id = "m2409", .total = 2, .margin = 400, .exch = 300};
  Row r2{.leg = 1, .trade_id = "2", .id = "m2409", .total = 5, .margin = 900, .exch = 700};
  Row r3{.leg = 1, .trade_id = "3", .id = "m2409", .total = 3, .margin = 90};
  const std::string k1 = cb.add(r1, 2, 0.0, 4000.0), k2 = cb.add(r2, 5, 0.0, 4000.0), k3 = cb.add(r3, 3);
  Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405", .volume = 1}, 10);
  // 2 + 5 + 3 still combined against 7 kept by the consumed row: 3 to release.
  cl.run.consumed_rows().push_back({"gone", 7, 1, {k1, k2, k3}});
  Rates rates;
  tr::pass_d(cl.run, rates.fn());
  cl.run.commit();
  EXPECT_EQ(rates.asked, (std::vector<std::string>{"m2409", "m2409"}));  // the third row is not visited
  EXPECT_TRUE(same(cb.b.row(k1, "TotalAmt"), Value(0)));
  EXPECT_TRUE(same(cb.b.row(k1, "Margin"), Value(0.0)));
  EXPECT_TRUE(same(cb.b.row(k1, "ExchMargin"), Value(0.0)));
  EXPECT_TRUE(same(cb.b.row(k2, "TotalAmt"), Value(4)));
  EXPECT_TRUE(same(cb.b.row(k2, "Margin"), Value(720.0)));
  EXPECT_EQ(cb.b.row(k3), r3.record());
  // The released lot of row 1: the leg lot's copy with 2 released, priced at the long rates; on
  // DCE its first-open count is the 2 lots it holds.
  const Record& released = cb.b.lot(cb.leg_lot(r1, "0"));
  Record want = cb.b.lot(cb.leg_lot(r1));
  EXPECT_TRUE(same(released.at(Value("Volume")), Value(2)));
  EXPECT_TRUE(same(released.at(Value("TimeFirstVolume")), Value(2)));
  EXPECT_TRUE(same(released.at(Value("TradeType")), Value("0")));
  EXPECT_TRUE(same(released.at(Value("Margin")), Value(8000.0)));
  EXPECT_TRUE(same(released.at(Value("ExchMargin")), Value(6400.0)));
  for (const char* f : {"OpenPrice", "OpenDate", "TradeID", "Direction", "InstrumentID", "LastSettlementPrice"})
    EXPECT_EQ(released.at(Value(f)), want.at(Value(f))) << f;
  EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(r1), "Volume"), Value(0)));
  EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(r1), "Margin"), Value(0.0)));
  EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(r2), "Volume"), Value(4)));
  EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(r2, "0"), "Volume"), Value(1)));
  EXPECT_EQ(cl.run.outcome().symbols, (std::vector<std::string>{kComb, "m2409"}));
}

TEST(ClosingPasses, PassDProfitShareByExchange) {
  const struct {
    const char* exchange;
    bool released_before;
    Value volume, first, margin, ppbd;
    double leg_cpbd, released_cpbd;  // the leg lot's realised 60.0 afterwards, in the two lots
  } cases[] = {
      // CZCE moves the share, DCE drops it; an existing released lot grows and keeps its type;
      // on DCE and GFEX its first-open count grows with its Volume (CZCE keeps the count it
      // had), and its profits become 0.0 whatever they were. The close profit realised by lots
      // the leg lot closed before is never lost: CZCE moves a third of it, DCE and GFEX keep it
      // whole in the leg lot.
      {"CZCE", false, Value(1), Value(0), Value(4000.0), Value(10.0), 40.0, 20.0},
      {"DCE", false, Value(1), Value(1), Value(4000.0), Value(0.0), 60.0, 0.0},
      {"CZCE", true, Value(2), Value(1), Value(4100.0), Value(15.0), 40.0, 20.0},
      {"DCE", true, Value(2), Value(2), Value(4100.0), Value(0.0), 60.0, 0.0},
      {"GFEX", true, Value(2), Value(2), Value(4100.0), Value(0.0), 60.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + (c.released_before ? " present" : " absent"));
    ComboBook cb(c.exchange);
    Row r{.leg = 1, .id = "m2409", .total = 3, .margin = 30};
    const std::string k = cb.add(r, 3, 30.0, 4000.0);
    cb.b.details.find(Value(cb.leg_lot(r)))->as_map().set(Value("CloseProfitByDate"), Value(60.0));
    if (c.released_before)
      cb.b.add(Lot{.id = "m2409", .type = "0", .volume = 1, .first = 1, .margin = 100, .ppbd = 5, .ppbt = 5});
    Close cl(cb.b, Fill{.exchange = c.exchange, .id = "m2405", .volume = 1}, 10);
    cl.run.consumed_rows().push_back({"gone", 2, 1, {k}});
    Rates rates;
    tr::pass_d(cl.run, rates.fn());
    cl.run.commit();
    const std::string rk = cb.leg_lot(r, "0");
    EXPECT_TRUE(same(cb.b.lot(rk, "Volume"), c.volume));
    EXPECT_TRUE(same(cb.b.lot(rk, "TimeFirstVolume"), c.first));
    EXPECT_TRUE(same(cb.b.lot(rk, "TradeType"), Value("0")));
    EXPECT_TRUE(same(cb.b.lot(rk, "Margin"), c.margin));
    EXPECT_TRUE(same(cb.b.lot(rk, "PositionProfitByDate"), c.ppbd));
    // The leg lot keeps two thirds of its profit either way.
    EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(r), "PositionProfitByDate"), Value(20.0)));
    EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(r), "Volume"), Value(2)));
    EXPECT_DOUBLE_EQ(cb.b.lot(cb.leg_lot(r), "CloseProfitByDate").as_float(), c.leg_cpbd);
    EXPECT_DOUBLE_EQ(cb.b.lot(rk, "CloseProfitByDate").as_float(), c.released_cpbd);
  }
}

TEST(ClosingPasses, PassDRatesFollowTheRowDirection) {
  ComboBook cb;
  Row r{.leg = 1, .id = "m2409", .dir = "1", .total = 1};
  const std::string k = cb.add(r, 1, 0.0, 4000.0);
  Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405", .dir = "0", .volume = 1}, 10);
  cl.run.consumed_rows().push_back({"gone", 0, 1, {k}});
  Rates rates;
  tr::pass_d(cl.run, rates.fn());
  cl.run.commit();
  EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(r, "0"), "Margin"), Value(4000.0 * 10 * 0.2 * 1)));
  EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(r, "0"), "ExchMargin"), Value(4000.0 * 10 * 0.15 * 1)));
}

TEST(ClosingPasses, PassDWithNothingInExcessChangesNothing) {
  ComboBook cb;
  Row r{.leg = 1, .id = "m2409", .total = 2};
  const std::string k = cb.add(r, 2);
  const TradeBooks before = cb.b;
  Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405"}, 10);
  cl.run.consumed_rows().push_back({"a", 0, 1, {}});   // the other leg is gone
  cl.run.consumed_rows().push_back({"b", 2, 1, {k}});  // it holds no more than the row keeps
  Rates rates;
  tr::pass_d(cl.run, rates.fn());
  cl.run.commit();
  EXPECT_TRUE(rates.asked.empty());
  EXPECT_TRUE(cl.run.outcome().symbols.empty());
  EXPECT_EQ(cb.b.details, before.details);
  EXPECT_EQ(cb.b.combos, before.combos);
}

// ------------------------------------------------------------------ skips

TEST(ClosingPasses, BrokenRecordsArePassedOverWithOneLogLine) {
  // Pass A: a lot not in the book, then a lot of an unknown instrument; the next lot takes the fill.
  {
    TradeBooks b;
    b.add(Instrument{});
    Lot ghost{.trade_id = "8", .volume = 2}, stranger{.id = "zz1", .trade_id = "9", .volume = 2}, ok{.trade_id = "1", .volume = 2};
    b.add(stranger);
    const std::string k = b.add(ok);
    Close cl(b, Fill{.volume = 1}, 10);
    EXPECT_EQ(tr::pass_a(cl.run, list_of({ghost.record(), stranger.record(), ok.record()}), "Volume", 1), 0);
    cl.run.commit();
    EXPECT_EQ(cl.run.outcome().log_lines,
              (std::vector<std::string>{" -成交处理跳过:" + ghost.key() + ",原因:持仓明细不存在,成交:SHFE_  1_  77",
                                        " -成交处理跳过:" + stranger.key() + ",原因:合约信息不存在,成交:SHFE_  1_  77"}));
    EXPECT_EQ(b.lot(stranger.key()), stranger.record());
    EXPECT_TRUE(same(b.lot(k, "Volume"), Value(1)));
  }
  // Pass C: a row whose leg lot is missing takes no volume and leaves no release entry.
  {
    ComboBook cb;
    Row lost{.trade_id = "1", .total = 2}, good{.trade_id = "2", .total = 2};
    const std::string kl = cb.b.add(lost), kg = cb.add(good, 2);
    Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405", .volume = 1}, 10);
    EXPECT_EQ(tr::pass_c(cl.run, list_of({lost.record(), good.record()}), 1, false), 0);
    EXPECT_EQ(cl.run.consumed_rows().size(), 1u);
    cl.run.commit();
    EXPECT_EQ(cl.run.outcome().log_lines,
              std::vector<std::string>{" -成交处理跳过:" + cb.leg_lot(lost) + ",原因:组合腿持仓明细不存在,成交:SHFE_  1_  77"});
    EXPECT_EQ(cb.b.row(kl), lost.record());
    EXPECT_TRUE(same(cb.b.row(kg, "TotalAmt"), Value(1)));
  }
  // Pass D: a row without its leg lot is passed over and the next row releases; a row emptied
  // after the list was taken moves nothing and says nothing.
  {
    ComboBook cb;
    Row lost{.leg = 1, .trade_id = "1", .id = "m2409", .total = 2}, emptied{.leg = 1, .trade_id = "2", .id = "m2409", .total = 0},
        good{.leg = 1, .trade_id = "3", .id = "m2409", .total = 2};
    const std::string kl = cb.b.add(lost), ke = cb.add(emptied, 0), kg = cb.add(good, 2);
    Close cl(cb.b, Fill{.exchange = "DCE", .id = "m2405", .volume = 1}, 10);
    cl.run.consumed_rows().push_back({"gone", 3, 1, {kl, ke, kg}});
    Rates rates;
    tr::pass_d(cl.run, rates.fn());
    cl.run.commit();
    EXPECT_EQ(cl.run.outcome().log_lines,
              std::vector<std::string>{" -成交处理跳过:" + cb.leg_lot(lost) + ",原因:组合腿持仓明细不存在,成交:SHFE_  1_  77"});
    EXPECT_EQ(cb.b.row(kl), lost.record());
    EXPECT_EQ(cb.b.row(ke), emptied.record());
    EXPECT_FALSE(cb.b.details.contains(Value(cb.leg_lot(emptied, "0"))));
    EXPECT_TRUE(same(cb.b.row(kg, "TotalAmt"), Value(1)));
    EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(good, "0"), "Volume"), Value(1)));
  }
}

// ------------------------------------------------------------------ the whole close

TEST(ClosingPasses, PlainCloseByExchange) {
  // An older single lot (Volume 2, first-open count 2), a combination row of 2 with its leg lot,
  // and a fill of `volume`: which pass touches what.
  const struct {
    const char* exchange;
    int volume;
    Value lot_volume, lot_first;
    int row_left;
  } cases[] = {
      {"SHFE", 1, Value(1), Value(2), 2},   // pass A on Volume only
      {"INE", 1, Value(1), Value(2), 2},
      {"CFFEX", 1, Value(1), Value(2), 2},
      {"SHFE", 3, Value(0), Value(2), 2},   // never a combination row
      {"DCE", 1, Value(1), Value(1), 2},    // A on the first-open count, B on Volume
      {"GFEX", 1, Value(1), Value(1), 2},
      {"DCE", 3, Value(0), Value(0), 1},    // B places 2, C takes the third from the row
      {"CZCE", 1, Value(1), Value(2), 2},   // no pass A
      {"CZCE", 3, Value(0), Value(2), 1},
      {"XYZ", 1, Value(2), Value(2), 2},    // an exchange outside the six: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + " " + std::to_string(c.volume));
    ComboBook cb(c.exchange);
    cb.b.add(Instrument{.id = "m2405", .exchange = c.exchange});
    Lot single{.id = "m2405", .trade_id = "1", .volume = 2, .first = 2, .margin = 20};
    const std::string ks = cb.b.add(single);
    const std::string kr = cb.add(Row{.trade_id = "2", .total = 2, .margin = 10}, 2);
    Record trade = Fill{.exchange = c.exchange, .id = "m2405", .offset = "4", .volume = c.volume}.record();
    Record order = rec({{"InstrumentID", Value("m2405")}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    tr::CloseOutcome out = tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
    EXPECT_TRUE(same(cb.b.lot(ks, "Volume"), c.lot_volume));
    EXPECT_TRUE(same(cb.b.lot(ks, "TimeFirstVolume"), c.lot_first));
    EXPECT_TRUE(same(cb.b.row(kr, "TotalAmt"), Value(c.row_left)));
    EXPECT_TRUE(out.log_lines.empty());
  }
}

TEST(ClosingPasses, ShfeAndIneCloseByOffsetAndDate) {
  // A lot opened today and an older one, each of 2; a fill of 1: which one it takes.
  const struct {
    const char* offset;
    int today_left, older_left;
  } cases[] = {{"3", 1, 2}, {"1", 2, 1}, {"4", 2, 1}, {"2", 2, 2}, {"5", 2, 1}, {"6", 2, 1}};
  for (const char* exchange : {"SHFE", "INE"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(exchange) + " " + c.offset);
      TradeBooks b;
      b.add(Instrument{.exchange = exchange});
      const std::string kt = b.add(Lot{.date = kToday, .trade_id = "1", .volume = 2});
      const std::string ko = b.add(Lot{.date = kYesterday, .trade_id = "2", .volume = 2});
      Record trade = Fill{.exchange = exchange, .offset = c.offset, .volume = 1}.record();
      Record order = rec({{"InstrumentID", Value("rb2405")}});
      tr::CloseContext ctx{trade, order, 10, kToday, "k"};
      Rates rates;
      tr::close_fill(b.details, b.combos, b.instruments, ctx, rates.fn());
      EXPECT_TRUE(same(b.lot(kt, "Volume"), Value(c.today_left)));
      EXPECT_TRUE(same(b.lot(ko, "Volume"), Value(c.older_left)));
    }
  }
  // CFFEX ignores the date: a close-today takes the older lot first.
  TradeBooks b;
  b.add(Instrument{.id = "IF2405", .exchange = "CFFEX"});
  const std::string kt = b.add(Lot{.id = "IF2405", .date = kToday, .trade_id = "1", .volume = 2});
  const std::string ko = b.add(Lot{.id = "IF2405", .date = kYesterday, .trade_id = "2", .volume = 2});
  Record trade = Fill{.exchange = "CFFEX", .id = "IF2405", .offset = "3", .volume = 1}.record();
  Record order = rec({{"InstrumentID", Value("IF2405")}});
  tr::CloseContext ctx{trade, order, 10, kToday, "k"};
  Rates rates;
  tr::close_fill(b.details, b.combos, b.instruments, ctx, rates.fn());
  EXPECT_TRUE(same(b.lot(kt, "Volume"), Value(2)));
  EXPECT_TRUE(same(b.lot(ko, "Volume"), Value(1)));
}

TEST(ClosingPasses, DceTakesBothCountsFromTheSameLots) {
  // The oldest lot is a combination's leg ("4"), still combined: a plain close takes the single
  // lot's first-open count and Volume alike and leaves the leg whole, so no lot ends with one
  // count and not the other.
  ComboBook cb;
  Lot leg{.id = "m2405", .date = "20240201", .trade_id = "1", .type = "4", .volume = 1, .first = 1};
  Lot single{.id = "m2405", .trade_id = "2", .volume = 2, .first = 2, .margin = 20};
  const std::string kl = cb.b.add(leg), ks = cb.b.add(single);
  Record trade = Fill{.exchange = "DCE", .id = "m2405", .volume = 1}.record();
  Record order = rec({{"InstrumentID", Value("m2405")}});
  tr::CloseContext ctx{trade, order, 10, kToday, "k"};
  Rates rates;
  tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
  EXPECT_TRUE(same(cb.b.lot(kl, "TimeFirstVolume"), Value(1)));
  EXPECT_TRUE(same(cb.b.lot(kl, "Volume"), Value(1)));
  EXPECT_TRUE(same(cb.b.lot(ks, "Volume"), Value(1)));
  EXPECT_TRUE(same(cb.b.lot(ks, "Margin"), Value(10.0)));
  EXPECT_TRUE(same(cb.b.lot(ks, "TimeFirstVolume"), Value(1)));
}

TEST(ClosingPasses, CombinationCloseOrderByExchange) {
  // Leg 1 holds an older row of another combination and a newer row of the order's own: DCE
  // takes its own row first, CZCE strictly the oldest.
  const struct {
    const char* exchange;
    int older_left, own_left;
  } cases[] = {{"DCE", 1, 0}, {"GFEX", 1, 0}, {"CZCE", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exchange);
    ComboBook cb(c.exchange);
    const std::string ko =
        cb.add(Row{.com_trade_id = "800", .date = "20240201", .trade_id = "1", .comb = "SPC m2405&y2405", .total = 1}, 1);
    const std::string kn = cb.add(Row{.com_trade_id = "900", .trade_id = "2", .comb = kComb, .total = 1}, 1);
    Record trade = Fill{.exchange = c.exchange, .id = "m2405", .type = "4", .volume = 1}.record();
    Record order = rec({{"InstrumentID", Value(kComb)}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    tr::CloseOutcome out = tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
    EXPECT_TRUE(same(cb.b.row(ko, "TotalAmt"), Value(c.older_left)));
    EXPECT_TRUE(same(cb.b.row(kn, "TotalAmt"), Value(c.own_left)));
    EXPECT_EQ(out.symbols, (std::vector<std::string>{kComb, "m2405", "m2409"}));
  }
}

TEST(ClosingPasses, DceDoesNotVisitTheOrdersOwnRowsTwice) {
  // The order's own row is the older one here: taken first by its own run, it must not be taken
  // again by the run over all rows, which goes on to the other combination's row instead.
  for (const char* exchange : {"DCE", "CZCE"}) {
    SCOPED_TRACE(exchange);
    ComboBook cb(exchange);
    const Row own{.com_trade_id = "900", .date = "20240201", .trade_id = "1", .comb = kComb, .total = 1};
    const std::string kown = cb.add(own, 3);  // its leg lot holds more, so a second visit would show
    const std::string kother = cb.add(Row{.com_trade_id = "800", .trade_id = "2", .comb = "SPC m2405&y2405", .total = 2}, 2);
    Record trade = Fill{.exchange = exchange, .id = "m2405", .type = "4", .volume = 2}.record();
    Record order = rec({{"InstrumentID", Value(kComb)}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
    EXPECT_TRUE(same(cb.b.row(kown, "TotalAmt"), Value(0)));
    EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(own), "Volume"), Value(2)));
    EXPECT_TRUE(same(cb.b.row(kother, "TotalAmt"), Value(1)));
  }
}

TEST(ClosingPasses, CombinationCloseGivesEachLegTheWholeFill) {
  // Leg 1 holds less than the fill, or nothing at all: leg 2 still closes the fill's whole
  // volume from its single lots on the fill's own side, on both counts.
  const struct {
    int leg1_volume;
    Value leg1_after, leg2_after;
  } cases[] = {{1, Value(0), Value(1)}, {0, Value(0), Value(1)}};
  for (const auto& c : cases) {
    ComboBook cb;
    const std::string k1 = cb.b.add(Lot{.id = "m2405", .dir = "0", .volume = c.leg1_volume, .first = c.leg1_volume});
    const std::string k2 = cb.b.add(Lot{.id = "m2409", .dir = "1", .volume = 3, .first = 3});
    Record trade = Fill{.exchange = "DCE", .id = "m2405", .dir = "1", .type = "4", .volume = 2}.record();
    Record order = rec({{"InstrumentID", Value(kComb)}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
    EXPECT_TRUE(same(cb.b.lot(k1, "Volume"), c.leg1_after));
    EXPECT_TRUE(same(cb.b.lot(k2, "Volume"), c.leg2_after));
    EXPECT_TRUE(same(cb.b.lot(k2, "TimeFirstVolume"), c.leg2_after));
  }
}

// The rows of a spread come only with the front's answer to the query its open fill sends; a
// close filled before that answer is taken in (or after an answer made once the close had filled,
// showing the rows emptied) finds the spread's leg lots without their rows. The front closed those
// lots: so does the trader, after the single lots and whatever rows it holds, oldest first.
TEST(ClosingPasses, LegLotsWithoutTheirRowsAreClosedToo) {
  const struct {
    const char* why;
    const char* exchange;
    const char* order;      // the closing order's instrument
    const char* fill_id;    // the fill's instrument
    const char* fill_type;
    int volume;
    int single1;            // m2405 long single lots beside the leg lot
    bool emptied_rows;      // the answer's rows, emptied, are in the book
    int leg1_after, leg2_after, single1_after;
  } cases[] = {
      {"spread sold back, no rows yet", "DCE", kComb, "m2405", "4", 2, 0, false, 0, 0, 0},
      {"spread sold back, the rows emptied by an answer", "DCE", kComb, "m2405", "4", 2, 0, true, 0, 0, 0},
      {"part of it", "DCE", kComb, "m2405", "4", 1, 0, false, 1, 1, 0},
      {"single lots first", "DCE", kComb, "m2405", "4", 2, 1, false, 1, 0, 0},
      {"on CZCE", "CZCE", kComb, "m2405", "4", 2, 0, false, 0, 0, 0},
      {"a plain close of leg 1 takes it after the single lots", "DCE", "m2405", "m2405", "0", 2, 1, false, 1, 2, 0},
      {"leg 2's fill changes nothing", "DCE", kComb, "m2409", "4", 2, 0, false, 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ComboBook cb(c.exchange);
    // The spread bought today: m2405 long and m2409 short leg lots of 2.
    const Lot leg1{.id = "m2405", .date = kToday, .dir = "0", .trade_id = "11", .type = "4", .volume = 2, .first = 2,
                   .open = 100.0, .ppbd = 40.0, .ppbt = 40.0};
    const Lot leg2{.id = "m2409", .date = kToday, .dir = "1", .trade_id = "12", .type = "4", .volume = 2, .first = 2,
                   .open = 98.0, .ppbd = -20.0, .ppbt = -20.0};
    const std::string k1 = cb.b.add(leg1), k2 = cb.b.add(leg2);
    std::string ks;
    if (c.single1) ks = cb.b.add(Lot{.id = "m2405", .dir = "0", .trade_id = "5", .volume = c.single1, .first = c.single1});
    if (c.emptied_rows) add_emptied_rows(cb);
    // Selling the spread back sells m2405 (its long lots) and buys m2409 (its short lots).
    Record trade = Fill{.exchange = c.exchange, .id = c.fill_id, .dir = "1", .type = c.fill_type, .volume = c.volume,
                        .price = 104.0}.record();
    Record order = rec({{"InstrumentID", Value(c.order)}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
    EXPECT_TRUE(same(cb.b.lot(k1, "Volume"), Value(c.leg1_after)));
    EXPECT_TRUE(same(cb.b.lot(k2, "Volume"), Value(c.leg2_after)));
    if (c.single1) EXPECT_TRUE(same(cb.b.lot(ks, "Volume"), Value(c.single1_after)));
    if (!c.single1 && c.leg1_after == 0 && std::string(c.fill_id) == "m2405") {
      // Both counts go on DCE, and the profits go with the lots: (104 - 100) x 2 x 10 realised on
      // leg 1, at leg 1's price on leg 2 as a row's leg lot is closed: (98 - 104) x 2 x 10.
      if (std::string(c.exchange) == "DCE") EXPECT_TRUE(same(cb.b.lot(k1, "TimeFirstVolume"), Value(0)));
      EXPECT_TRUE(same(cb.b.lot(k1, "PositionProfitByDate"), Value(0.0)));
      EXPECT_TRUE(same(cb.b.lot(k1, "CloseProfitByDate"), Value(80.0)));
      EXPECT_TRUE(same(cb.b.lot(k2, "CloseProfitByDate"), Value(-120.0)));
    }
  }
}

// A plain close of one leg that takes the leg lot of a spread whose rows are not known yet breaks
// the spread at the front: the other leg's lots of the same fill leave the leg lot for a lot of
// their own with margin. The trader pairs the two leg lots through the fills of the spread order.
// A spread of an earlier day has no open fill the trader saw; its rows emptied by an answer the
// front made once an earlier close had filled (taken in before that close was booked) still
// pair its leg lots.
TEST(ClosingPasses, PlainCloseOfAnUnrowedLegReleasesTheOtherLeg) {
  const struct {
    const char* why;
    const char* exchange;
    int volume;
    bool paired;        // the partner look-up knows the other leg's lot
    bool emptied_rows;  // the book keeps the spread's rows, emptied
    int leg1_after, leg2_after, released;
  } cases[] = {
      {"one of two lots, DCE", "DCE", 1, true, false, 1, 1, 1},
      {"both lots, DCE", "DCE", 2, true, false, 0, 0, 2},
      {"one of two lots, CZCE", "CZCE", 1, true, false, 1, 1, 1},
      {"the other leg unknown: it stays whole", "DCE", 1, false, false, 1, 2, 0},
      {"no fills pair it, its emptied rows do, DCE", "DCE", 1, false, true, 1, 1, 1},
      {"no fills pair it, its emptied rows do, CZCE", "CZCE", 2, false, true, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ComboBook cb(c.exchange);
    // The spread bought today: m2405 long and m2409 short leg lots of 2, no rows.
    const Lot leg1{.id = "m2405", .date = kToday, .dir = "0", .trade_id = "11", .type = "4", .volume = 2, .first = 2,
                   .open = 100.0};
    const Lot leg2{.id = "m2409", .date = kToday, .dir = "1", .trade_id = "12", .type = "4", .volume = 2, .first = 2,
                   .open = 98.0};
    const std::string k1 = cb.b.add(leg1), k2 = cb.b.add(leg2);
    if (c.emptied_rows) add_emptied_rows(cb);
    const Lot released{.id = "m2409", .date = kToday, .dir = "1", .trade_id = "12", .type = "0"};
    // Sell Close m2405 alone: it takes the spread's long leg.
    Record trade = Fill{.exchange = c.exchange, .id = "m2405", .dir = "1", .type = "0", .volume = c.volume,
                        .price = 104.0}.record();
    Record order = rec({{"InstrumentID", Value("m2405")}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    std::vector<std::string> asked_for;
    const tr::LegPartnerFn partner = [&](const Record& lot) -> std::optional<std::string> {
      asked_for.push_back(lot.at(Value("TradeID")).as_str());
      if (!c.paired) return std::nullopt;
      return k2;
    };
    tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn(), {}, nullptr, Value(0.0), partner);
    EXPECT_EQ(asked_for, std::vector<std::string>{"11"});
    EXPECT_TRUE(same(cb.b.lot(k1, "Volume"), Value(c.leg1_after)));
    EXPECT_TRUE(same(cb.b.lot(k2, "Volume"), Value(c.leg2_after)));
    if (!c.released) {
      EXPECT_EQ(cb.b.details.find(Value(released.key())), nullptr);
      continue;
    }
    // The released short lots at the short rates on the leg's open price: 98 x 10 x 0.2 a lot
    // (exchange 98 x 10 x 0.15); the leg lot keeps none.
    EXPECT_TRUE(same(cb.b.lot(released.key(), "Volume"), Value(c.released)));
    EXPECT_TRUE(same(cb.b.lot(released.key(), "TradeType"), Value("0")));
    EXPECT_TRUE(same(cb.b.lot(released.key(), "Margin"), Value(196.0 * c.released)));
    EXPECT_TRUE(same(cb.b.lot(released.key(), "ExchMargin"), Value(147.0 * c.released)));
    EXPECT_TRUE(same(cb.b.lot(k2, "Margin"), Value(0.0)));
    if (std::string(c.exchange) == "DCE") {
      EXPECT_TRUE(same(cb.b.lot(released.key(), "TimeFirstVolume"), Value(c.released)));
      EXPECT_TRUE(same(cb.b.lot(k2, "TimeFirstVolume"), Value(c.leg2_after)));
    }
  }
}

// A spread sold back while its rows are not known yet, one leg's single lots taking part of the
// fill: that leg takes less from its leg lot than the other leg does, so the spread is broken.
// The front takes the single lots and the rows of each leg, then releases what one leg's rows
// hold beyond the other's into a lot of its own with margin. The trader takes the unrowed leg
// lots as the rows and settles the release once both legs are taken, pairing the leg lots
// through the fills of the spread order. Leg lots of 2: m2405 long (open 100), m2409 short (98).
TEST(ClosingPasses, CombinationCloseBreakingAnUnrowedSpreadReleasesTheLegLeftOver) {
  const struct {
    const char* why;
    const char* exchange;
    int volume;
    int single1, single2;   // m2405 long and m2409 short single lots beside the leg lots
    bool paired;            // the partner look-up knows the other leg's lot
    bool emptied_rows;      // the book keeps the spread's rows, emptied
    int leg1_after, leg2_after;
    int released1, released2;  // m2405 long and m2409 short lots released
    double close_profit1;      // realised on m2405's leg lot, kept by it or its released lot
  } cases[] = {
      // Sold at 104: (104 - 100) x 10 = 40 a lot of the m2405 leg lot closed, released or not.
      {"leg 1's single lot takes 1 of 2: m2405 left over", "DCE", 2, 1, 0, true, false, 0, 0, 1, 0, 40.0},
      {"the same on CZCE", "CZCE", 2, 1, 0, true, false, 0, 0, 1, 0, 40.0},
      {"leg 2's single lot takes 1 of 2: m2409 left over", "DCE", 2, 0, 1, true, false, 0, 0, 0, 1, 80.0},
      {"one lot sold back, taken by leg 1's single lot", "DCE", 1, 1, 0, true, false, 1, 1, 1, 0, 0.0},
      {"both legs' single lots take a lot each: not broken", "DCE", 2, 1, 1, true, false, 1, 1, 0, 0, 40.0},
      {"no single lots: both leg lots taken alike", "CZCE", 2, 0, 0, true, false, 0, 0, 0, 0, 80.0},
      {"the other leg unknown: nothing released", "DCE", 2, 1, 0, false, false, 1, 0, 0, 0, 40.0},
      {"no fills pair them, their emptied rows do: m2405 left over", "DCE", 2, 1, 0, false, true, 0, 0, 1, 0, 40.0},
      {"the same with m2409 left over, CZCE", "CZCE", 2, 0, 1, false, true, 0, 0, 0, 1, 80.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ComboBook cb(c.exchange);
    const std::string k1 = cb.b.add(Lot{.id = "m2405", .date = kToday, .dir = "0", .trade_id = "11", .type = "4",
                                        .volume = 2, .first = 2, .open = 100.0});
    const std::string k2 = cb.b.add(Lot{.id = "m2409", .date = kToday, .dir = "1", .trade_id = "12", .type = "4",
                                        .volume = 2, .first = 2, .open = 98.0});
    if (c.single1) cb.b.add(Lot{.id = "m2405", .dir = "0", .trade_id = "5", .volume = c.single1, .first = c.single1});
    if (c.single2) cb.b.add(Lot{.id = "m2409", .dir = "1", .trade_id = "6", .volume = c.single2, .first = c.single2});
    if (c.emptied_rows) add_emptied_rows(cb);
    // Leg 1's fill sells m2405 and, on its own side, buys back the short m2409.
    Record trade = Fill{.exchange = c.exchange, .id = "m2405", .dir = "1", .type = "4", .volume = c.volume,
                        .price = 104.0}.record();
    Record order = rec({{"InstrumentID", Value(kComb)}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    const tr::LegPartnerFn partner = [&](const Record& lot) -> std::optional<std::string> {
      if (!c.paired) return std::nullopt;
      return lot.at(Value("TradeID")).as_str() == "11" ? k2 : k1;
    };
    tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn(), {}, nullptr, Value(0.0), partner);
    EXPECT_TRUE(same(cb.b.lot(k1, "Volume"), Value(c.leg1_after)));
    EXPECT_TRUE(same(cb.b.lot(k2, "Volume"), Value(c.leg2_after)));
    const Lot released1{.id = "m2405", .date = kToday, .dir = "0", .trade_id = "11", .type = "0"};
    const Lot released2{.id = "m2409", .date = kToday, .dir = "1", .trade_id = "12", .type = "0"};
    // Long lots at 100 x 10 x 0.1 a lot (exchange 100 x 10 x 0.08), short ones at 98 x 10 x 0.2
    // (exchange 98 x 10 x 0.15).
    const struct {
      const Lot& lot;
      int want;
      double margin, exch;
    } released[] = {{released1, c.released1, 100.0, 80.0}, {released2, c.released2, 196.0, 147.0}};
    for (const auto& r : released) {
      if (!r.want) {
        EXPECT_EQ(cb.b.details.find(Value(r.lot.key())), nullptr);
        continue;
      }
      EXPECT_TRUE(same(cb.b.lot(r.lot.key(), "Volume"), Value(r.want)));
      EXPECT_TRUE(same(cb.b.lot(r.lot.key(), "Margin"), Value(r.margin * r.want)));
      EXPECT_TRUE(same(cb.b.lot(r.lot.key(), "ExchMargin"), Value(r.exch * r.want)));
      if (std::string(c.exchange) == "DCE") EXPECT_TRUE(same(cb.b.lot(r.lot.key(), "TimeFirstVolume"), Value(r.want)));
    }
    EXPECT_TRUE(same(cb.b.lot(k1, "Margin"), Value(0.0)));
    EXPECT_TRUE(same(cb.b.lot(k2, "Margin"), Value(0.0)));
    double close_profit1 = cb.b.lot(k1, "CloseProfitByDate").as_float();
    if (c.released1) close_profit1 += cb.b.lot(released1.key(), "CloseProfitByDate").as_float();
    EXPECT_DOUBLE_EQ(close_profit1, c.close_profit1);
  }
}

// The older spread's two leg lots (rows unknown) and the newer spread's rows, 2 lots each.
struct OlderAndNewerSpread {
  ComboBook cb;
  std::string old1, old2;
  Row new1{.com_trade_id = "21", .date = kToday, .leg = 0, .trade_id = "21", .id = "m2405", .dir = "0", .total = 2};
  Row new2{.com_trade_id = "21", .date = kToday, .leg = 1, .trade_id = "22", .id = "m2409", .dir = "1", .total = 2};
  std::string r1, r2;
  explicit OlderAndNewerSpread(const char* exchange) : cb(exchange) {
    old1 = cb.b.add(Lot{.id = "m2405", .date = kToday, .dir = "0", .trade_id = "11", .type = "4", .volume = 2,
                        .first = 2, .open = 100.0});
    old2 = cb.b.add(Lot{.id = "m2409", .date = kToday, .dir = "1", .trade_id = "12", .type = "4", .volume = 2,
                        .first = 2, .open = 98.0});
    r1 = cb.add(new1, 2);
    r2 = cb.add(new2, 2);
  }
};

// Two spreads bought today: the older one's rows not known yet, the newer one's known. The front
// takes its rows oldest first, so a plain close of one m2405 breaks the older spread: the trader
// takes the older leg lot too, not the newer row it happens to know, and releases the older
// spread's m2409 lot.
TEST(ClosingPasses, PlainCloseTakesRowsAndUnrowedLegLotsTogetherOldestFirst) {
  for (const char* exchange : {"DCE", "CZCE"}) {
    SCOPED_TRACE(exchange);
    OlderAndNewerSpread w(exchange);
    auto& [cb, old1, old2, new1, new2, r1, r2] = w;
    Record trade = Fill{.exchange = exchange, .id = "m2405", .dir = "1", .type = "0", .volume = 1, .price = 104.0}.record();
    Record order = rec({{"InstrumentID", Value("m2405")}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    const tr::LegPartnerFn partner = [&](const Record&) -> std::optional<std::string> { return old2; };
    tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn(), {}, nullptr, Value(0.0), partner);
    EXPECT_TRUE(same(cb.b.lot(old1, "Volume"), Value(1)));
    EXPECT_TRUE(same(cb.b.lot(old2, "Volume"), Value(1)));
    EXPECT_TRUE(same(cb.b.row(r1, "TotalAmt"), Value(2)));
    EXPECT_TRUE(same(cb.b.row(r2, "TotalAmt"), Value(2)));
    EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(new1), "Volume"), Value(2)));
    EXPECT_TRUE(same(cb.b.lot(cb.leg_lot(new2), "Volume"), Value(2)));
    const Lot released{.id = "m2409", .date = kToday, .dir = "1", .trade_id = "12", .type = "0"};
    EXPECT_TRUE(same(cb.b.lot(released.key(), "Volume"), Value(1)));
  }
  // The spread sold back (leg 1's fill closes both legs): the older spread's two leg lots, not
  // the newer one's rows.
  for (const char* exchange : {"DCE", "CZCE"}) {
    SCOPED_TRACE(std::string(exchange) + " spread close");
    OlderAndNewerSpread w(exchange);
    auto& [cb, old1, old2, new1, new2, r1, r2] = w;
    Record trade = Fill{.exchange = exchange, .id = "m2405", .dir = "1", .type = "4", .volume = 1, .price = 104.0}.record();
    Record order = rec({{"InstrumentID", Value(kComb)}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
    EXPECT_TRUE(same(cb.b.lot(old1, "Volume"), Value(1)));
    EXPECT_TRUE(same(cb.b.lot(old2, "Volume"), Value(1)));
    EXPECT_TRUE(same(cb.b.row(r1, "TotalAmt"), Value(2)));
    EXPECT_TRUE(same(cb.b.row(r2, "TotalAmt"), Value(2)));
  }
}

TEST(ClosingPasses, CombinationCloseTakingBothLegsEquallyReleasesNothing) {
  ComboBook cb;
  const std::string k1 = cb.add(Row{.leg = 0, .id = "m2405", .dir = "0", .total = 5}, 5);
  const std::string k2 = cb.add(Row{.leg = 1, .id = "m2409", .dir = "1", .total = 5}, 5);
  // Leg 1's fill sells m2405 (closes the long leg) and, on its own side, closes the short m2409.
  Record trade = Fill{.exchange = "DCE", .id = "m2405", .dir = "1", .type = "4", .volume = 3}.record();
  Record order = rec({{"InstrumentID", Value(kComb)}});
  tr::CloseContext ctx{trade, order, 10, kToday, "k"};
  Rates rates;
  const size_t lots_before = cb.b.details.size();
  tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
  EXPECT_TRUE(same(cb.b.row(k1, "TotalAmt"), Value(2)));
  EXPECT_TRUE(same(cb.b.row(k2, "TotalAmt"), Value(2)));
  EXPECT_EQ(cb.b.details.size(), lots_before);  // no released lot
  EXPECT_TRUE(rates.asked.empty());
}

TEST(ClosingPasses, FillsThatChangeNoBook) {
  const struct {
    const char* what;
    const char* instrument;
    const char* order;
    std::vector<std::string> symbols;
    std::vector<std::string> log;
  } cases[] = {
      // Leg 2's fill: leg 1's fill closes both legs, this one only names them for the refresh.
      {"leg 2", "m2409", kComb, {kComb, "m2405", "m2409"}, {}},
      {"three legs", "m2405", "SP a&b&c", {}, {" -成交处理跳过:SP a&b&c,原因:组合合约无法拆分为两腿,成交:k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComboBook cb;
    cb.add(Row{.leg = 0, .id = "m2405", .total = 5}, 5);
    cb.add(Row{.leg = 1, .id = "m2409", .dir = "1", .total = 5}, 5);
    cb.b.add(Lot{.id = "m2409", .dir = "1", .volume = 3});
    const TradeBooks before = cb.b;
    Record trade = Fill{.exchange = "DCE", .id = c.instrument, .type = "4", .volume = 1}.record();
    Record order = rec({{"InstrumentID", Value(c.order)}});
    tr::CloseContext ctx{trade, order, 10, kToday, "k"};
    Rates rates;
    tr::CloseOutcome out = tr::close_fill(cb.b.details, cb.b.combos, cb.b.instruments, ctx, rates.fn());
    EXPECT_EQ(out.symbols, c.symbols);
    EXPECT_EQ(out.log_lines, c.log);
    EXPECT_EQ(cb.b.details, before.details);
    EXPECT_EQ(cb.b.combos, before.combos);
  }
}

TEST(ClosingPasses, AFailureHalfWayWritesNothing) {
  TradeBooks b;
  b.add(Instrument{});
  Lot first{.trade_id = "1", .volume = 1, .margin = 10};
  Record broken = Lot{.trade_id = "2", .volume = 1}.record();
  broken.erase(Value("Margin"));
  const std::string k = b.add(first);
  b.details.set(Value(fg::books::lot_key(broken)), Value(broken));
  const TradeBooks before = b;
  Record trade = Fill{.exchange = "SHFE", .offset = "4", .volume = 2}.record();
  Record order = rec({{"InstrumentID", Value("rb2405")}});
  tr::CloseContext ctx{trade, order, 10, kToday, "k"};
  Rates rates;
  EXPECT_THROW(tr::close_fill(b.details, b.combos, b.instruments, ctx, rates.fn()), fg::KeyError);
  EXPECT_EQ(b.details, before.details);
  EXPECT_TRUE(same(b.lot(k, "Volume"), Value(1)));
}

TEST(ClosingPasses, RatesToFetchBeforeTheClose) {
  ComboBook cb;
  cb.add(Row{.com_trade_id = "900", .leg = 0, .id = "m2405", .total = 1}, 1);
  cb.add(Row{.com_trade_id = "900", .leg = 1, .id = "m2409", .dir = "1", .total = 1}, 1);
  cb.add(Row{.com_trade_id = "700", .leg = 0, .id = "c2405", .comb = "SP c2405&c2409", .total = 1}, 1);
  cb.add(Row{.com_trade_id = "700", .leg = 1, .id = "c2409", .comb = "SP c2405&c2409", .total = 1}, 1);
  Record plain = Fill{.exchange = "DCE", .id = "m2409"}.record();
  Record order = rec({{"InstrumentID", Value("m2409")}});
  EXPECT_EQ(tr::close_rate_instruments(cb.b.combos, plain, order), (std::vector<std::string>{"m2405", "m2409"}));
  Record leg_fill = Fill{.exchange = "DCE", .id = "c2405", .type = "4"}.record();
  Record comb_order = rec({{"InstrumentID", Value("SP c2405&c2409")}});
  EXPECT_EQ(tr::close_rate_instruments(cb.b.combos, leg_fill, comb_order), (std::vector<std::string>{"c2405", "c2409"}));
  Record none = Fill{.exchange = "DCE", .id = "y2405"}.record();
  EXPECT_TRUE(tr::close_rate_instruments(cb.b.combos, none, order).empty());
}
