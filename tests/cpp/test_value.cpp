#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/textforms.hpp"
#include "core/value.hpp"

using fg::List;
using fg::Record;
using fg::Value;

namespace {

const double kNan = std::nan("");
const int64_t kMax = std::numeric_limits<int64_t>::max();
const int64_t kMin = std::numeric_limits<int64_t>::min();

Value I(int64_t i) { return Value(static_cast<long long>(i)); }
Value D(int y, unsigned m, unsigned d) { return Value(*fg::Date::from_civil(y, m, d)); }
Value T(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, unsigned us = 0) {
  return Value(*fg::DateTime::from_civil({y, mo, d, h, mi, s, us}));
}

}  // namespace

// Python's == between the kinds, and hashes that agree wherever == holds.
TEST(Value, EqualityAndHashFollowPython) {
  const struct {
    Value a, b;
    bool eq;
  } cases[] = {
      {Value(1), Value(1.0), true},
      {Value(true), Value(1), true},
      {Value(true), Value(1.0), true},
      {Value(false), Value(0.0), true},
      {Value(0), Value(-0.0), true},
      {Value("1"), Value(1), false},
      {Value(""), Value(), false},
      {Value(), Value(), true},
      {Value(0), Value(), false},
      {Value(kNan), Value(kNan), false},
      {Value(1.5), Value(1), false},
      {I(1LL << 53), Value(9007199254740992.0), true},
      {I((1LL << 53) + 1), Value(9007199254740992.0), false},  // the double is 2^53, not 2^53 + 1
      {I(kMax), Value(9223372036854775808.0), false},            // 2^63 is beyond int64
      {I(kMin), Value(-9223372036854775808.0), true},
      {Value(HUGE_VAL), I(kMax), false},
      {Value(List{Value(1), Value("a")}), Value(List{Value(1.0), Value("a")}), true},
      {Value(List{Value(1)}), Value::tuple({Value(1)}), false},  // [1] != (1,)
      {Value::tuple({Value(1), Value(2)}), Value::tuple({Value(1.0), Value(true + 1)}), true},
      {Value::set({Value(1), Value(2)}), Value::set({Value(2.0), Value(1)}), true},
      {Value::set({Value(1), Value(2)}), Value::set({Value(1), Value(3)}), false},
      {Value(Record{{Value("a"), Value(1)}, {Value("b"), Value(2)}}),
       Value(Record{{Value("b"), Value(2.0)}, {Value("a"), Value(true)}}), true},  // order-free
      {Value(Record{{Value("a"), Value(1)}}), Value(Record{{Value("a"), Value(2)}}), false},
      {Value(List{Value(kNan)}), Value(List{Value(kNan)}), false},
      {D(2026, 1, 2), D(2026, 1, 2), true},
      {D(2026, 1, 2), D(2026, 1, 3), false},
      {D(1970, 1, 1), Value(0), false},              // a date is no number, whatever it holds
      {D(1970, 1, 1), Value(false), false},
      {D(2026, 1, 2), Value("2026-01-02"), false},   // nor its text
      {Value(List{D(2026, 1, 2)}), Value(List{D(2026, 1, 2)}), true},
      {T(2026, 1, 2, 9, 30, 0, 500), T(2026, 1, 2, 9, 30, 0, 500), true},
      {T(2026, 1, 2, 9, 30, 0, 500), T(2026, 1, 2, 9, 30, 0, 501), false},
      {T(2026, 1, 2), D(2026, 1, 2), false},      // midnight is not the date of its day, as in Python
      {T(1970, 1, 1, 0, 0, 0, 1), Value(1), false},  // nor the count it holds
      {T(1970, 1, 1, 0, 0, 0, 1), Value(fg::Date{1}), false},
      {Value(fg::DateTime{20455}), Value(fg::Date{20455}), false},  // the same word, another kind
      {T(2026, 1, 2, 9, 30), Value("2026-01-02 09:30:00"), false},
      {Value(Record{{Value("ctp_datetime"), T(2026, 1, 2, 21)}}), Value(Record{{Value("ctp_datetime"), T(2026, 1, 2, 21)}}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.eq) << fg::repr(c.a) << " == " << fg::repr(c.b);
    EXPECT_EQ(c.b == c.a, c.eq) << fg::repr(c.b) << " == " << fg::repr(c.a);
    if (c.eq && !c.a.is_map()) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << fg::repr(c.a);
    }
  }
}

