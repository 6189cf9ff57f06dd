// Field records, member tables, constants and the wire framing.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/ctp_fields.hpp"
#include "platform/ctp/wire.hpp"

namespace {

// Walks every registered record's member table and checks the rules lookups depend on. Names must
// be in strict byte order, so a duplicate name also fails. The upper-case names must form a prefix
// of exactly upper_count entries. Every member span must fit inside the record without overlapping
// another.
TEST(CtpRecords, EveryTableIsSortedCompleteAndInsideItsRecord) {
  const auto& all = ctp_all_records();
  // The lower bound stops an empty or cut-short registry from passing the loop with nothing
  // checked.
  ASSERT_GE(all.size(), 50u);
  for (const CtpRecordInfo* r : all) {
    SCOPED_TRACE(r->name);
    // ASSERT ends this record's checks here because members[0] is read at the bottom of the loop.
    ASSERT_GT(r->count, 0u);
    // Sorted by name in byte order; upper-case names first.
    for (std::uint32_t k = 1; k < r->count; ++k)
      EXPECT_LT(std::strcmp(r->members[k - 1].name, r->members[k].name), 0);
    for (std::uint32_t k = 0; k < r->count; ++k) {
      // In byte order 'A'..'Z' sort before lower-case letters, so in a sorted table the upper-case
      // names come first. With upper_count 3, entries 0..2 must start upper-case and every later
      // entry must not.
      const bool upper = r->members[k].name[0] >= 'A' && r->members[k].name[0] <= 'Z';
      EXPECT_EQ(upper, k < r->upper_count) << r->members[k].name;
    }
    // Members lie inside the record and do not overlap.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (std::uint32_t k = 0; k < r->count; ++k) {
      const auto& m = r->members[k];
      // A member may end exactly at the record size: offset 8 with size 4 in a 12-byte record ends
      // at 12 and passes.
      EXPECT_LE(m.offset + m.size, r->size) << m.name;
      spans.emplace_back(m.offset, m.offset + m.size);
    }
    // After sorting by start, comparing each end with the next start finds any overlap; touching
    // spans such as [0,8) and [8,12) are allowed.
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k) EXPECT_LE(spans[k - 1].second, spans[k].first);
    // find must return a pointer into the table itself and nullptr for an unknown name, and the
    // registry lookup by record name must return this same record object.
    EXPECT_EQ(r->find(r->members[0].name), &r->members[0]);
    EXPECT_EQ(r->find("NoSuchMember"), nullptr);
    EXPECT_EQ(ctp_find_record(r->name), r);
  }
}

TEST(CtpRecords, UpperCaseMembersOfTheKeyRecordsAreTheExpectedOnes) {
  // The open lot has exactly these 29 members.
  const auto& d = CThostFtdcInvestorPositionDetailField::record_info();
  std::set<std::string> names;
  // Only the first upper_count entries are collected, so lower-case members stay out of the
  // comparison; a set makes the order irrelevant.
  for (std::uint32_t k = 0; k < d.upper_count; ++k) names.insert(d.members[k].name);
  const std::set<std::string> want{
      "BrokerID", "InvestorID", "HedgeFlag", "Direction", "OpenDate", "TradeID", "Volume", "OpenPrice",
      "TradingDay", "SettlementID", "TradeType", "ExchangeID", "CloseProfitByDate", "CloseProfitByTrade",
      "PositionProfitByDate", "PositionProfitByTrade", "Margin", "ExchMargin", "MarginRateByMoney",
      "MarginRateByVolume", "LastSettlementPrice", "SettlementPrice", "CloseVolume", "CloseAmount",
      "TimeFirstVolume", "InvestUnitID", "SpecPosiType", "InstrumentID", "CombInstrumentID"};
  EXPECT_EQ(names, want);

  // The depth record: 5 levels, bands, and its legacy slots kept out of the upper-case part.
  const auto& q = CThostFtdcDepthMarketDataField::record_info();
  for (const char* n : {"AskPrice5", "BidVolume5", "BandingUpperPrice", "BandingLowerPrice", "AveragePrice",
                        "UpdateMillisec", "ActionDay", "PreSettlementPrice"})
    EXPECT_NE(q.find(n), nullptr) << n;
  // The depth record's count exceeds upper_count by exactly 2, so its table holds two members that
  // are not upper-case.
  EXPECT_EQ(q.count - q.upper_count, 2u);  // reserve1, reserve2
  // "ActionDay" sorts before "AskPrice1" because 'c' is below 's' at the second byte.
  EXPECT_EQ(std::string(q.members[0].name), "ActionDay");
  EXPECT_EQ(std::string(q.members[1].name), "AskPrice1");

  const auto& i = CThostFtdcInstrumentField::record_info();
  for (const char* n : {"InstrumentID", "ExchangeID", "InstrumentName", "ProductID", "ProductClass", "VolumeMultiple",
                        "PriceTick", "ExpireDate", "OptionsType", "StrikePrice", "UnderlyingInstrID",
                        "UnderlyingMultiple", "MaxLimitOrderVolume", "MinLimitOrderVolume", "MaxMarketOrderVolume",
                        "IsTrading", "DeliveryYear", "DeliveryMonth", "CreateDate", "OpenDate", "StartDelivDate",
                        "EndDelivDate", "InstLifePhase", "PositionType", "PositionDateType", "LongMarginRatio",
                        "ShortMarginRatio", "MaxMarginSideAlgorithm", "CombinationType", "ExchangeInstID"})
    EXPECT_NE(i.find(n), nullptr) << n;
  // kind fixes which alternative of the value type ctp_set accepts for a member and ctp_get
  // returns for it.
  EXPECT_EQ(i.find("InstrumentID")->kind, CtpKind::Text);
  EXPECT_EQ(i.find("ProductClass")->kind, CtpKind::Char);
  EXPECT_EQ(i.find("VolumeMultiple")->kind, CtpKind::Int);
  EXPECT_EQ(i.find("PriceTick")->kind, CtpKind::Double);
  EXPECT_NE(CThostFtdcFrontInfoField::record_info().find("FTDPkgFreq"), nullptr);
  EXPECT_NE(CThostFtdcFrontInfoField::record_info().find("QryFreq"), nullptr);
  EXPECT_NE(CThostFtdcTradingAccountField::record_info().find("OptionValue"), nullptr);
}

