// The rate rules: rate packets merged by instrument or by product, and the waited answer.
#include <gtest/gtest.h>

#include "trader/accounting/rate_rules.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

// A packet keyed by a product id spreads to every instrument of that product, and merge_rates
// returns how many instruments it wrote. Here "m" reaches the two m contracts, so the count is 2.
// A packet keyed by one instrument id writes only that instrument. An id that matches neither an
// instrument nor a product writes none.
TEST_F(Books, RatePacketsMergeByInstrumentOrByProduct) {
  Record ins = instrument_book({instrument("m2405", "m"), instrument("m2409", "m"), instrument("rb2405", "rb")});
  auto packet = [](const char* id, double v) {
    // Besides the four margin ratios, the packet carries an "Extra" member; the check on m2405
    // below shows that only the rate keys reach the instrument.
    return rec({{"InstrumentID", Value(id)}, {"LongMarginRatioByMoney", Value(v)}, {"ShortMarginRatioByMoney", Value(v)},
                {"LongMarginRatioByVolume", Value(0.0)}, {"ShortMarginRatioByVolume", Value(0.0)}, {"Extra", Value(1)}});
  };
  // Gives None when the merge never wrote the key, so an untouched instrument compares equal to
  // Value().
  auto rate = [&](const char* id) {
    const Value* v = ins.at(Value(id)).as_map().find(Value("LongMarginRatioByMoney"));
    return v ? *v : Value();
  };
  // rb2405 belongs to product "rb", so it gets no money ratio.
  EXPECT_EQ(bk::merge_rates(ins, packet("m", 0.1), bk::RateKind::Margin), 2u);
  EXPECT_EQ(rate("m2405"), Value(0.1));
  EXPECT_EQ(rate("m2409"), Value(0.1));
  EXPECT_EQ(rate("rb2405"), Value());
  EXPECT_FALSE(ins.at(Value("m2405")).as_map().contains(Value("Extra")));
  // The later packet names one instrument and overwrites only it: m2409 moves to 0.2, while m2405
  // keeps the 0.1 from the product packet.
  EXPECT_EQ(bk::merge_rates(ins, packet("m2409", 0.2), bk::RateKind::Margin), 1u);
  EXPECT_EQ(rate("m2409"), Value(0.2));
  EXPECT_EQ(rate("m2405"), Value(0.1));
  EXPECT_EQ(bk::merge_rates(ins, packet("zz", 0.3), bk::RateKind::Margin), 0u);
  // Without one rate key the merge throws KeyError, and m2405 still reads 0.1 afterwards, so this
  // packet's 0.9 was never written.
  Record missing = packet("m2405", 0.9);
  missing.erase(Value("ShortMarginRatioByVolume"));
  EXPECT_THROW(bk::merge_rates(ins, missing, bk::RateKind::Margin), fg::KeyError);
  EXPECT_EQ(rate("m2405"), Value(0.1));
  // The answer handed to a waiting caller: the last packet's values, or zeros.
  EXPECT_THROW(bk::rate_answer(bk::RateKind::Margin, &missing), fg::KeyError);
  // The key count of each kind's all-zero answer; Margin's 4 matches the four margin ratios in the
  // packet above.
  const struct {
    bk::RateKind kind;
    size_t keys;
  } kinds[] = {{bk::RateKind::Margin, 4}, {bk::RateKind::Commission, 6}, {bk::RateKind::OptionTradeCost, 5},
               {bk::RateKind::OptionCommission, 8}};
  for (const auto& k : kinds) {
    // With no packet, every key of the kind reads float 0.0, never int 0.
    Record zero = bk::rate_answer(k.kind, nullptr);
    EXPECT_EQ(zero.size(), k.keys);
    for (const auto& [key, v] : zero) EXPECT_TRUE(v.is_float() && v.as_float() == 0.0);
  }
  // With a packet, the answer copies only the kind's keys in their fixed order, dropping
  // InstrumentID and Extra.
  Record full = packet("m", 0.5);
  EXPECT_EQ(fg::repr(Value(bk::rate_answer(bk::RateKind::Margin, &full))),
            "{'LongMarginRatioByMoney': 0.5, 'ShortMarginRatioByMoney': 0.5, 'LongMarginRatioByVolume': 0.0, "
            "'ShortMarginRatioByVolume': 0.0}");
  // rate_kind_of maps a callback name to its rate kind and gives an empty result for a callback
  // that carries no rates, such as the order query.
  EXPECT_EQ(bk::rate_kind_of("OnRspQryOptionInstrTradeCost"), bk::RateKind::OptionTradeCost);
  EXPECT_FALSE(bk::rate_kind_of("OnRspQryOrder"));
}


// A reader may take a cached rate's figures from the instrument record itself only where the
// cached look-up copies them unchanged: every result key there, so each key reads the same, and
// never for an option margin, whose result is not a copy.
TEST_F(Books, CachedRateReadFromTheRecordIsTheCachedLookUp) {
  // The option margin is checked apart, after the loop.
  const bk::RateQuery queries[] = {bk::RateQuery::SymbolMargin, bk::RateQuery::SymbolCommission,
                                   bk::RateQuery::OptionCommission};
  for (bk::RateQuery q : queries) {
    // Erasing the probe first makes the record read as not cached, whatever the fixture put there.
    Record ins = instrument("m2405", "m");
    ins.erase(Value(bk::rate_query_info(q).probe));
    EXPECT_FALSE(bk::rate_cached_whole(q, ins)) << static_cast<int>(q);  // not cached: the look-up asks
    double v = 0.25;
    // Each result key gets a distinct value (0.75, 1.25, 1.75, …), so a look-up that read one key
    // in place of another shows up in the comparison below.
    for (const std::string& k : bk::rate_result_keys(q)) ins.set(Value(k), Value(v += 0.5));
    // The probe marks the record as cached; where the probe is also a result key, this 7 replaces
    // that key's value.
    ins.set(Value(bk::rate_query_info(q).probe), Value(7));
    ASSERT_TRUE(bk::rate_cached_whole(q, ins)) << static_cast<int>(q);
    const Record cached = bk::rate_cached(q, ins);
    // Comparing by repr tells int from float, so a copy that changed a value's kind fails here.
    for (const auto& [k, value] : cached) EXPECT_EQ(fg::repr(ins.at(k)), fg::repr(value)) << fg::repr(k);
    Record short_one = ins;
    // Losing the last result key must make the record not whole. The look-up itself must throw,
    // unless that key is the probe, whose loss already reads as not cached.
    short_one.erase(Value(bk::rate_result_keys(q).back()));
    if (bk::rate_result_keys(q).back() != bk::rate_query_info(q).probe)
      EXPECT_THROW(bk::rate_cached(q, short_one), fg::KeyError);
    EXPECT_FALSE(bk::rate_cached_whole(q, short_one)) << static_cast<int>(q);
  }
  Record option = instrument("m2405", "m");
  for (const std::string& k : bk::rate_result_keys(bk::RateQuery::OptionMargin)) option.set(Value(k), Value(1.0));
  option.set(Value(bk::rate_query_info(bk::RateQuery::OptionMargin).probe), Value(1.0));
  // Even with every result key and the probe present, the option margin never reads as whole.
  EXPECT_FALSE(bk::rate_cached_whole(bk::RateQuery::OptionMargin, option));
}