TEST(Value, SetsDropDuplicatesKeepingTheFirst) {
  for (int n : {5, 40}) {  // pairwise below the hashing threshold, hashed above it
    List l;
    for (int i = 0; i < n; ++i) l.push_back(Value(i));
    for (int i = 0; i < n; ++i) l.push_back(Value(static_cast<double>(i)));
    l.push_back(Value(true));
    Value s = Value::set(l);
    ASSERT_EQ(s.as_list().size(), static_cast<size_t>(n));
    EXPECT_TRUE(s.as_list()[1].is_int());  // 1 came before 1.0 and True
    List rev(s.as_list().rbegin(), s.as_list().rend());
    EXPECT_EQ(s, Value::set(rev));
    rev.back() = Value(n + 100);
    EXPECT_NE(s, Value::set(rev));
  }
}

TEST(Value, StrictAccessorsRefuseOtherKinds) {
  EXPECT_THROW(Value("1").as_int(), fg::TypeError);
  EXPECT_THROW(Value(1.5).as_int(), fg::TypeError);
  EXPECT_THROW(Value(1).as_str(), fg::TypeError);
  EXPECT_THROW(Value(List{}).as_map(), fg::TypeError);
  EXPECT_EQ(Value(true).as_int(), 1);
  EXPECT_EQ(Value(3).as_float(), 3.0);
  EXPECT_THROW(Value(1)["k"], fg::TypeError);
  EXPECT_THROW(Value(20455).as_date(), fg::TypeError);
  EXPECT_THROW(Value("2026-01-02").as_date(), fg::TypeError);
  EXPECT_THROW(D(2026, 1, 2).as_int(), fg::TypeError);
  EXPECT_EQ(D(2026, 1, 2).as_date().days, 20455);
  EXPECT_STREQ(D(2026, 1, 2).type_name(), "date");
  EXPECT_THROW(T(2026, 1, 2).as_date(), fg::TypeError);
  EXPECT_THROW(D(2026, 1, 2).as_datetime(), fg::TypeError);
  EXPECT_THROW(Value(1767312000000000).as_datetime(), fg::TypeError);
  EXPECT_EQ(T(2026, 1, 2, 9, 30, 0, 500).as_datetime().micros, 1767346200000500);
  EXPECT_STREQ(T(2026, 1, 2).type_name(), "datetime");
}

// A date is a word like the numbers: copies, moves and assignments between it and the kinds with
// a body keep each value whole.
TEST(Value, DatesCopyMoveAndAssignLikeScalars) {
  Value d = D(2026, 1, 2);
  Value copy = d;
  EXPECT_EQ(copy, d);
  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_none());
  EXPECT_EQ(moved.as_date().days, 20455);
  Value text("a text long enough to live on the heap, not in the string's own buffer");
  text = d;
  EXPECT_EQ(text, d);
  d = Value(List{Value(1)});
  EXPECT_EQ(fg::repr(d), "[1]");
  d = std::move(moved);
  EXPECT_EQ(d.as_date().days, 20455);
  Record r{{Value("ExpireDate"), D(2027, 4, 10)}};
  Record r2 = r;
  r.set(Value("ExpireDate"), D(2027, 4, 11));
  EXPECT_EQ(r2.at(Value("ExpireDate")), D(2027, 4, 10));
  EXPECT_EQ(Value::set({D(2026, 1, 2), D(2026, 1, 2), Value(20455)}).as_list().size(), 2u);
}

// A date-time too, and a date and a date-time holding the same word stay two values.
TEST(Value, DateTimesCopyMoveAndAssignLikeScalars) {
  Value t = T(2026, 1, 2, 21, 0, 0, 500000);
  Value text("a text long enough to live on the heap, not in the string's own buffer");
  text = t;
  EXPECT_EQ(text, t);
  Value moved = std::move(text);
  EXPECT_TRUE(text.is_none());
  t = Value(List{Value(1)});
  t = std::move(moved);
  EXPECT_EQ(t.as_datetime().micros, 1767387600500000);
  Record r{{Value("ctp_datetime"), t}};
  Record r2 = r;
  r.set(Value("ctp_datetime"), T(2026, 1, 3));
  EXPECT_EQ(r2.at(Value("ctp_datetime")), t);
  EXPECT_EQ(Value::set({Value(fg::DateTime{7}), Value(fg::Date{7}), Value(7), Value(fg::DateTime{7})}).as_list().size(), 3u);
}