// One row of the set table: the member name, the value offered, and whether the set must succeed.
struct SetCase {
  const char* member;
  CtpValue value;
  bool ok;
};

TEST(CtpRecords, SetByNameChecksKindAndLength) {
  CThostFtdcInputOrderField f{};
  const auto& info = CThostFtdcInputOrderField::record_info();
  const std::string fits(12, 'x');   // OrderMemo holds 12 bytes
  const std::string too_long(13, 'x');
  // The rows probe each kind's edges. For text: a length at and just over the limit, and an inner
  // NUL. For char: one, two or zero bytes. For int: a whole double, a fraction and an out-of-range
  // double. For double: an int and a string.
  const SetCase cases[] = {
      {"OrderMemo", fits, true},
      {"OrderMemo", too_long, false},
      {"OrderMemo", std::string("a\0b", 3), false},  // an inner NUL would cut the text
      {"OrderMemo", 5, false},
      {"Direction", std::string("1"), true},
      {"Direction", std::string("12"), false},
      {"Direction", std::string(), true},  // stores NUL
      {"Direction", '0', true},
      {"VolumeTotalOriginal", 3, true},
      {"VolumeTotalOriginal", 3.0, true},
      {"VolumeTotalOriginal", 2.5, false},
      {"VolumeTotalOriginal", 1e12, false},
      {"LimitPrice", 3500, true},
      {"LimitPrice", 3500.5, true},
      {"LimitPrice", std::string("3500"), false},
      {"NoSuchMember", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The snapshot lets a refused set be checked byte for byte against the record as it was
    // before.
    CThostFtdcInputOrderField before = f;
    std::string err;
    // A text set without copying the text first answers as the set by value, to the error text.
    if (const std::string* text = std::get_if<std::string>(&c.value); text && info.find(c.member)) {
      CThostFtdcInputOrderField by_view = f;
      std::string view_err;
      EXPECT_EQ(ctp_set_text_value(&by_view, *info.find(c.member), *text, &view_err), c.ok);
      CThostFtdcInputOrderField by_value = f;
      std::string value_err;
      ctp_set(&by_value, info, c.member, c.value, &value_err);
      EXPECT_EQ(view_err, value_err);
      EXPECT_EQ(std::memcmp(&by_view, &by_value, sizeof f), 0);
    }
    // The real set runs on f itself, so accepted rows build up and a later accepted value replaces
    // an earlier one in the same member.
    EXPECT_EQ(ctp_set(&f, info, c.member, c.value, &err), c.ok) << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
      EXPECT_EQ(std::memcmp(&before, &f, sizeof f), 0) << "a refused set changed the record";
    }
  }
  // Each read returns the last accepted row for its member. OrderMemo keeps fits because the two
  // later text rows were refused. Direction ends at '0'. VolumeTotalOriginal is 3 because 3.0 set
  // the same value. LimitPrice is 3500.5.
  EXPECT_EQ(std::get<std::string>(ctp_get(&f, *info.find("OrderMemo"))), fits);
  EXPECT_EQ(std::get<char>(ctp_get(&f, *info.find("Direction"))), '0');
  EXPECT_EQ(std::get<int>(ctp_get(&f, *info.find("VolumeTotalOriginal"))), 3);
  EXPECT_EQ(std::get<double>(ctp_get(&f, *info.find("LimitPrice"))), 3500.5);
}

