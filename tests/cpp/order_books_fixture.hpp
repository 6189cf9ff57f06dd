// A small order book and trade book for the order lookup and statistics tests: orders in every
// status and offset, a combination order naming two legs, ids that contain one another, and
// trades that complete, fall short of or exceed their orders.
#pragma once

#include <string>
#include <vector>

#include "core/value.hpp"
#include "trader/common/book_index.hpp"
#include "trader/orders/order_lookups.hpp"
#include "trader/trades/trade_rules.hpp"

#include "book_rules_support.hpp"

namespace ordertest {

using namespace booktest;

struct OrderSpec {
  const char* ref;  // order_id is "1_7_" + ref
  const char* instrument;
  const char* sys;
  const char* status;
  const char* offset;
  const char* direction;
  const char* memo;
  int traded;
  int original = 1;
  double price = 3500.0;
  const char* exchange = "SHFE";
  int total = 0;  // VolumeTotal
};

inline Record order_record(const OrderSpec& s) {
  return rec({{"order_id", Value(std::string("1_7_") + s.ref)},
              {"FrontID", Value(1)},
              {"SessionID", Value(7)},
              {"OrderRef", Value(s.ref)},
              {"InstrumentID", Value(s.instrument)},
              {"ExchangeID", Value(s.exchange)},
              {"OrderSysID", Value(s.sys)},
              {"OrderStatus", Value(s.status)},
              {"CombOffsetFlag", Value(s.offset)},
              {"Direction", Value(s.direction)},
              {"OrderMemo", Value(s.memo)},
              {"VolumeTraded", Value(s.traded)},
              {"VolumeTotalOriginal", Value(s.original)},
              {"VolumeTotal", Value(s.total)},
              {"LimitPrice", Value(s.price)}});
}

struct TradeSpec {
  const char* sys;
  const char* trade_id;
  const char* instrument;
  int volume;
  const char* direction = "0";
  const char* exchange = "SHFE";
};

inline Record trade_record(const TradeSpec& s) {
  Record t = rec({{"ExchangeID", Value(s.exchange)}, {"OrderSysID", Value(s.sys)}, {"TradeID", Value(s.trade_id)},
                  {"InstrumentID", Value(s.instrument)}, {"Direction", Value(s.direction)},
                  {"Volume", Value(s.volume)}, {"Price", Value(3500.0)}, {"TradeDate", Value("20240301")},
                  {"TradeTime", Value("09:00:00")}});
  t.set(Value("trade_id"), Value(bk::trade_id_of(t)));
  return t;
}

// The two books, written only through their store functions.
struct OrderTradeFixture {
  Record orders, trades;
  bk::OrderIndex order_index;
  bk::TradeIndex trade_index;

  void add(const OrderSpec& s) {
    Record o = order_record(s);
    const std::string key = o.at(Value("order_id")).as_str();
    bk::store_order(orders, order_index, key, std::move(o));
  }
  void add(const TradeSpec& s) {
    Record t = trade_record(s);
    const std::string key = t.at(Value("trade_id")).as_str();
    bk::store_trade(trades, trade_index, key, std::move(t));
  }
  bk::OrderTradeBooks books() { return {orders, order_index, trades, trade_index}; }
};

// The lookup fixture's books.
inline OrderTradeFixture lookup_books() {
  OrderTradeFixture f;
  for (const OrderSpec& s : std::initializer_list<OrderSpec>{
           {"1", "rb2405", " 1", "0", "0", "0", "a", 2, 2},
           {"2", "rb2405", " 2", "1", "1", "1", "b", 1, 3},
           {"3", "rb2405", " 3", "2", "3", "0", "a", 1},
           {"4", "rb2409", " 4", "3", "4", "1", "a", 0},
           {"5", "SP rb2405&rb2409", " 5", "a", "0", "0", "", 0},
           {"6", "rb2405", " 6", "5", "0", "1", "b", 0},
           {"7", "SP rb2405&rb2409", " 7", "0", "0", "0", "c", 2, 2},
           {"8", "rb2405", " 8", "1", "0", "0", "c", 3, 5},
           {"9", "prb2405", " 9", "3", "0", "0", "a", 0},
       })
    f.add(s);
  for (const TradeSpec& s : std::initializer_list<TradeSpec>{
           {" 1", "11", "rb2405", 1},
           {" 1", "12", "rb2405", 1},
           {" 2", "21", "rb2405", 1},
           {" 3", "31", "rb2405", 1},
           {" 3", "32", "rb2405", 1},  // more than order 3 has traded
           {" 7", "71", "rb2405", 2},
           {" 7", "72", "rb2409", 2},
           {" 8", "81", "rb2405", 1},
           {" 8", "82", "rb2405", 1},  // order 8 has traded 3
       })
    f.add(s);
  return f;
}

// The order ids (or trade ids) of a list of records, in order.
inline std::vector<std::string> ids_of(const List& records, const char* key = "order_id") {
  std::vector<std::string> out;
  for (const Value& r : records) out.push_back(r.as_map().at(Value(key)).as_str());
  return out;
}

}  // namespace ordertest