TEST(Value, TruthFollowsPython) {
  const std::pair<Value, bool> cases[] = {
      {Value(), false},     {Value(0), false},          {Value(0.0), false},          {Value(-0.0), false},
      {Value(""), false},   {Value(List{}), false},     {Value(Record{}), false},     {Value::set({}), false},
      {Value(kNan), true},  {Value(" "), true},         {Value(List{Value()}), true}, {Value(-1), true},
      {D(1970, 1, 1), true},  // day 0 is a date like any other
      {T(1970, 1, 1), true},  // and midnight of that day a date-time like any other
  };
  for (const auto& [v, t] : cases) EXPECT_EQ(v.truthy(), t) << fg::repr(v);
}

// A record against a plain reference model (linear search over pairs), under random set, replace,
// erase and lookup, so order and lookups stay right below, at and past the index threshold.
TEST(Record, OrderAndLookupsMatchAReferenceModel) {
  std::mt19937 rng(42);
  for (int round = 0; round < 40; ++round) {
    Record r;
    std::vector<std::pair<Value, Value>> model;
    const int key_space = 4 + round;  // small and large records alike
    auto key_of = [&](int k) -> Value {
      switch (k % 3) {
        case 0: return Value("key" + std::to_string(k));
        case 1: return Value(k);
        default: return rng() % 2 ? Value(static_cast<double>(k)) : Value(k);  // 7 and 7.0 are one key
      }
    };
    for (int step = 0; step < 600; ++step) {
      int k = static_cast<int>(rng() % key_space);
      Value key = key_of(k);
      auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
      switch (rng() % 4) {
        case 0:
        case 1: {
          r.set(key, Value(step));
          if (it != model.end())
            it->second = Value(step);
          else
            model.emplace_back(key, Value(step));
          break;
        }
        case 2: {
          bool erased = r.erase(key);
          EXPECT_EQ(erased, it != model.end());
          if (it != model.end()) model.erase(it);
          break;
        }
        default: {
          const Value* found = r.find(key);
          ASSERT_EQ(found != nullptr, it != model.end());
          if (found) {
            EXPECT_EQ(*found, it->second);
          }
          // The place of the key is its place in insertion order, through erases before it.
          EXPECT_EQ(r.position_of(key),
                    it == model.end() ? Record::npos : static_cast<size_t>(it - model.begin()));
        }
      }
      ASSERT_EQ(r.size(), model.size());
    }
    for (size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(r.entries()[i].first, model[i].first);
      EXPECT_EQ(r.entries()[i].second, model[i].second);
      EXPECT_EQ(r.at(model[i].first), model[i].second);
    }
    // A copy looks up the same and is independent of the original.
    Record copy = r;
    if (!model.empty()) {
      copy.set(model[0].first, Value("changed"));
      EXPECT_EQ(r.at(model[0].first), model[0].second);
      EXPECT_EQ(copy.at(model[0].first), Value("changed"));
    }
    for (const auto& [k, v] : model) EXPECT_NE(copy.find(k), nullptr);
  }
}

TEST(Record, ReplaceKeepsPlaceAndNewKeysAppend) {
  for (int n : {3, 8, 9, 20}) {
    Record r;
    for (int i = 0; i < n; ++i) r.set(Value("k" + std::to_string(i)), Value(i));
    r.set(Value("k1"), Value("x"));
    EXPECT_EQ(r.entries()[1].second, Value("x"));
    r["k2"] = Value(2.5);
    EXPECT_EQ(r.entries()[2].second, Value(2.5));
    r.set(Value("new"), Value(1));
    EXPECT_EQ(r.entries().back().first, Value("new"));
    r.erase(Value("k0"));
    EXPECT_EQ(r.entries().front().first, Value("k1"));
    EXPECT_EQ(r.at(Value("new")), Value(1));
    r.set(Value("k0"), Value(0));  // back in, now at the end
    EXPECT_EQ(r.entries().back().first, Value("k0"));
    EXPECT_EQ(r.get(Value("absent"), Value(-1)), Value(-1));
  }
}

