// The orders component: booking of sent orders, order operations and the order workers.
#include "trader/orders/orders.hpp"

#include <algorithm>
#include <functional>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "platform/records/record_kinds.hpp"
#include "trader/common/price_check.hpp"
#include "trader/orders/order_risk.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/common/capped_text.hpp"

namespace fg {

const Record& blank_order() { return blank_record(RecordKind::Order); }

namespace {

// The blank order's keys as a layout, and the blank order stamped with it: a placeholder is
// built by position from it, and its copies find their keys through the layout's table.
struct PlaceholderShape {
  KeyLayout layout;
  Record blank;
  size_t status_msg, order_status, direction, comb_offset, comb_hedge, limit_price, volume_original, volume_total,
      request_id;
  static std::vector<std::string_view> keys_of(const Record& r) {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : r) out.push_back(k.as_str());
    return out;
  }
  PlaceholderShape() : layout(keys_of(blank_order())), blank(blank_order()) {
    // The blank's texts held interned: each is then one word, so the copy every placeholder
    // starts from copies words only, and the status text allocates nothing per order.
    for (size_t n = 0; n < blank.size(); ++n)
      if (const Value& v = std::as_const(blank).value_at(n); v.is_str() && !v.interned())
        blank.value_at(n) = Value::key(v.as_str());
    blank.stamp(layout);
    status_msg = layout.position("StatusMsg");
    order_status = layout.position("OrderStatus");
    direction = layout.position("Direction");
    comb_offset = layout.position("CombOffsetFlag");
    comb_hedge = layout.position("CombHedgeFlag");
    limit_price = layout.position("LimitPrice");
    volume_original = layout.position("VolumeTotalOriginal");
    volume_total = layout.position("VolumeTotal");
    request_id = layout.position("RequestID");
  }
};

const PlaceholderShape& placeholder_shape() {
  static const auto* s = new PlaceholderShape();  // made once, kept for the process
  return *s;
}

}  // namespace

namespace {

const Record& direction_words() {
  static const Record m{{"Buy", "0"}, {"Sell", "1"}};
  return m;
}
const Record& offset_words() {
  static const Record m{{"Open", "0"}, {"Close", "1"}, {"CloseToday", "3"}, {"CloseYesterday", "4"}};
  return m;
}

}  // namespace

// The order book's placeholder of an order just sent (status "a"): the blank copied in one pass
// (its body's copy is a bulk copy of words, cheaper than appending entry by entry) and the values
// of this order written over it by position, the body made the placeholder's own once.
Record placeholder_order(const Record& req, std::int64_t n) {
  const PlaceholderShape& s = placeholder_shape();
  // Read in the order a missing request key is reported in.
  const Value& direction = direction_words().at(req.at(literal_key<"Direction">()));
  const Value& offset = offset_words().at(req.at(literal_key<"Offset">()));
  const Value& hedge = req.at(literal_key<"HedgeFlag">());
  const Value& price = req.at(literal_key<"LimitPrice">());
  const Value& volume = req.at(literal_key<"Volume">());
  Record o = s.blank;
  const Record::ValuesInPlace at = o.values_in_place();
  at[s.status_msg] = literal_key<"roruz报单已报送">();
  at[s.order_status] = literal_key<"a">();
  at[s.direction] = direction;
  at[s.comb_offset] = offset;
  at[s.comb_hedge] = hedge;
  at[s.limit_price] = price;
  at[s.volume_original] = volume;
  at[s.volume_total] = volume;
  at[s.request_id] = Value(n);
  // The request's other fields of an order take their places (its own direction and price were
  // turned into the order's above).
  for (const auto& [k, v] : req) {
    const size_t p = s.layout.find(k);
    if (p == KeyLayout::npos || p == s.direction || p == s.limit_price) continue;
    at[p] = v;
  }
  return o;
}

