// The trader's operation table: each row names an operation, its arguments and its component's
// member.
#include "trader/session/operation_table.hpp"

#include <cstddef>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "trader/frames/position_sums.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

namespace {

// The component a member belongs to, and how many values it takes.
template <class M>
struct Member;
// Non-const members returning Value: Component is the member's class and arity its parameter
// count. takes_request marks a member that works on the request record itself. For example, Value
// (Orders::*)(Record&) gives arity 1 and takes_request true.
template <class C, class... A>
struct Member<Value (C::*)(A...)> {
  using Component = C;
  static constexpr std::size_t arity = sizeof...(A);
  // The fold is true only when some parameter is exactly Record&. A const Record& or a Record
  // taken by value does not count, and such a member would be bound by its argument names instead.
  static constexpr bool takes_request = (std::is_same_v<A, Record&> || ...);
};
// Const members inherit the non-const specialization, so a const getter gets the same Component,
// arity and takes_request.
template <class C, class... A>
struct Member<Value (C::*)(A...) const> : Member<Value (C::*)(A...)> {};

template <class C>
C& component(TraderGateway& t) {
  // Chosen at compile time. The last branch takes every other type, so trades() must return a C&
  // for any row whose member is not of Positions, Accounting or Orders, or the row fails to
  // compile.
  if constexpr (std::is_same_v<C, Positions>) return t.positions();
  else if constexpr (std::is_same_v<C, Accounting>) return t.accounting();
  else if constexpr (std::is_same_v<C, Orders>) return t.orders();
  else return t.trades();
}

template <auto M>
Value run(TraderGateway& t, std::span<Value> args) {
  using Info = Member<decltype(M)>;
  auto& c = component<typename Info::Component>(t);
  // A request member gets args[0]'s record. Keys it writes land in args[0], which
  // TraderGateway::call_operation copies back into the caller's request. TraderGateway::call
  // checks beforehand that args[0] is a map.
  if constexpr (Info::takes_request) {
    return (c.*M)(args[0].as_map());
  } else {
    // The index pack expands to one argument per parameter. With arity 2 this is (c.*M)(args[0],
    // args[1]). TraderGateway::call has already checked that args holds params.size() values,
    // which the static_assert in row() ties to the arity.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (c.*M)(args[I]...);
    }(std::make_index_sequence<Info::arity>{});
  }
}

// Stored as Operation::on_channel. kChannel rows can be named by a channel request's reqfuncname;
// kDirect rows are reached only through TraderGateway::call by name.
enum Reach : bool { kDirect = false, kChannel = true };

// One row: the member M of its component, reached as `name` with arguments `params`.
template <auto M, class... P>
Operation row(Reach reach, std::string_view name, P... params) {
  using Info = Member<decltype(M)>;
  // Without this check, the count that TraderGateway::call compares against params.size() could
  // differ from the arguments run<M> expands, and run would index past args.
  static_assert(sizeof...(P) == Info::arity, "one argument name per argument of the member");
  // Each member gets its own instantiation run<M>, so the row stores a plain function pointer with
  // the member fixed at compile time.
  return Operation{name, {std::string_view(params)...}, Info::takes_request, reach == kChannel, &run<M>};
}

// A row whose request operation answers a request that is no record with `refuse`.
Operation refusing(Operation op, Value (*refuse)(TraderGateway&, const Value&)) {
  // TraderGateway::call uses refuse only when a request operation's args[0] is not a map; without
  // it, such a call is a TypeError.
  op.refuse = refuse;
  return op;
}

// A hand-built row, since the trading day is the gateway's own and belongs to no component; it
// takes no arguments.
Value trading_day(TraderGateway& t, std::span<Value>) { return Value(t.GetTradingDay()); }

