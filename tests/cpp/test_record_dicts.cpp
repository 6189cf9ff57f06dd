// Native records as dicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/record_dicts.hpp"
#include "platform/ctp/ctp_records.hpp"
#include "test_depth.hpp"

namespace {

// A depth record with every member filled, taken from the shared test helper.
CThostFtdcDepthMarketDataField depth(const std::string& id) { return fgtest::full_depth(id); }

TEST(RecordDicts, UpperCaseMembersInNameOrderWithNativeKinds) {
  auto d = depth("ag2406");
  // The keys come out sorted by name, and reserve1 is left out. Their count equals upper_count, so
  // only the members counted there become keys.
  fg::Record r = fg::quote_dict(d);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r) keys.push_back(k.as_str());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "reserve1"), 0);
  EXPECT_EQ(keys.front(), "ActionDay");
  EXPECT_EQ(r.at(fg::Value("InstrumentID")), fg::Value("ag2406"));
  // Native kinds survive: an integer member reads as int, a price as float.
  EXPECT_TRUE(r.at(fg::Value("Volume")).is_int());
  EXPECT_TRUE(r.at(fg::Value("LastPrice")).is_float());
  EXPECT_EQ(keys.size(), CThostFtdcDepthMarketDataField::record_info().upper_count);
}

}  // namespace

namespace {

// Every kind of record the callbacks turn into dicts, member by member as the dict must read.
template <class Field>
void expect_member_by_member(const Field& rec) {
  const CtpRecordInfo& info = Field::record_info();
  // Room 0 and room 2 must give the same dict; the room only reserves space for keys added later.
  for (std::size_t room : {std::size_t{0}, std::size_t{2}}) {
    const fg::Record r = fg::ctp_record_dict(&rec, info, room);
    ASSERT_EQ(r.size(), info.upper_count);
    std::size_t i = 0;
    for (const auto& [k, v] : r) {
      // Entry i matches member i of the info table, so the dict keeps the table's order.
      const CtpMemberInfo& m = info.members[i++];
      EXPECT_EQ(k.as_str(), m.name);
      // Each key is an interned word, not a freshly made string.
      EXPECT_NE(k.interned(), nullptr) << m.name;
      const fg::Value want = fg::member_value(&rec, m);
      // same_word accepts values that share one stored word; otherwise plain equality must hold,
      // and the kinds must match as well.
      EXPECT_TRUE(v.same_word(want) || v == want) << m.name;
      EXPECT_EQ(v.kind(), want.kind()) << m.name;
      // find returns the address of this very entry, so a look-up by key lands on the same slot
      // through the shared layout.
      EXPECT_EQ(r.find(fg::Value(m.name)), &v) << m.name;  // found by key through the layout
    }
  }
}

TEST(RecordDicts, AnyRecordMemberByMemberOnOneSharedLayoutWithExactRoom) {
  // The trade record fills texts, chars, an int and a double, so each member kind passes through
  // ctp_record_dict.
  CThostFtdcTradeField t{};
  ctp_set_text(t.InstrumentID, "rb2705");
  ctp_set_text(t.ExchangeID, "SHFE");
  ctp_set_text(t.TradeID, "      123456");
  ctp_set_text(t.TradingDay, "20261214");
  ctp_set_text(t.TradeTime, "09:31:00");
  t.Direction = '0';
  t.OffsetFlag = '1';
  t.Volume = 3;
  t.Price = 3510.5;
  expect_member_by_member(t);
  expect_member_by_member(fgtest::full_depth("ag2406"));
  CThostFtdcRspInfoField e{};
  e.ErrorID = 31;
  ctp_set_text(e.ErrorMsg, "资金不足");
  expect_member_by_member(e);

  // Dicts of one kind share one layout; another kind has its own.
  const fg::Record a = fg::ctp_record_dict(&t, CThostFtdcTradeField::record_info());
  // Volume changes between the two builds: b reads the record afresh while still sharing a's
  // layout.
  t.Volume = 4;
  fg::Record b = fg::ctp_record_dict(&t, CThostFtdcTradeField::record_info(), 2);
  ASSERT_NE(a.layout(), nullptr);
  EXPECT_EQ(a.layout(), b.layout());
  EXPECT_EQ(b.at(fg::Value("Volume")), fg::Value(4));
  EXPECT_NE(fg::ctp_record_dict(&e, CThostFtdcRspInfoField::record_info()).layout(), a.layout());

  // The room asked for takes the keys added after, without moving the entries.
  fg::Record& grown = b;
  // The address of the first entry is taken before two keys are added; room 2 fits exactly those
  // two, so the entries must stay where they are.
  const auto* first = &grown.entries().front();
  grown.set(fg::Value("FrontID_SessionID"), fg::Value("1_2"));
  grown.set(fg::Value("trade_id"), fg::Value("SHFE_123456"));
  EXPECT_EQ(&grown.entries().front(), first);
  EXPECT_EQ(grown.at(fg::Value("trade_id")), fg::Value("SHFE_123456"));
  EXPECT_EQ(grown.at(fg::Value("InstrumentID")), fg::Value("rb2705"));
}

}  // namespace
