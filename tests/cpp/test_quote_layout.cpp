// The quote layout's rule of what keeps the quote engine from taking a quote (quote_defect): one
// table, by key and over the fixed layout.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "frame/quote_layout.hpp"

using fg::Record;
using fg::Value;

namespace {

// A quote by key with every member the engine reads a number, an id and an instant.
Record sound() {
  Record q{{"InstrumentID", "rb2705"}};
  for (std::string_view k : fg::kQuoteChangeFields) q.set(Value(std::string(k)), Value(1.0));
  for (const char* k : {"Turnover", "LowerLimitPrice", "UpperLimitPrice", "PreSettlementPrice"}) q.set(Value(k), Value(2));
  q.set(Value("datetime"), Value(fg::DateTime{0}));
  return q;
}

Record with(const char* key, Value v) {
  Record q = sound();
  q.set(Value(key), std::move(v));
  return q;
}

Record without(const char* key) {
  Record out;
  for (const auto& [k, v] : sound())
    if (k != Value(key)) out.set(k, v);
  return out;
}

}  // namespace

TEST(QuoteLayout, WhatKeepsTheEngineFromTakingAQuote) {
  struct Case {
    const char* name;
    Record quote;
    bool need_datetime, members;
    std::string defect;
  };
  Record two_bad = with("PreSettlementPrice", Value());
  two_bad.set(Value("AskPrice1"), Value("x"));
  const Case cases[] = {
      {"sound", sound(), true, true, ""},
      {"integer prices count as numbers", with("LastPrice", Value(3500)), true, true, ""},
      {"id no text", with("InstrumentID", Value(7)), true, true, "InstrumentID"},
      {"no id", without("InstrumentID"), false, false, "InstrumentID"},
      {"no instant, needed", without("datetime"), true, true, "datetime"},
      {"no instant, not needed", without("datetime"), false, true, ""},
      {"text price", with("LastPrice", Value("3500")), true, true, "LastPrice"},
      {"null volume", with("BidVolume5", Value()), true, true, "BidVolume5"},
      {"missing turnover", without("Turnover"), true, true, "Turnover"},
      {"first in order wins", two_bad, true, true, "AskPrice1"},
      {"members not looked at", with("LastPrice", Value("x")), true, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(fg::quote_defect(c.quote, c.need_datetime, c.members)), c.defect) << c.name;
}