const std::vector<std::string>& placeholder_order_fields() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [k, v] : blank_order()) out.push_back(k.as_str());
    return out;
  }();
  return names;
}


Orders::Orders(ComponentContext ctx, const InstrumentBook& instruments, Accounting& accounting, Positions& positions)
    : ctx_(std::move(ctx)),
      instruments_(instruments),
      entry_(ctx_, instruments_, EntryBooks{&books_.orders, &books_.index, &books_.told}, accounting, positions),
      accounting_(accounting) {
  books_.frame = Value(std::make_shared<const Table>());
}

void Orders::order_sending(const std::string& oid) {
  std::lock_guard lk(sending_mu_);
  if (std::find(sending_.begin(), sending_.end(), oid) == sending_.end()) sending_.push_back(oid);
}

void Orders::send_failed(const std::string& oid) { forget_sending(oid); }

void Orders::forget_sending(const std::string& oid) {
  std::lock_guard lk(sending_mu_);
  std::erase(sending_, oid);
}

bool Orders::is_sending(const std::string& oid) const {
  std::lock_guard lk(sending_mu_);
  return std::find(sending_.begin(), sending_.end(), oid) != sending_.end();
}

Value Orders::book_sent_order(const Value& oid, const Record& req, std::int64_t n) {
  const std::string key = books::plain(oid);
  forget_sending(key);  // booked below: from now on the book knows it
  entry_.order_sent(key);
  if (const Value* booked = books_.orders.find(oid)) return *booked;
  return Value(books::store_order(books_.orders, books_.index, key, placeholder_order(req, n)));
}

void Orders::on_order_stored(std::function<void(Record& stored)> hook) {
  std::lock_guard lk(*ctx_.lock);
  books_.index.on_store = std::move(hook);
}

void Orders::on_unbooked_fills(std::function<void(std::vector<Record>& lots, std::vector<Record>& money)> hook) {
  std::lock_guard lk(*ctx_.lock);
  entry_.on_unbooked_fills(std::move(hook));
}

void Orders::on_fills_in_books(std::function<bool(const Record& order)> hook) {
  std::lock_guard lk(*ctx_.lock);
  fills_in_books_ = std::move(hook);
}

const books::TradeBookView& Orders::trade_book() const {
  if (!trades_) throw std::logic_error("the trade book was not handed to the orders component");
  return *trades_;
}

books::OrderTradeBooks Orders::both() {
  const books::TradeBookView& t = trade_book();
  return {books_.orders, books_.index, t.trades, t.index};
}

Value Orders::answer(const std::string& text, bool print) {
  ctx_.log(text, print);
  return Value(text);
}

// ------------------------------------------------------------------ cancellation