TEST(Record, MissingKeyIsKeyErrorWithTheKeysRepr) {
  Record r{{Value("a"), Value(1)}};
  const std::pair<Value, const char*> cases[] = {
      {Value("missing"), "'missing'"}, {Value("it's"), "\"it's\""}, {Value(5), "5"}, {Value(2.5), "2.5"},
      {Value::tuple({Value(1)}), "(1,)"},
  };
  for (const auto& [k, text] : cases) {
    try {
      (void)r.at(k);
      ADD_FAILURE() << text;
    } catch (const fg::KeyError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  const Value v(r);
  EXPECT_THROW((void)v["b"], fg::KeyError);
}

TEST(Value, CopiesAreDeepAndIndependent) {
  Record inner;
  for (int i = 0; i < 12; ++i) inner.set(Value(i), Value(List{Value(i)}));
  Value a(Record{{Value("inner"), Value(inner)}, {Value("list"), Value(List{Value(1)})}});
  Value b = a;
  b["inner"].as_map().at(Value(3)).as_list().push_back(Value("more"));
  b["list"].as_list().clear();
  b["inner"].as_map().erase(Value(0));
  EXPECT_EQ(a["inner"].as_map().at(Value(3)).as_list().size(), 1u);
  EXPECT_EQ(a["list"].as_list().size(), 1u);
  EXPECT_TRUE(a["inner"].as_map().contains(Value(0)));
  EXPECT_NE(a, b);
}

// A map's record class is a property of the value: it survives every way a value is passed on
// and every write through as_map(), and never takes part in equality.
TEST(Value, RecordClassRidesWithTheMap) {
  Value m(Record{{Value("Balance"), Value(1.0)}});
  EXPECT_EQ(m.record_class(), 0);
  m.set_record_class(2);
  Value copy = m;
  Value assigned;
  assigned = m;
  Value moved = std::move(copy);
  EXPECT_EQ(copy.record_class(), 0);  // a moved-from value is None
  moved.as_map().set(Value("Balance"), Value(2.0));
  moved.as_map().set(Value("Available"), Value(2.0));
  List in_list{m};
  for (const Value* v : {&assigned, &moved, &in_list[0]}) EXPECT_EQ(v->record_class(), 2);
  EXPECT_EQ(m, Value(Record{{Value("Balance"), Value(1.0)}}));
  EXPECT_EQ(Value(m.as_map()).record_class(), 0);  // the record alone is a plain map
  assigned = Value(1);
  EXPECT_EQ(assigned.record_class(), 0);
  assigned = m;
  assigned = Value(Record{});
  EXPECT_EQ(assigned.record_class(), 0);
  EXPECT_THROW(Value(List{}).set_record_class(2), fg::TypeError);
}

TEST(Value, AssignmentFromOwnElement) {
  {
    Value v(List{Value(List{Value("deep")}), Value(2)});
    v = v.as_list()[0];  // copy from inside itself
    EXPECT_EQ(v, Value(List{Value("deep")}));
    v = std::move(v.as_list()[0]);  // and move
    EXPECT_EQ(v, Value("deep"));
  }
  {
    Value m(Record{{Value("sub"), Value(Record{{Value("x"), Value(1)}})}});
    m = m["sub"];
    EXPECT_EQ(m, Value(Record{{Value("x"), Value(1)}}));
  }
  {
    Record r;
    for (int i = 0; i < 10; ++i) r.set(Value(i), Value(Record{{Value("v"), Value(i)}}));
    r = r.at(Value(4)).as_map();
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.at(Value("v")), Value(4));
    Record s;
    for (int i = 0; i < 10; ++i) s.set(Value(i), Value(Record{{Value("v"), Value(i)}}));
    s = std::move(s.at(Value(7)).as_map());
    EXPECT_EQ(s.at(Value("v")), Value(7));
  }
  {
    Value v(3);
    const Value& self = v;
    v = self;
    EXPECT_EQ(v, Value(3));
    Record r{{Value("a"), Value(1)}};
    r.update(r);
    r.set(r.entries()[0].first, Value(2));
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.at(Value("a")), Value(2));
  }
}

// ---------------------------------------------------------------- copy-on-write

