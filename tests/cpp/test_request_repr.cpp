// The request road's repr of a request record: byte for byte what repr writes, for plain ASCII
// texts copied whole and for every text or value repr must escape or format itself.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"
#include "trader/session/request_repr.hpp"

using fg::List;
using fg::Record;
using fg::Value;

namespace {

std::string request_repr(const Record& r) {
  std::string out = "prefix:";  // appended, never replacing what the line holds
  fg::append_request_repr(out, r);
  return out;
}

TEST(RequestRepr, ReadsAsRepr) {
  // Each row's line written by hand as Python's repr gives it.
  const std::vector<std::pair<Record, std::string>> cases = {
      {Record{}, "{}"},
      {Record{{"InstrumentID", "rb2601"}, {"ExchangeID", "SHFE"}, {"Volume", 1}, {"LimitPrice", 3500.0},
              {"advanced", Value()}, {"avoid_self_trade", true}, {"order_id", "1_5_12345"}},
       "{'InstrumentID': 'rb2601', 'ExchangeID': 'SHFE', 'Volume': 1, 'LimitPrice': 3500.0, 'advanced': None, "
       "'avoid_self_trade': True, 'order_id': '1_5_12345'}"},
      // Texts repr escapes or quotes otherwise: each falls back to repr.
      {Record{{"a", "it's"}, {"b", "say \"hi\""}, {"c", "both ' and \""}, {"d", "back\\slash"}},
       R"({'a': "it's", 'b': 'say "hi"', 'c': 'both \' and "', 'd': 'back\\slash'})"},
      {Record{{"tab", "a\tb"}, {"nl", "a\nb"}, {"cr", "\r"}, {"nul", std::string("a\0b", 3)}, {"del", "\x7f"}},
       R"({'tab': 'a\tb', 'nl': 'a\nb', 'cr': '\r', 'nul': 'a\x00b', 'del': '\x7f'})"},
      // A byte that is no UTF-8 reads as U+FFFD, as the text does once it is a Python str.
      {Record{{"memo", "报单备注"}, {"mixed", "rb2601报单"}, {"bad", "\xff"}, {"empty", ""}, {"space", " "}},
       "{'memo': '报单备注', 'mixed': 'rb2601报单', 'bad': '\xef\xbf\xbd', 'empty': '', 'space': ' '}"},
      // Keys of other kinds, and values repr formats itself. True is the key 1, as in a dict: the
      // first key stays, the last value wins.
      {Record{{Value(1), "int key"}, {Value(2.5), Value(-0.0)}, {Value(true), Value(1e-5)}, {Value(), Value(1e22)}},
       "{1: 1e-05, 2.5: -0.0, None: 1e+22}"},
      {Record{{"list", Value(List{Value(1), Value("x'y"), Value(List{})})},
              {"tuple", Value::tuple(List{Value("one")})},
              {"set", Value::set(List{})},
              {"nested", Value(Record{{"k", "v"}, {"q", "it's"}})},
              {"nan", Value(std::numeric_limits<double>::quiet_NaN())}},
       R"({'list': [1, "x'y", []], 'tuple': ('one',), 'set': set(), 'nested': {'k': 'v', 'q': "it's"}, 'nan': nan})"},
      {Record{{fg::literal_key<"interned">(), fg::literal_key<"word">()}, {"plain", Value(std::string("word"))}},
       "{'interned': 'word', 'plain': 'word'}"},
  };
  for (const auto& [r, line] : cases) {
    EXPECT_EQ(request_repr(r), "prefix:" + line);
    EXPECT_EQ(fg::repr(Value(r)), line);  // and repr itself agrees
  }
}

}  // namespace