TEST(CtpRecords, TextHelpersNeverOverflowAndReadUnterminatedArrays) {
  char buf[9];
  std::memset(buf, 'z', sizeof buf);
  // A 9-byte array holds 8 characters plus the terminator. The 'z' fill shows the refused set
  // wrote nothing.
  EXPECT_FALSE(ctp_set_text(buf, "123456789"));  // 9 bytes need 10
  EXPECT_EQ(buf[0], 'z');
  EXPECT_TRUE(ctp_set_text(buf, "12345678"));
  EXPECT_EQ(ctp_text(buf), "12345678");
  EXPECT_TRUE(ctp_set_text(buf, "ab"));
  EXPECT_EQ(ctp_text(buf), "ab");
  // Setting "ab" after "12345678" clears bytes 2..8 to NUL, so no earlier characters remain after
  // the terminator.
  for (std::size_t k = 2; k < sizeof buf; ++k) EXPECT_EQ(buf[k], '\0');  // no stale tail
  std::memset(buf, 'q', sizeof buf);  // as foreign code may leave it
  // With no NUL in the array, ctp_text stops at the array size and yields all 9 bytes.
  EXPECT_EQ(ctp_text(buf), std::string(9, 'q'));
  // Chinese text is UTF-8 bytes.
  CThostFtdcRspInfoField info{};
  // Text that is not ASCII is stored as its UTF-8 bytes and read back unchanged.
  EXPECT_TRUE(ctp_set_text(info.ErrorMsg, "CTP:撤单找不到相应报单"));
  EXPECT_EQ(ctp_text(info.ErrorMsg), "CTP:撤单找不到相应报单");
}