namespace {

// A record with a nested record, a list of records and an interned text: every shape a write
// can reach through a copy.
Value nested_original() {
  Record inner;
  for (int i = 0; i < 12; ++i) inner.set(Value("k" + std::to_string(i)), Value(i * 1.5));
  List rows;
  for (int i = 0; i < 3; ++i) rows.push_back(Value(Record{{Value("row"), Value(i)}, {Value("tag"), Value::key("t")}}));
  Record top;
  for (int i = 0; i < 40; ++i) top.set(Value("F" + std::to_string(i)), Value(i));
  top.set(Value("inner"), Value(inner));
  top.set(Value("rows"), Value(rows));
  top.set(Value("name"), Value::key("rb2410"));
  return Value(std::move(top));
}

struct CowCase {
  const char* what;
  void (*write)(Value& copy);
};

// Each row writes to a copy through one of the non-const roads into a shared body.
const CowCase kCowCases[] = {
    {"replace a field", [](Value& c) { c.as_map().set(Value("F3"), Value("changed")); }},
    {"append a field", [](Value& c) { c.as_map().set(Value("new"), Value(1)); }},
    {"erase a field", [](Value& c) { c.as_map().erase(Value("F0")); }},
    {"clear", [](Value& c) { c.as_map().clear(); }},
    {"operator[] inserts", [](Value& c) { c.as_map()[Value("F99")] = Value(9); }},
    {"at() writes", [](Value& c) { c.as_map().at(Value("F5")) = Value(-5); }},
    {"find() writes", [](Value& c) { *c.as_map().find(Value("F6")) = Value(-6); }},
    {"iterator writes", [](Value& c) {
       for (auto& e : c.as_map()) e.second = Value();
     }},
    {"update", [](Value& c) { c.as_map().update(Record{{Value("F1"), Value(100)}, {Value("z"), Value(1)}}); }},
    {"values written in place", [](Value& c) {
       const Record::ValuesInPlace v = c.as_map().values_in_place();
       for (size_t i = 0; i < v.size(); ++i) v[i] = Value(-1);
     }},
    {"nested record", [](Value& c) { c["inner"].as_map().set(Value("k2"), Value("x")); }},
    {"list in a record", [](Value& c) { c["rows"].as_list().push_back(Value(7)); }},
    {"record in a list", [](Value& c) { c["rows"].as_list()[1].as_map().set(Value("row"), Value(-1)); }},
    {"list element replaced", [](Value& c) { c["rows"].as_list()[0] = Value("gone"); }},
    {"interned text written", [](Value& c) { c["name"].as_str() += "x"; }},
    {"interned key's text written", [](Value& c) {
       // A key read back and changed stays the caller's own text; the stored key is untouched.
       Value k = c.as_map().entries().front().first;
       k.as_str() += "_";
       c.as_map().set(k, Value(1));
     }},
};

}  // namespace

// A write through any road changes only the copy written to: never the original, another copy,
// or the interned text behind a key.
TEST(CopyOnWrite, AWriteChangesOnlyTheCopyWrittenTo) {
  for (const auto& c : kCowCases) {
    const Value original = nested_original();
    const std::string before = fg::repr(original);
    Value a = original, b = original;
    ASSERT_TRUE(a.shares_body_with(original)) << c.what;  // the copies are cheap ones
    c.write(a);
    EXPECT_NE(fg::repr(a), before) << c.what << ": the write took";
    EXPECT_EQ(fg::repr(original), before) << c.what;
    EXPECT_EQ(fg::repr(b), before) << c.what;
    EXPECT_EQ(fg::repr(nested_original()), before) << c.what << ": interned texts unchanged";
    EXPECT_TRUE(b.shares_body_with(original)) << c.what;
  }
}

// The same with a writer and readers at once on different threads, each on its own copy of one
// shared body (run under ThreadSanitizer too).
TEST(CopyOnWrite, WriterAndReadersOnOtherThreads) {
  for (const auto& c : kCowCases) {
    const Value original = nested_original();
    const std::string before = fg::repr(original);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
      readers.emplace_back([&] {
        while (!stop.load()) {
          Value mine = original;
          if (fg::repr(mine) != before || mine != original) bad.fetch_add(1);
        }
      });
    std::thread writer([&] {
      for (int i = 0; i < 200; ++i) {
        Value mine = original;
        c.write(mine);
        Value again = mine;  // a copy of the written copy, written again
        c.write(again);
      }
    });
    writer.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0) << c.what;
    EXPECT_EQ(fg::repr(original), before) << c.what;
  }
}

