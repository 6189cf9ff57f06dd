// The account recomputed after a fill from the lot book and the fetched figures.
#include "trader/trades/account_recompute.hpp"

#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "trader/accounting/account_figures.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"

namespace fg::trades {

namespace {

const Value& field(const Record& r, const char* key) { return r.at(Value(key)); }
double num(const Record& r, const char* key) { return field(r, key).as_float(); }
// Only a string equal to `s` matches, so a numeric Direction of 0 fails here; lot_totals tests
// that case on its own.
bool is_text(const Value& v, const char* s) { return v.is_str() && v.as_str() == s; }
double lnum(const Record& r, const Value& key) { return r.at(key).as_float(); }

using Totals = LotTotals;

// The price an option lot is valued at: the last price while it lies within the day's limits.
double option_price(const Record& lot, const Record& quotes) {
  // With no quote for the lot's instrument, the lot falls through to its SettlementPrice.
  if (const Value* q = quotes.find(field(lot, "InstrumentID"))) {
    const Record& quote = q->as_map();
    const double last = num(quote, "LastPrice");
    // Both limits are inclusive: with limits 90 and 110, a LastPrice of 110 is used and 111 falls
    // back to the settlement price.
    if (num(quote, "LowerLimitPrice") <= last && last <= num(quote, "UpperLimitPrice")) return last;
  }
  return num(lot, "SettlementPrice");
}

// Walks every lot of `details` once. A futures lot adds its close profit even at Volume 0, and its
// position profits only while Volume > 0. An option lot adds nothing unless open, and then only
// value and floating profit. Example: long 2 lots, multiple 10, price 5, open 4 gives option_value
// += 100 and float_profit += 20; short gives -100 and -20.
Totals lot_totals(const Record& details, const Record& instruments, const Record& quotes) {
  Totals t;
  for (const auto& [key, v] : details) {
    const Record& p = v.as_map();
    const Value* ins = instruments.find(field(p, "InstrumentID"));
    // A lot of an unknown instrument is left out rather than failing the whole recompute.
    if (!ins) continue;
    const Record& instrument = ins->as_map();
    const double volume = num(p, "Volume");
    if (!books::is_option_type(field(instrument, "OptionsType"))) {
      t.close_profit += num(p, "CloseProfitByDate");
      if (volume > 0) {
        t.position_profit += num(p, "PositionProfitByDate");
        t.float_profit += num(p, "PositionProfitByTrade");
      }
    } else if (volume > 0) {
      const double multiple = num(instrument, "VolumeMultiple");
      const double price = option_price(p, quotes);
      const Value& dir = field(p, "Direction");
      // A long lot is the text "0" or a non-bool number equal to 0; anything else counts as short
      // (dr = -1).
      const double dr = is_text(dir, "0") || (dir.is_number() && !dir.is_bool() && dir == Value(0)) ? 1.0 : -1.0;
      t.option_value += volume * multiple * price * dr;
      t.float_profit += volume * multiple * (price - num(p, "OpenPrice")) * dr;
    }
  }
  return t;
}

}  // namespace

// The comparison is strict, so an account stamped exactly at `t` is not due.
bool account_recompute_due(const Record& account, double t) { return account.at(literal_key<"local_timestamp">()).as_float() < t; }

bool recompute_account(Record& account, const Record& details, const Record& instruments, const Record& quotes,
                       const Record& trade, const AccountInputs& inputs, double t) {
  // Checked before the walk so that an account no longer due costs no pass over the lot book.
  if (!account_recompute_due(account, t)) return false;
  return recompute_account(account, lot_totals(details, instruments, quotes), instruments, trade, inputs, t);
}

bool recompute_account(Record& account, const LotTotals& totals, const Record& instruments, const Record& trade,
                       const AccountInputs& inputs, double t) {
  // Tested again here because callers with kept totals reach this overload directly.
  if (!account_recompute_due(account, t)) return false;

  const double commission = lnum(account, literal_key<"Commission">()) + inputs.trade_commission;
  // A bought option's premium leaves the cash; anything else keeps CashIn as it stands.
  const Record& instrument = instruments.at(trade.at(literal_key<"InstrumentID">())).as_map();
  // The cash is lowered only for an option instrument with the trade's Direction the text "0".
  const bool premium_paid =
      books::is_option_type(instrument.at(literal_key<"OptionsType">())) && is_text(trade.at(literal_key<"Direction">()), "0");
  // Example: 2 lots x VolumeMultiple 10 x Price 5 lowers CashIn by 100; otherwise CashIn is not
  // rewritten at all.
  Value cash_in = account.at(literal_key<"CashIn">());
  if (premium_paid)
    cash_in = Value(cash_in.as_float() - lnum(trade, literal_key<"Volume">()) * lnum(instrument, literal_key<"VolumeMultiple">()) * lnum(trade, literal_key<"Price">()));

  // The fetched figures must be numbers before anything is written.
  (void)inputs.position_margin.as_float();
  (void)inputs.frozen_margin.as_float();
  (void)inputs.frozen_commission.as_float();

  auto put = [&](const Value& key, Value v) { account.set(key, std::move(v)); };
  put(literal_key<"FrozenMargin">(), inputs.frozen_margin);
  put(literal_key<"FrozenCommission">(), inputs.frozen_commission);
  put(literal_key<"CurrMargin">(), inputs.position_margin);
  put(literal_key<"Commission">(), Value(commission));
  if (premium_paid) put(literal_key<"CashIn">(), cash_in);
  put(literal_key<"CloseProfit">(), Value(totals.close_profit));
  put(literal_key<"PositionProfit">(), Value(totals.position_profit));
  put(literal_key<"float_profit">(), Value(totals.float_profit));
  put(literal_key<"option_value">(), Value(totals.option_value));
  put(literal_key<"OptionValue">(), Value(totals.option_value));
  // Runs after every input field is in place, since the derived Balance, Available and ratios come
  // from them.
  books::recompute_account_figures(account);
  // The stamp goes last, so a throw anywhere above leaves the account still due for the next fill.
  put(literal_key<"local_timestamp">(), Value(t));
  return true;
}

}  // namespace fg::trades