namespace {

// Why an order_id cannot name an order to cancel (empty when it can): three parts joined by "_",
// the first two integers.
std::string order_id_fault(const Value& oid) {
  if (!oid.is_str()) return "order_id应为文本";
  const std::string& s = oid.as_str();
  std::vector<std::string> parts;
  std::size_t b = 0;
  for (;;) {
    const std::size_t e = s.find('_', b);
    parts.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  auto integer = [](const std::string& p) {
    std::size_t i = 0, e = p.size();
    while (i < e && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
    while (e > i && std::isspace(static_cast<unsigned char>(p[e - 1]))) --e;
    if (i < e && (p[i] == '+' || p[i] == '-')) ++i;
    if (i == e || e - i > 18) return false;
    for (; i < e; ++i)
      if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
  };
  if (parts.size() != 3 || !integer(parts[0]) || !integer(parts[1]))
    return "order_id应为FrontID_SessionID_OrderRef";
  return {};
}

}  // namespace

Value Orders::insert_order(Record& i) {
  if (const auto& entry = policy_of(ctx_).order_entry) return entry(i);
  return entry_.insert_order(i);
}

Value Orders::cancel_order(Record& i) {
  // Every refusal comes before `i` is changed, so it shows the request as given.
  auto given = [&i] { return capped_repr(Value(i)); };
  auto refuse = [&](const std::string& reason) {
    return answer(now_text(ctx_) + " -撤单错误,参数有误:" + reason + ",参数:" + given() + "\n", true);
  };
  const Value* oid = i.find(literal_key<"order_id">());
  if (!oid) return refuse("缺少order_id");
  Value instrument, exchange, sysid;
  const char* refusal = nullptr;  // answered after the lock: nothing is written while it is held
  {
    std::lock_guard lk(*ctx_.lock);
    const Value* found = books_.orders.find(*oid);
    if (!found) {
      // An order of an earlier day left the books with its final state (the day's move): it
      // answers as an ended order does, not as one never placed.
      refusal = oid->is_str() && !books_.shelf.day_of(oid->as_str()).empty() ? " -委托单已结束,不可重复撤单,参数:"
                                                                               : " -撤单错误,委托单不存在,参数:";
    } else {
      const Record& order = found->as_map();
      if (books::is_final_status(books::field(order, "OrderStatus"))) {
        refusal = " -委托单已结束,不可重复撤单,参数:";
      } else {
        instrument = books::field(order, "InstrumentID");
        exchange = books::field(order, "ExchangeID");
        sysid = books::field(order, "OrderSysID");
      }
    }
  }
  if (refusal) return answer(now_text(ctx_) + refusal + given() + "\n", true);
  if (!i.contains(Value("OrderMemo"))) return refuse("缺少OrderMemo");
  if (std::string fault = order_id_fault(*oid); !fault.empty()) return refuse(fault);

  i.set(Value("InstrumentID"), instrument);
  i.set(Value("ExchangeID"), exchange);
  i.set(Value("OrderSysID"), sysid);
  i.set(Value("wait_return"), Value(true));
  RequestRef ref;
  try {
    ref = ctx_.send("ReqOrderAction", i);
  } catch (const std::exception& e) {
    return refuse(capped_text(e.what()));  // a text too long for its field, say: nothing was queued
  }
  i = ref->snapshot();  // the keys sendreq completed travel back to the caller
  std::function<Value()> finish = [this, ref, request = i] { return cancel_reply(ref, request); };
  if (ctx_.answer_later && ctx_.answer_later(ref, finish)) return Value();
  return finish();
}

Value Orders::cancel_reply(const RequestRef& ref, const Record& i) {
  const std::optional<Value> reply =
      ctx_.wait_order_reply(ref, runtime_settings().duration(RuntimeSettings::ReplyTimeout));
  if (reply && reply->is_map()) return *reply;
  if (reply && reply->is_str()) {
    ctx_.log(now_text(ctx_) + " -撤单错误,错误信息:" + reply->as_str() + ",参数:" + capped_repr(Value(i)) + "请检查委托单\n",
             false);
    return *reply;
  }
  return answer(now_text(ctx_) + " -撤单错误,获取回报超时,参数:" + capped_repr(Value(i)) + "请检查网络\n", true);
}

// ------------------------------------------------------------------ lookups

Value Orders::get_symbol_order(const Value& InstrumentID, const Value& OrderStatus, const Value& CombOffsetFlag,
                               const Value& Direction, const Value& OrderMemo) {
  std::lock_guard lk(*ctx_.lock);
  return Value(books::symbol_orders(both(), InstrumentID, OrderStatus, CombOffsetFlag, Direction, OrderMemo));
}
Value Orders::get_id_order(const Value& InstrumentID, const Value& order_id, const Value& OrderMemo) {
  Value out;
  std::string earlier;
  {
    std::lock_guard lk(*ctx_.lock);
    if (policy_of(ctx_).queries.id_order_none_when_unknown) {
      const Value* known = books_.orders.find(order_id);
      return known ? *known : Value();
    }
    out = books::id_order(both(), InstrumentID, order_id, OrderMemo);
    // An order of an earlier trading day has left today's books: the answer is empty, and the
    // line says where it went.
    if (order_id.is_str() && !books_.orders.contains(order_id)) earlier = books_.shelf.day_of(order_id.as_str());
  }
  if (!earlier.empty())
    ctx_.log(now_text(ctx_) + " -委托单属于较早交易日" + earlier + ",已归入该日记录(order_" + earlier +
                 ".csv),今日委托中没有:" + order_id.as_str() + "\n",
             false);
  return out;
}
namespace {

// Leaves out the trades whose lots are not in the position records yet: a trade and its lot
// change are seen together.
List settled(List trades, const std::unordered_set<std::string>& unsettled) {
  if (unsettled.empty()) return trades;
  std::erase_if(trades, [&](const Value& t) {
    const Value* id = t.is_map() ? t.as_map().find(literal_key<"trade_id">()) : nullptr;
    return id && id->is_str() && unsettled.count(id->as_str());
  });
  return trades;
}

}  // namespace

Value Orders::get_symbol_trade(const Value& InstrumentID) {
  std::lock_guard lk(*ctx_.lock);
  return Value(settled(books::symbol_trades(both(), InstrumentID), trade_book().unsettled));
}
Value Orders::get_trade_of_order(const Value& order_id) {
  std::lock_guard lk(*ctx_.lock);
  if (policy_of(ctx_).queries.trades_of_order_from_list) {
    // Orders that hold their trades (a simulated fill's) answer them as held.
    const Value* known = books_.orders.find(order_id);
    return known ? known->as_map().at(Value("trades_list")) : Value(List{});
  }
  return Value(settled(books::trades_of_order_id(both(), order_id), trade_book().unsettled));
}
Value Orders::get_order_of_trade(const Value& trade_id) {
  std::lock_guard lk(*ctx_.lock);
  return Value(books::order_of_trade(both(), trade_id));
}

namespace {
const Table& table_of(const Value& frame) {
  static const Table empty;
  return frame.is_table() && frame.as_table() ? *frame.as_table() : empty;
}
}  // namespace

Value Orders::get_symbol_trade2(const Value& InstrumentID) {
  std::lock_guard lk(*ctx_.lock);
  return Value(books::symbol_trade_rows(table_of(trade_book().frame), InstrumentID));
}
Value Orders::get_symbol_order2(const Value& InstrumentID, const Value& OrderStatus, const Value& CombOffsetFlag) {
  std::lock_guard lk(*ctx_.lock);
  return Value(books::symbol_order_rows(table_of(books_.frame), InstrumentID, OrderStatus, CombOffsetFlag));
}
Value Orders::get_trade_of_order2(const Value& order_id) {
  std::lock_guard lk(*ctx_.lock);
  return Value(books::trade_rows_of_order(table_of(books_.frame), books_.orders, table_of(trade_book().frame),
                                          order_id));
}

// ------------------------------------------------------------------ statistics and price check

Value Orders::get_order_risk(const Value& InstrumentID) {
  std::lock_guard lk(*ctx_.lock);
  if (policy_of(ctx_).queries.order_risk == OrderRiskRule::ByCode)
    return Value(books::order_risk_by_code(both(), instruments_.instruments, InstrumentID));
  return Value(books::order_risk(both(), instruments_.instruments, InstrumentID, &risk_memo_));
}
Value Orders::get_order_risk2(const Value& InstrumentID) {
  std::lock_guard lk(*ctx_.lock);
  return Value(books::order_risk_from_frames(table_of(books_.frame), table_of(trade_book().frame), InstrumentID));
}
Value Orders::check_price(const Value& quote, const Value& price) {
  // Held only so the instrument book is not read while a writer changes it: nothing is waited
  // for inside.
  std::lock_guard lk(*ctx_.lock);
  return Value(books::check_price(quote.as_map(), price, instruments_.instruments));
}

}  // namespace fg