// Bodies are made on one thread and let go on others, as notices are by their consumers, also
// after the thread that made them has ended: their contents stay whole until the last holder
// lets go, and a copy written on the new thread is a body of that thread's own.
TEST(CopyOnWrite, BodiesLetGoOnOtherThreadsAndAfterTheirMakerEnded) {
  auto make = [](int n) {
    Record r;
    for (int i = 0; i < 40; ++i) r.set(Value("K" + std::to_string(i)), Value(n * 100 + i));
    r.set(Value("list"), Value(List{Value(n), Value(std::string(40, 'x')), Value(Record{{Value("in"), Value(n)}})}));
    return Value(std::move(r));
  };
  auto whole = [](const Value& v, int n) {
    const Record& r = v.as_map();
    return r.size() == 41 && r.at(Value("K39")) == Value(n * 100 + 39) &&
           r.at(Value("list")).as_list()[2].as_map().at(Value("in")) == Value(n);
  };
  // Made and let go at once by two threads, one body at a time in flight or many.
  std::mutex mu;
  std::vector<Value> passed;
  std::atomic<bool> made{false};
  std::atomic<int> bad{0};
  std::thread maker([&] {
    for (int n = 0; n < 20000; ++n) {
      Value v = make(n);
      std::lock_guard lk(mu);
      passed.push_back(v);  // the maker keeps nothing: its copy goes at the end of the pass
    }
    made = true;
  });
  std::thread taker([&] {
    int n = 0;
    for (;;) {
      std::vector<Value> now;
      {
        std::lock_guard lk(mu);
        now.swap(passed);
      }
      for (Value& v : now)
        if (!whole(v, n++)) bad.fetch_add(1);
      if (now.empty() && made.load()) {
        std::lock_guard lk(mu);
        if (passed.empty()) return;
      }
    }
  });
  maker.join();
  taker.join();
  EXPECT_EQ(bad.load(), 0);
  // Kept past the end of the thread that made them, then written and let go here.
  std::vector<Value> kept;
  std::thread([&] {
    for (int n = 0; n < 2000; ++n) kept.push_back(make(n));
  }).join();
  std::vector<Value> copies = kept;
  for (size_t n = 0; n < kept.size(); n += 2) copies[n].as_map().set(Value("K0"), Value(-1));
  for (size_t n = 0; n < kept.size(); ++n) {
    EXPECT_TRUE(whole(kept[n], static_cast<int>(n))) << n;
    EXPECT_EQ(copies[n].shares_body_with(kept[n]), n % 2 == 1) << n;
  }
  kept.clear();
  for (size_t n = 0; n < copies.size(); ++n)
    EXPECT_EQ(copies[n].as_map().at(Value("K0")), Value(n % 2 ? static_cast<int>(n) * 100 : -1)) << n;
}

TEST(CopyOnWrite, RecordCopiesShareUntilWritten) {
  Record a;
  for (int i = 0; i < 40; ++i) a.set(Value("K" + std::to_string(i)), Value(i));
  Record b = a;
  EXPECT_TRUE(b.shares_body_with(a));
  (void)static_cast<const Record&>(b).find(Value("K1"));  // const reads never copy
  (void)b.find(Value("absent"));                          // nor does a miss
  EXPECT_TRUE(b.shares_body_with(a));
  b.set(Value("K1"), Value(-1));
  EXPECT_FALSE(b.shares_body_with(a));
  EXPECT_EQ(a.at(Value("K1")), Value(1));
  EXPECT_EQ(b.at(Value("K1")), Value(-1));
  // Keys stored in a record are interned, whatever form they were given in.
  EXPECT_NE(a.entries()[7].first.interned(), nullptr);
  EXPECT_EQ(a.entries()[7].first.interned(), fg::intern("K7"));
  EXPECT_EQ(Value::key("K7"), Value("K7"));
  EXPECT_EQ(Value::key("K7").hash(), Value("K7").hash());
}

// reserve_own copies a shared body once into the room asked for, or gives a body of its own the
// room; either way the record reads as before (keys, values, order, plain keys, layout) and
// takes its new keys with every key still found.
TEST(CopyOnWrite, ReserveOwnCopiesOnceIntoItsRoom) {
  static const fg::KeyLayout layout({"K0", "K1", "K2"});
  for (int size : {0, 3, 12, 40}) {
    for (bool shared : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (shared ? " shared" : " own"));
      Record a;
      for (int i = 0; i < size; ++i) a.set(Value("K" + std::to_string(i)), Value(i));
      if (size >= 3) {
        ASSERT_TRUE(a.stamp(layout));
      }
      a.append_plain(Value("plain_reserve_own_key"), Value(-1));
      const std::string before = fg::repr(Value(a));
      Record b = a;
      if (!shared) a = Record();
      b.reserve_own(b.size() + 10);
      EXPECT_FALSE(b.shared());
      if (shared) {
        EXPECT_EQ(fg::repr(Value(a)), before);  // the other holder keeps its body
      }
      EXPECT_EQ(fg::repr(Value(b)), before);
      EXPECT_EQ(b.layout(), size >= 3 ? &layout : nullptr);
      EXPECT_EQ(b.at(Value("plain_reserve_own_key")), Value(-1));
      for (int i = 0; i < 10; ++i) b.set(Value("N" + std::to_string(i)), Value(i));
      for (int i = 0; i < size; ++i) EXPECT_EQ(b.at(Value("K" + std::to_string(i))), Value(i));
      for (int i = 0; i < 10; ++i) EXPECT_EQ(b.at(Value("N" + std::to_string(i))), Value(i));
      EXPECT_EQ(b.size(), static_cast<size_t>(size) + 11);
    }
  }
}

