// The position rules: lot, summary and combination keys, detail frames, margins, subscriptions
// and the follow-up queries of the detail answer.
#include <gtest/gtest.h>

#include "trader/positions/position_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

// lot_key joins InstrumentID, OpenDate, Direction and TradeID with its padding kept. It ends with
// a TradeType suffix in which "#", "0", the empty string and a NUL byte all become "0".
TEST_F(Books, OneLotKeyWhateverTheTradeTypeSpelling) {
  const struct {
    std::string trade_type;
    const char* suffix;
  } cases[] = {{"#", "0"}, {"0", "0"}, {"", "0"}, {std::string(1, '\0'), "0"}, {"4", "4"}, {"2", "2"}};
  for (const auto& c : cases) {
    Record d = rec({{"InstrumentID", Value("rb2405")}, {"OpenDate", Value("20240301")}, {"Direction", Value("0")},
                    {"TradeID", Value("      1234")}, {"TradeType", Value(c.trade_type)}});
    // For example: rb2405, 20240301, 0 and the padded 1234, then the suffix.
    EXPECT_EQ(bk::lot_key(d), std::string("rb2405202403010      1234") + c.suffix);
  }
  // "#" then "0" for the same lot: one record, updated, keeping what the front sent last.
  Record book;
  Record first = rec({{"InstrumentID", Value("rb")}, {"OpenDate", Value("1")}, {"Direction", Value("0")},
                      {"TradeID", Value("7")}, {"TradeType", Value("#")}, {"Volume", Value(1)}, {"Margin", Value(5.0)}});
  // Stores the first record under its key.
  bk::store_or_merge(book, bk::lot_key(first), first);
  Record second = first;
  second.set(Value("TradeType"), Value("0"));
  second.set(Value("Volume"), Value(3));
  second.erase(Value("Margin"));
  // This has the same key as the first, so it merges into the stored lot rather than adding a
  // second.
  bk::store_or_merge(book, bk::lot_key(second), second);
  ASSERT_EQ(book.size(), 1u);
  const Record& lot = book.begin()->second.as_map();
  EXPECT_EQ(lot.at(Value("Volume")), Value(3));
  EXPECT_EQ(lot.at(Value("TradeType")), Value("0"));
  EXPECT_EQ(lot.at(Value("Margin")), Value(5.0));  // keys only the stored record has survive
  Record empty_type = first;
  empty_type.set(Value("TradeType"), Value(""));
  // An empty TradeType maps to the same key and is merged in as sent.
  bk::store_or_merge(book, bk::lot_key(empty_type), empty_type);
  EXPECT_EQ(book.begin()->second.as_map().at(Value("TradeType")), Value(""));
}

TEST_F(Books, SummaryAndCombinationKeys) {
  // position_key joins InstrumentID, PosiDirection and PositionDate: rb2405, 2 and 1.
  EXPECT_EQ(bk::position_key(rec({{"InstrumentID", Value("rb2405")}, {"PosiDirection", Value("2")},
                                  {"PositionDate", Value("1")}})),
            "rb240521");
  // combine_detail_key joins ComTradeID, OpenDate, LegID and TradeID, keeping the padding of both
  // ids.
  EXPECT_EQ(bk::combine_detail_key(rec({{"ComTradeID", Value("  77")}, {"OpenDate", Value("20240301")},
                                        {"LegID", Value(1)}, {"TradeID", Value("  78")}})),
            "  77202403011  78");
  // A summary missing a key field throws KeyError instead of giving a partial key.
  EXPECT_THROW(bk::position_key(rec({{"InstrumentID", Value("x")}})), fg::KeyError);
}

TEST_F(Books, DetailFramesSortByDateThenNumericId) {
  Record details;
  const struct {
    const char* open_date;
    const char* trade_id;
  } lots[] = {{"20240302", "        10"}, {"20240302", "         9"}, {"20240301", "        11"},
              {"20240302", "       100"}, {"2024030x", "1"}};
  for (const auto& l : lots) {
    Record d = rec({{"InstrumentID", Value("rb")}, {"OpenDate", Value(l.open_date)}, {"Direction", Value("0")},
                    {"TradeID", Value(l.trade_id)}, {"TradeType", Value("0")}, {"Volume", Value(1)}});
    bk::store_or_merge(details, bk::lot_key(d), d);
  }
  // Lots sort by OpenDate, then by the numeric value of TradeID. The lot with the non-numeric date
  // 2024030x comes first, then 20240301, then 9, 10 and 100 on 20240302.
  Table t = bk::position_detail_frame(details);
  std::vector<std::string> order;
  for (size_t i = 0; i < t.height(); ++i) order.emplace_back(t.column("TradeID").str_at(i));
  EXPECT_EQ(order, (std::vector<std::string>{"1", "        11", "         9", "        10", "       100"}));
  // The helper sort columns are dropped from the returned frame.
  EXPECT_FALSE(t.has_column("OpenDate_num"));
  EXPECT_FALSE(t.has_column("TradeID_num"));
  // An empty book gives an empty frame.
  EXPECT_TRUE(bk::position_detail_frame(Record()).is_empty());

  Record legs;
  for (const char* id : {" 20", "  3", " 11"}) {
    Record l = rec({{"ComTradeID", Value(id)}, {"OpenDate", Value("20240301")}, {"LegID", Value(0)},
                    {"TradeID", Value(id)}, {"CombInstrumentID", Value("SPD a&b")}});
    bk::store_or_merge(legs, bk::combine_detail_key(l), l);
  }
  // Leg rows sort by ComTradeID: 3, 11, 20.
  Table c = bk::combine_detail_frame(legs);
  EXPECT_EQ(c.column("ComTradeID").str_at(0), "  3");
  EXPECT_EQ(c.column("ComTradeID").str_at(2), " 20");
}