// The pieces of the Python face's own helpers (_get_position, _get__comb_position,
// _calculate_trade_commission and the frame twins' instrument look-up).
Value build_position(TraderGateway& t, std::span<Value> a) {
  return Value(t.positions().build_position(a[0].as_str(), a[1].truthy()));
}
Value build_comb_position(TraderGateway& t, std::span<Value> a) {
  return Value(t.positions().build_comb_position(a[0].as_str(), a[1].truthy(), a[2].truthy()));
}
Value calculate_trade_commission(TraderGateway& t, std::span<Value> a) {
  // Both dicts are checked before as_map, so a wrong type raises a TypeError that names the
  // argument. Only the values of trade_s_e are passed on; its keys are dropped.
  if (!a[0].is_map()) throw TypeError("trade_s_e must be a dict of trade records");
  if (!a[5].is_map()) throw TypeError("m must be a dict of rates");
  return t.accounting().calculate_trade_commission(a[0].as_map().values(), a[1], a[2], a[3], a[4], a[5].as_map());
}
Value instrument(TraderGateway& t, std::span<Value> a) {
  // The returned Value is built while data_lock is still held, so the instrument is read whole.
  std::lock_guard lk(t.data_lock());
  return t.instrument_book().instruments.at(a[0]);  // a copy; KeyError when absent
}
Value position_by_sums_row(TraderGateway& t, std::span<Value> a) {
  // b holds pointers and closures into the gateway and its components. It is local, so they are
  // used only within this call.
  PositionSumsBooks b;
  b.lock = &t.data_lock();
  b.instruments = &t.instrument_book().instruments;
  b.details = &t.positions().books().details;
  b.combine_details = &t.positions().books().combine_details;
  b.quotes = &t.positions().books().quotes;
  b.trading_day = [&t] { return t.GetTradingDay(); };
  Accounting& acc = t.accounting();
  // Each rate closure asks Accounting and keeps only the map of its answer; the option margin rate
  // is asked with the fixed values shown here.
  b.rates = PositionSumsRates{
      [&acc](const Value& id, bool blk) { return acc.get_symbol_marginrate(id, Value(blk)).as_map(); },
      [&acc](const Value& id, bool blk) { return acc.get_symbol_commission(id, Value(blk)).as_map(); },
      [&acc](const Value& id, const Value& input_price, bool blk) {
        return acc.get_option_marginrate(id, input_price, Value(0), Value("1"), Value(blk)).as_map();
      },
      [&acc](const Value& id, bool blk) { return acc.get_option_commission(id, Value(blk)).as_map(); },
      [&acc](const Value& id) { return acc.get_frozen_pos(id).as_map(); },
  };
  // The instrument's lots through the quote engine's lot index, in book order.
  Positions& pos = t.positions();
  b.lot_keys = [&pos](const std::string& id) { return pos.lot_keys(id); };
  return Value(position_by_sums(b, a[0], a[1].truthy()));
}
// One quote of the cache (a copy), or None: never the whole cache.
Value quote_of(TraderGateway& t, std::span<Value> a) {
  // Only a KeyError (no quote for the instrument) becomes None; any other failure passes to the
  // caller.
  try {
    return t.positions().quote(a[0]);
  } catch (const KeyError&) {
    return Value();
  }
}
// insert_order's refuse hook: a non-record request goes to Orders to be answered rather than
// raising a TypeError.
Value refuse_order(TraderGateway& t, const Value& request) { return t.orders().refuse_order_request(request); }