// own_with_second: a record another holder shares is written into its second body when that one
// is free and keyed alike (values brought level bit for bit, the bodies swapped); otherwise the
// second takes a share of the held body and the record stays shared. The record reads as before
// either way, and the other holder keeps its body untouched.
TEST(CopyOnWrite, OwnWithSecondWritesIntoAFreeSecondBody) {
  static const fg::KeyLayout layout({"a", "b", "c"});
  auto make = [](double b, const char* c, Value d) {
    Record r;
    r.set(Value("a"), Value(1));
    r.set(Value("b"), Value(b));
    r.set(Value("c"), Value(c));
    r.set(Value("d"), std::move(d));
    return r;
  };
  enum Second { None, FreeAlike, Held, OtherKeys, OtherLayout };
  const struct {
    Second second;
    bool swapped;
  } rows[] = {{None, false}, {FreeAlike, true}, {Held, false}, {OtherKeys, false}, {OtherLayout, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.second));
    Record r = make(-0.0, "a text long enough to live outside the string", Value(std::nan("")));
    ASSERT_TRUE(r.stamp(layout));
    const Record holder = r;  // a consumer's notice
    Record second, second_holder;
    if (row.second != None) {
      // Every value of the second differs from the record's: 0.0 from -0.0, a text, a NaN from 0.
      second = make(0.0, "short", Value(0));
      if (row.second == OtherKeys) second.set(Value("e"), Value(5));
      if (row.second != OtherLayout) ASSERT_TRUE(second.stamp(layout));
    }
    if (row.second == Held) second_holder = second;
    r.own_with_second(second);
    EXPECT_TRUE(holder.shares_body_with(row.swapped ? second : r));
    EXPECT_EQ(r.shared(), !row.swapped);
    ASSERT_EQ(r.size(), holder.size());
    EXPECT_EQ(r.layout(), &layout);
    for (size_t n = 0; n < r.size(); ++n) {
      EXPECT_TRUE(r.entries()[n].first.same_word(holder.entries()[n].first));
      const Value &mine = r.entries()[n].second, &was = holder.entries()[n].second;
      EXPECT_TRUE(mine.same_word(was) || (mine.is_str() && was.is_str() && mine.as_str() == was.as_str())) << n;
    }
    if (row.second == Held) {
      EXPECT_EQ(second_holder.at(Value("c")), Value("short"));
    }
    r.set(Value("b"), Value(2.0));  // writable: the holder keeps what it had
    EXPECT_TRUE(std::signbit(holder.at(Value("b")).as_float()));
  }
}

// A key appended plain stays an ordinary text (the process's table never sees it) and is still
// found, replaced and erased by its text, in a record searched linearly and in an indexed one.
TEST(PlainKeys, FoundByTheirTextWithoutInterning) {
  for (int size : {3, 40}) {
    SCOPED_TRACE(size);
    Record r;
    for (int i = 0; i < size; ++i) r.set(Value("K" + std::to_string(i)), Value(i));
    const std::string id = "plain_" + std::to_string(size) + "_key_never_interned_elsewhere";
    r.append_plain(Value(id), Value(-1));
    EXPECT_EQ(r.entries().back().first.interned(), nullptr);
    EXPECT_EQ(r.at(Value(id)), Value(-1));
    EXPECT_EQ(r.at(Value::key(id)), Value(-1));  // an interned probe finds it too
    r.set(Value(id), Value(-2));                  // replaced in place, not appended again
    EXPECT_EQ(r.size(), static_cast<size_t>(size) + 1);
    EXPECT_EQ(r.at(Value(id)), Value(-2));
    Record same = r;
    same.set(Value("K0"), Value(0));  // a written copy keeps the plain key findable
    EXPECT_EQ(same.at(Value(id)), Value(-2));
    EXPECT_TRUE(r.erase(Value(id)));
    EXPECT_FALSE(r.contains(Value(id)));
    EXPECT_EQ(r.size(), static_cast<size_t>(size));
  }
}

