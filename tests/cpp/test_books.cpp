// The generic book rules: an answer record stored under a new key or merged into the stored one,
// the book's records in order, and the plain text of a field.
#include <gtest/gtest.h>

#include "trader/common/books.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

TEST_F(Books, StoreOrMergeKeepsWhatOnlyTheStoredRecordHas) {
  Record book;
  bk::store_or_merge(book, "b", rec({{"InstrumentID", Value("b")}, {"Volume", Value(1)}}));
  bk::store_or_merge(book, "a", rec({{"InstrumentID", Value("a")}, {"Volume", Value(2)}}));
  book.at(Value("b")).as_map().set(Value("trades_list"), Value(List{Value(7)}));
  // A merge replaces the answered keys in place, keeps the stored-only keys and appends new ones.
  Record& merged = bk::store_or_merge(book, "b", rec({{"Volume", Value(5)}, {"Price", Value(3.5)}}));
  EXPECT_EQ(Value(merged), Value(rec({{"InstrumentID", Value("b")},
                                      {"Volume", Value(5)},
                                      {"trades_list", Value(List{Value(7)})},
                                      {"Price", Value(3.5)}})));
  // The book keeps its first-seen order.
  std::vector<const Record*> in_order = bk::book_records(book);
  ASSERT_EQ(in_order.size(), 2u);
  EXPECT_EQ(in_order[0], &book.at(Value("b")).as_map());
  EXPECT_EQ(in_order[1]->at(Value("InstrumentID")), Value("a"));
}

TEST_F(Books, PlainTextOfAField) {
  struct Row {
    Value v;
    std::string text;
  };
  // Python's str(): 0 and 0.0 stay apart, texts keep their blanks.
  const Row rows[] = {{Value("  17"), "  17"}, {Value(3), "3"}, {Value(0.0), "0.0"}, {Value(-12345), "-12345"},
                      {Value(true), "True"}};
  for (const Row& r : rows) EXPECT_EQ(bk::plain(r.v), r.text) << fg::repr(r.v);
}