const std::vector<Operation>& table() {
  // Built once, on first use, with the thread-safe initialization of a function-local static. The
  // order matters: the channel's rows come first, operation_names lists them in this order, and a
  // name found twice resolves to its first row.
  static const std::vector<Operation> rows = {
      // The strategy's channel, in the order the dispatcher tests a request's name.
      row<&Accounting::get_quote>(kChannel, "get_quote", "i"),
      row<&Accounting::get_market_data>(kChannel, "get_market_data", "i"),
      row<&Accounting::get_account_ctp>(kChannel, "get_account_ctp", "i"),
      refusing(row<&Orders::insert_order>(kChannel, "insert_order", "i"), &refuse_order),
      row<&Orders::cancel_order>(kChannel, "cancel_order", "i"),
      row<&Positions::get_symbol_info>(kChannel, "get_symbol_info", "InstrumentID", "to_dicts"),
      row<&Positions::get_position>(kChannel, "get_position", "InstrumentID", "block", "_ctp"),
      row<&Accounting::get_account>(kChannel, "get_account"),
      row<&Orders::get_symbol_trade>(kChannel, "get_symbol_trade", "InstrumentID"),
      row<&Orders::get_symbol_order>(kChannel, "get_symbol_order", "InstrumentID", "OrderStatus", "CombOffsetFlag",
                                     "Direction", "OrderMemo"),
      row<&Orders::get_id_order>(kChannel, "get_id_order", "InstrumentID", "order_id", "OrderMemo"),
      row<&Orders::get_trade_of_order>(kChannel, "get_trade_of_order", "order_id"),
      row<&Orders::get_order_risk>(kChannel, "get_order_risk", "InstrumentID"),
      row<&Accounting::get_frozen_pos>(kChannel, "get_frozen_pos", "InstrumentID"),
      row<&Accounting::get_frozen_margin>(kChannel, "get_frozen_margin", "InstrumentID", "block"),
      row<&Positions::get_symbols_info>(kChannel, "get_symbols_info", "ProductID", "ExchangeID", "ProductClass",
                                        "OptionsType", "min_expire_rest_days", "max_expire_rest_days"),
      row<&Positions::get_symbol_option>(kChannel, "get_symbol_option", "UnderlyingInstrID", "OptionsType"),
      row<&Positions::get_option>(kChannel, "get_option", "underlying_price", "price_level", "group_option"),
      row<&Accounting::get_symbol_marginrate>(kChannel, "get_symbol_marginrate", "InstrumentID", "block"),
      row<&Accounting::get_symbol_commission>(kChannel, "get_symbol_commission", "InstrumentID", "block"),
      row<&Accounting::get_trade_commission>(kChannel, "get_trade_commission", "InstrumentID", "TradeID", "block"),
      row<&Accounting::get_option_marginrate>(kChannel, "get_option_marginrate", "InstrumentID", "InputPrice",
                                              "UnderlyingPrice", "HedgeFlag", "block"),
      row<&Accounting::get_option_magin>(kChannel, "get_option_magin", "InstrumentID", "InputPrice",
                                         "UnderlyingPrice", "HedgeFlag", "block"),
      row<&Accounting::get_option_commission>(kChannel, "get_option_commission", "InstrumentID", "block"),
      row<&Positions::get_comb_position>(kChannel, "get_comb_position", "CombInstrumentID", "best_price", "block"),
      row<&Positions::spread_price>(kChannel, "spread_price", "quote_leg1", "quote_leg2"),
      Operation{"_get_trading_day", {}, false, true, &trading_day},
      // Reached from Python only (get_position_ctp also through get_position's `_ctp`).
      row<&Positions::get_position_ctp>(kDirect, "get_position_ctp", "InstrumentID"),
      row<&Orders::get_order_of_trade>(kDirect, "get_order_of_trade", "trade_id"),
      row<&Orders::get_symbol_trade2>(kDirect, "get_symbol_trade2", "InstrumentID"),
      row<&Orders::get_symbol_order2>(kDirect, "get_symbol_order2", "InstrumentID", "OrderStatus", "CombOffsetFlag"),
      row<&Orders::get_trade_of_order2>(kDirect, "get_trade_of_order2", "order_id"),
      row<&Orders::get_order_risk2>(kDirect, "get_order_risk2", "InstrumentID"),
      row<&Orders::check_price>(kDirect, "check_price", "quote", "price"),
      row<&Accounting::get_option_royalty>(kDirect, "get_option_royalty", "InstrumentID", "InputPrice"),
      row<&Accounting::get_frozen_commission>(kDirect, "get_frozen_commission", "InstrumentID", "block"),
      row<&Positions::get_pos_margin>(kDirect, "get_pos_margin"),
  Operation{"build_position", {"InstrumentID", "block"}, false, false, &build_position},
  Operation{"build_comb_position", {"InstrumentID", "best_price", "block"}, false, false, &build_comb_position},
  Operation{"calculate_trade_commission", {"trade_s_e", "Direction", "OffsetFlag", "TradeID", "VolumeMultiple", "m"},
            false, false, &calculate_trade_commission},
  Operation{"instrument", {"InstrumentID"}, false, false, &instrument},
  Operation{"quote_of", {"InstrumentID"}, false, false, &quote_of},
  Operation{"get_position3", {"InstrumentID", "block"}, false, false, &position_by_sums_row},
  };
  // The rows live until the program ends. The Operation pointers and name views kept by
  // find_trader_operation's map stay valid for that long.
  return rows;
}

}  // namespace

std::span<const Operation> trader_operations() { return table(); }

const Operation* find_trader_operation(std::string_view name) {
  // Every request is looked up by name (more than once on its road): hashed, not walked. The
  // first row of a name wins, as the walk it replaced found it.
  static const std::unordered_map<std::string_view, const Operation*> by_name = [] {
    std::unordered_map<std::string_view, const Operation*> m;
    // emplace leaves an existing key untouched, so a repeated name keeps its first row. The keys
    // view the rows' names, which are string literals.
    for (const Operation& op : table()) m.emplace(op.name, &op);
    return m;
  }();
  auto found = by_name.find(name);
  // Null for an unknown name. TraderGateway::call and call_operation turn that into
  // invalid_argument, and channel_operation treats it as a name not on the channel.
  return found == by_name.end() ? nullptr : found->second;
}

}  // namespace fg
