#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/literal_key.hpp"
#include "core/table.hpp"
#include "platform/channels/packed_value.hpp"

using fg::List;
using fg::Record;
using fg::Value;

namespace {

// Equal as the packed form promises: same kinds all the way down, a float's very bits, interned
// texts where the original had them (plain ones where it had plain ones), record classes, key
// order and key layouts.
::testing::AssertionResult alike(const Value& a, const Value& b, const std::string& at = "") {
  auto fail = [&](const std::string& why) { return ::testing::AssertionFailure() << at << ": " << why; };
  if (a.kind() != b.kind()) return fail("kind");
  if ((a.interned() == nullptr) != (b.interned() == nullptr) || a.interned() != b.interned()) return fail("interned");
  if (a.record_class() != b.record_class()) return fail("record class");
  if (a.is_float()) {
    const double x = a.as_float(), y = b.as_float();
    if (std::memcmp(&x, &y, sizeof x) != 0) return fail("float bits");
    return ::testing::AssertionSuccess();
  }
  if (a.is_sequence()) {
    if (a.as_list().size() != b.as_list().size()) return fail("length");
    for (size_t i = 0; i < a.as_list().size(); ++i)
      if (auto r = alike(a.as_list()[i], b.as_list()[i], at + "[" + std::to_string(i) + "]"); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (a.is_map()) {
    const Record &x = a.as_map(), &y = b.as_map();
    if (x.size() != y.size()) return fail("size");
    if (x.layout() != y.layout()) return fail("layout");
    for (size_t i = 0; i < x.size(); ++i) {
      const auto &e = x.entries()[i], &f = y.entries()[i];
      if (auto r = alike(e.first, f.first, at + " key " + std::to_string(i)); !r) return r;
      if (auto r = alike(e.second, f.second, at + " value " + std::to_string(i)); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  return a == b ? ::testing::AssertionSuccess() : fail("value");
}

Value round_trip(const Value& v) {
  std::string packed;
  EXPECT_TRUE(fg::pack(v, packed));
  return fg::unpack(packed);
}

Value classed(Record r, uint8_t cls) {
  Value v(std::move(r));
  v.set_record_class(cls);
  return v;
}

const fg::KeyLayout& layout() {
  static const fg::KeyLayout l({"InstrumentID", "pos_long", "open_price_long", "margin"});
  return l;
}

Record stamped(size_t keys, bool extra) {
  const Value vals[] = {fg::literal_key<"rb2705">(), Value(3), Value(3500.5), Value(0.0)};
  Record r;
  for (size_t i = 0; i < keys; ++i) r.append_new(layout().key(i), vals[i]);
  EXPECT_TRUE(r.stamp(layout()));
  if (extra) r.set(fg::literal_key<"return">(), Value(true));
  return r;
}

}  // namespace

// Every kind that packs comes back as it was; the tricky rows are the float bits (a NaN's
// payload, -0.0), the extreme ints, a text with a NUL, keys that were kept plain (order ids),
// keys that are not texts, and records that carry a key layout (whole, with keys after it, and
// short of it).
TEST(PackedValue, EveryPackedKindComesBackAsItWas) {
  double payload_nan;
  const uint64_t bits = 0x7ff8000000000123ull;
  std::memcpy(&payload_nan, &bits, sizeof bits);
  Record plain_keys;
  plain_keys.append_plain(Value(std::string("1_2_000017")), Value(Record{{"OrderRef", "17"}}));
  plain_keys.append_new(Value(7), Value("int key"));
  plain_keys.append_new(Value::tuple({Value(1), Value("a")}), Value());
  const struct {
    const char* name;
    Value v;
  } cases[] = {
      {"none", Value()},
      {"false", Value(false)},
      {"true", Value(true)},
      {"int min", Value(std::numeric_limits<long long>::min())},
      {"int max", Value(std::numeric_limits<long long>::max())},
      {"nan payload", Value(payload_nan)},
      {"minus zero", Value(-0.0)},
      {"inf", Value(-std::numeric_limits<double>::infinity())},
      {"date", Value(fg::Date{-3})},
      {"date-time before 1970", Value(fg::DateTime{-1})},
      {"interned text", fg::literal_key<"SHFE">()},
      {"plain text with NUL", Value(std::string("a\0b中文", 8))},
      {"empty text", Value(std::string())},
      {"list in list", Value(List{Value(1), Value(List{Value(2.5), Value(List{})})})},
      {"tuple", Value::tuple({Value("x"), Value()})},
      {"empty map", Value(Record{})},
      {"nested maps", Value(Record{{"pos", Value(Record{{"rb2705", Value(Record{{"pos_long", 1}})}})}, {"return", true}})},
      {"plain, int and tuple keys", Value(plain_keys)},
      {"record class", classed(Record{{"Balance", 1.0}, {"AccountID", ""}}, 2)},
      {"whole layout", Value(stamped(4, false))},
      {"layout and a key after it", classed(stamped(4, true), 3)},
      {"short of its layout", Value(stamped(2, false))},
  };
  for (const auto& c : cases) EXPECT_TRUE(alike(c.v, round_trip(c.v), c.name));
}

// A key kept plain comes back plain (the process's key table does not grow for it), and an
// unpacked record finds its keys, those its layout holds and the others.
TEST(PackedValue, UnpackedRecordsFindTheirKeys) {
  Record r = stamped(4, true);
  r.append_plain(Value(std::string("1_2_000018")), Value(5));
  const Value back = round_trip(Value(r));
  const size_t interned = fg::interned_count();
  const Record& m = back.as_map();
  EXPECT_EQ(m.at(fg::literal_key<"open_price_long">()), Value(3500.5));
  EXPECT_EQ(m.at(fg::literal_key<"return">()), Value(true));
  EXPECT_EQ(m.at(Value(std::string("1_2_000018"))), Value(5));
  EXPECT_EQ(m.entries().back().first.interned(), nullptr);
  EXPECT_EQ(fg::interned_count(), interned);
  EXPECT_EQ(m.layout(), &layout());
}

// What is shared rather than copied, or rare, is not packed, wherever it sits; out stays as it was.
TEST(PackedValue, TablesObjectsAndSetsAreNotPacked) {
  const Value object(fg::Opaque{std::make_shared<int>(1), "probe"});
  const Value table(std::make_shared<const fg::Table>());
  const Value set = Value::set({Value(1)});
  for (const Value& inner : {object, table, set}) {
    for (const Value& v : {inner, Value(List{Value(1), inner}), Value(Record{{"a", 1}, {"b", Value(Record{{"c", inner}})}})}) {
      std::string out = "kept";
      EXPECT_FALSE(fg::pack(v, out)) << inner.type_name();
      EXPECT_EQ(out, "kept");
    }
  }
}