TEST_F(Books, MarginsAndSubscriptionsFromSummaries) {
  Record sums;
  auto add = [&](const char* id, const char* dir, const char* date, double use, double exch) {
    Record s = rec({{"InstrumentID", Value(id)}, {"PosiDirection", Value(dir)}, {"PositionDate", Value(date)},
                    {"UseMargin", Value(use)}, {"ExchangeMargin", Value(exch)}});
    bk::store_or_merge(sums, bk::position_key(s), s);
  };
  add("rb2405", "2", "1", 100.0, 80.0);
  add("rb2405", "3", "2", 50.0, 40.0);
  add("zz9999", "2", "1", 1.0, 1.0);
  add("rb2405", "1", "1", 7.0, 3.0);  // net: counts only in the exchange margin
  // margin_long takes the UseMargin of direction 2 (100), and margin_short that of direction 3
  // (50). exch_margin adds every ExchangeMargin of rb2405: 80 + 40 + 3 = 123. zz9999 is left out
  // of all three.
  bk::PositionMargins m = bk::position_margins(sums, "rb2405");
  EXPECT_EQ(m.margin_long, 100.0);
  EXPECT_EQ(m.margin_short, 50.0);
  EXPECT_EQ(m.exch_margin, 123.0);
  Record ins = instrument_book({instrument("rb2405", "rb")});
  // Each instrument is listed once, however many summaries it has. zz9999, absent from the
  // instrument book, is not listed.
  EXPECT_EQ(fg::repr(Value(bk::subscription_list(sums, ins))), "['rb2405']");
}

TEST_F(Books, FollowUpQueriesOfTheDetailAnswer) {
  Record ins = instrument_book({instrument("rb2405", "rb"), instrument("m2409-C-3500", "m_o", "1"),
                                instrument("m2409-P-3000", "m_o", "2")});
  auto kinds = [](const std::vector<std::pair<std::string, Record>>& f) {
    std::string out;
    for (const auto& [k, r] : f) out += k + fg::repr(Value(r)) + "\n";
    return out;
  };
  // With no rows, only the four account-wide queries are made, each marked no_back.
  EXPECT_EQ(kinds(bk::detail_followups(Table(), ins)),
            "ReqQryInstrumentMarginRate{'no_back': True}\n"
            "ReqQryInstrumentCommissionRate{'no_back': True}\n"
            "ReqQryOptionInstrCommRate{'no_back': True}\n"
            "ReqQryTradingAccount{'no_back': True}\n");
  std::vector<Record> rows = {
      rec({{"InstrumentID", Value("rb2405")}, {"Volume", Value(0)}}),
      rec({{"InstrumentID", Value("m2409-C-3500")}, {"Volume", Value(0)}}),
      rec({{"InstrumentID", Value("rb2405")}, {"Volume", Value(2)}}),
      rec({{"InstrumentID", Value("m2409-P-3000")}, {"Volume", Value(1)}}),
      rec({{"InstrumentID", Value("unknown1")}, {"Volume", Value(1)}}),
      rec({{"InstrumentID", Value("unknown2")}, {"Volume", Value(0)}}),
      rec({{"InstrumentID", Value("rb2405")}, {"Volume", Value(0)}}),
  };
  // Per-instrument queries follow in row order, each id once. First come rb2405's margin and fee
  // rates, then the call's trade cost at InputPrice 3500.0, followed by another account-wide
  // option fee query. A market-data query follows for each known instrument with a row of Volume
  // above 0. Unknown ids produce no query, and the trading-account query comes last.
  EXPECT_EQ(kinds(bk::detail_followups(Table::from_records(rows), ins)),
            "ReqQryInstrumentMarginRate{'no_back': True}\n"
            "ReqQryInstrumentCommissionRate{'no_back': True}\n"
            "ReqQryOptionInstrCommRate{'no_back': True}\n"
            "ReqQryInstrumentMarginRate{'InstrumentID': 'rb2405', 'no_back': True}\n"
            "ReqQryInstrumentCommissionRate{'InstrumentID': 'rb2405', 'no_back': True}\n"
            "ReqQryOptionInstrTradeCost{'InstrumentID': 'm2409-C-3500', 'InputPrice': 3500.0, "
            "'UnderlyingPrice': 0, 'HedgeFlag': '1', 'no_back': True}\n"
            "ReqQryOptionInstrCommRate{'no_back': True}\n"
            "ReqQryDepthMarketData{'InstrumentID': 'rb2405', 'no_back': True}\n"
            "ReqQryOptionInstrTradeCost{'InstrumentID': 'm2409-P-3000', 'InputPrice': 3500.0, "
            "'UnderlyingPrice': 0, 'HedgeFlag': '1', 'no_back': True}\n"
            "ReqQryDepthMarketData{'InstrumentID': 'm2409-P-3000', 'no_back': True}\n"
            "ReqQryTradingAccount{'no_back': True}\n");
}