// Pins constant values against the vendor's, both the character codes and the integer ones. It
// then requires every name in ctp_all_constants to be unique: insert().second is false on a
// repeat.
TEST(CtpConstants, VendorValues) {
  EXPECT_EQ(THOST_TERT_RESTART, 0);
  EXPECT_EQ(THOST_TERT_QUICK, 2);
  EXPECT_EQ(THOST_FTDC_D_Buy, '0');
  EXPECT_EQ(THOST_FTDC_OF_CloseYesterday, '4');
  EXPECT_EQ(THOST_FTDC_OPT_AnyPrice, '1');
  EXPECT_EQ(THOST_FTDC_TC_GFD, '3');
  EXPECT_EQ(THOST_FTDC_VC_CV, '3');
  EXPECT_EQ(THOST_FTDC_OST_Unknown, 'a');
  EXPECT_EQ(THOST_FTDC_TRDT_SplitCombination, '#');
  EXPECT_EQ(THOST_FTDC_TRDT_CombinationDerived, '4');
  EXPECT_EQ(THOST_FTDC_AF_Delete, '0');
  EXPECT_EQ(THOST_FTDC_PD_Long, '2');
  EXPECT_EQ(THOST_FTDC_EOCF_AutoClose, '0');
  std::set<std::string> names;
  for (const auto& c : ctp_all_constants()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  EXPECT_TRUE(names.count("THOST_TERT_QUICK"));
  EXPECT_TRUE(names.count("THOST_FTDC_HF_Speculation"));
}

// ---------------------------------------------------------------- framing

TEST(CtpWire, FramesSurviveAnySplitOfTheStream) {
  CThostFtdcOrderField o{};
  ctp_set_text(o.InstrumentID, "rb2705");
  o.LimitPrice = 3301;
  CThostFtdcRspInfoField e{};
  e.ErrorID = 26;
  std::string bytes;
  // encode appends each frame to the same buffer. The first frame carries the order as its body
  // plus an extra value of 41, the second carries only the response info, and the third carries
  // neither.
  fgwire::encode(bytes, fgwire::Msg::OnRtnOrder, 0, true, nullptr, &o, sizeof o, 41);
  fgwire::encode(bytes, fgwire::Msg::OnRspOrderAction, 9, true, &e, nullptr, 0);
  fgwire::encode(bytes, fgwire::Msg::Heartbeat, 0, true, nullptr, nullptr, 0);
  // Feeding the stream in 1-byte, 7-byte and whole chunks puts frame boundaries at varied points
  // inside chunks. The reader must therefore carry partial frames across feed calls.
  for (std::size_t step : {std::size_t(1), std::size_t(7), bytes.size()}) {
    fgwire::FrameReader r(fgwire::Sender::Front);
    std::vector<fgwire::Msg> got;
    CThostFtdcOrderField back{};
    int info_id = -1;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      r.feed(bytes.data() + at, std::min(step, bytes.size() - at));
      fgwire::Frame f;
      int rc;
      // next returns 1 for each complete frame; the inner loop drains every frame that one feed
      // completed.
      while ((rc = r.next(f)) == 1) {
        got.push_back(f.type);
        if (f.type == fgwire::Msg::OnRtnOrder) {
          // ASSERT because back is read after the loop; body_as fills it from the frame body.
          ASSERT_TRUE(fgwire::body_as(f, back));
          EXPECT_EQ(f.aux, 41);
        }
        // Only the second frame carries response info, so info_id ends as 26 from e.
        if (f.info) info_id = f.info->ErrorID;
      }
      // Once drained, next must answer 0 after every feed, including feeds that stop mid-frame.
      ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(got, (std::vector<fgwire::Msg>{fgwire::Msg::OnRtnOrder, fgwire::Msg::OnRspOrderAction,
                                             fgwire::Msg::Heartbeat}));
    EXPECT_EQ(ctp_text(back.InstrumentID), "rb2705");
    EXPECT_EQ(info_id, 26);
  }
}

TEST(CtpWire, MalformedFramesAreRefused) {
  CThostFtdcOrderField o{};
  // Each call encodes a fresh, valid order frame, applies one corruption, and returns the reader's
  // first answer for it.
  auto frame_with = [&](auto mutate) {
    std::string b;
    fgwire::encode(b, fgwire::Msg::OnRtnOrder, 0, true, nullptr, &o, sizeof o);
    mutate(b);
    fgwire::FrameReader r(fgwire::Sender::Front);
    r.feed(b.data(), b.size());
    fgwire::Frame f;
    return r.next(f);
  };
  // The untouched frame yields 1, so the refusals below come from the corruptions alone.
  EXPECT_EQ(frame_with([](std::string&) {}), 1);
  // Unknown type.
  EXPECT_EQ(frame_with([](std::string& b) { b[4] = '\x7f'; b[5] = '\x01'; }), -1);
  // A body of another size than the type's record: declare the trade record's type.
  EXPECT_EQ(frame_with([](std::string& b) {
              // Writing the trade type into bytes 4..5 leaves an order-sized body under a type
              // whose record has another size.
              const auto t = static_cast<std::uint16_t>(fgwire::Msg::OnRtnTrade);
              std::memcpy(&b[4], &t, 2);
            }),
            -1);
  // A length beyond any frame.
  EXPECT_EQ(frame_with([](std::string& b) { std::memset(&b[0], '\xff', 4); }), -1);
  // Unknown flags.
  EXPECT_EQ(frame_with([](std::string& b) { b[6] = '\x40'; }), -1);
}

TEST(CtpWire, AddressesAreLoopbackStyleTcpOnly) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(fgwire::parse_address("tcp://127.0.0.1:41205", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 41205);
  EXPECT_TRUE(fgwire::parse_address("tcp://localhost:1", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  // Refused, in order: no scheme, no port, port 0, a port above 65535, another scheme, and a port
  // with a trailing non-digit.
  for (const char* bad : {"127.0.0.1:41205", "tcp://127.0.0.1", "tcp://127.0.0.1:0", "tcp://127.0.0.1:70000",
                          "udp://127.0.0.1:1", "tcp://127.0.0.1:12x"})
    EXPECT_FALSE(fgwire::parse_address(bad, host, port)) << bad;
}

// Each name maps to a message and back to the same text; an unknown name gives Msg::None.
TEST(CtpWire, MessageNamesRoundTrip) {
  for (const char* n : {"ReqQryInstrument", "ReqOrderInsert", "ReqQryInvestorProductGroupMargin", "OnRtnTrade",
                        "MdReqUserLogin", "SubscribeMarketData"}) {
    const fgwire::Msg m = fgwire::msg_by_name(n);
    EXPECT_NE(m, fgwire::Msg::None) << n;
    EXPECT_STREQ(fgwire::msg_name(m), n);
  }
  EXPECT_EQ(fgwire::msg_by_name("ReqNothing"), fgwire::Msg::None);
}

}  // namespace