// A key layout rides along with a record while its keys stay in place, and never outlives a
// change that could move them; the record acts as the same dict either way.
TEST(KeyLayout, KeptWhileKeysStayInPlace) {
  static const fg::KeyLayout layout({"a", "b", "c"});
  const struct {
    const char* what;
    std::function<void(Record&)> change;
    bool kept;
  } cases[] = {
      {"copy", [](Record& r) { r = Record(r); }, true},
      {"value replaced", [](Record& r) { r.set(Value("a"), Value(9)); }, true},
      {"value replaced by position", [](Record& r) { r.value_at(1) = Value(9); }, true},
      {"values written in place", [](Record& r) { r.values_in_place()[0] = Value(9); }, true},
      {"the layout's next key appended", [](Record& r) { r.set(Value("c"), Value(3)); }, true},
      {"merged from a dict", [](Record& r) { r.update(Record{{Value("b"), Value(7)}, {Value("c"), Value(8)}}); }, true},
      {"another key where the layout's next belongs", [](Record& r) { r.set(Value("x"), Value(3)); }, false},
      {"a layout key erased", [](Record& r) { r.erase(Value("a")); }, false},
      {"walked through writable iterators", [](Record& r) { (void)r.begin(); }, false},
      {"cleared", [](Record& r) { r.clear(); }, false},
  };
  for (const auto& c : cases) {
    Record r{{Value("a"), Value(1)}, {Value("b"), Value(2)}};
    ASSERT_TRUE(r.stamp(layout)) << c.what;
    const Record before = r;
    c.change(r);
    EXPECT_EQ(r.layout() != nullptr, c.kept) << c.what;
    EXPECT_EQ(before.layout(), &layout) << c.what << ": the original keeps its layout";
    // Where the layout is kept, the n-th key is the layout's.
    if (r.layout())
      for (size_t i = 0; i < std::min(r.size(), layout.size()); ++i)
        EXPECT_EQ(r.entries()[i].first, layout.key(i)) << c.what;
  }
  // Past the layout's length any key may follow; a record whose keys differ is refused; the
  // layout changes nothing a dict shows.
  Record full{{Value("a"), Value(1)}, {Value("b"), Value(2)}, {Value("c"), Value(3)}};
  ASSERT_TRUE(full.stamp(layout));
  full.set(Value("extra"), Value(4));
  EXPECT_EQ(full.layout(), &layout);
  Record plain{{Value("a"), Value(1)}, {Value("b"), Value(2)}, {Value("c"), Value(3)}, {Value("extra"), Value(4)}};
  EXPECT_EQ(Value(full), Value(plain));
  EXPECT_EQ(fg::repr(Value(full)), fg::repr(Value(plain)));
  // Every key is found through the layout as through a plain record's index, a layout key not yet
  // appended is missing, extras past the layout too (few: searched in turn; many: indexed), and
  // the same after an erase drops the layout.
  Record grown{{Value("a"), Value(1)}};
  ASSERT_TRUE(grown.stamp(layout));
  EXPECT_EQ(grown.find(Value("b")), nullptr);
  EXPECT_EQ(grown.find(Value("zz")), nullptr);
  grown.set(Value("b"), Value(2));
  grown.set(Value("c"), Value(3));
  for (int k = 0; k < 20; ++k) {
    grown.set(Value("x" + std::to_string(k)), Value(k));
    ASSERT_EQ(grown.layout(), &layout) << k;
    for (int j = 0; j <= k; ++j) ASSERT_EQ(grown.at(Value("x" + std::to_string(j))), Value(j)) << k << " " << j;
    EXPECT_EQ(grown.at(Value(std::string("c"))), Value(3)) << k;  // a key text that is not interned
    EXPECT_EQ(grown.find(Value("x99")), nullptr) << k;
  }
  grown.erase(Value("b"));
  EXPECT_EQ(grown.layout(), nullptr);
  EXPECT_EQ(grown.at(Value("c")), Value(3));
  EXPECT_EQ(grown.at(Value("x19")), Value(19));
  EXPECT_EQ(grown.find(Value("b")), nullptr);
  Record wrong{{Value("b"), Value(2)}, {Value("a"), Value(1)}};
  EXPECT_FALSE(wrong.stamp(layout));
  EXPECT_EQ(wrong.layout(), nullptr);
}
