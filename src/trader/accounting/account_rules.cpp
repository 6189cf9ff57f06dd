// Account rules: packet merge, ratios and floating profit.
#include "trader/accounting/account_rules.hpp"

#include <optional>
#include <vector>

#include "core/literal_key.hpp"
#include "trader/common/instruments.hpp"
#include "trader/accounting/account_figures.hpp"

namespace fg::books {

// Derives static_balance = PreBalance + Deposit - Withdraw from the answer (100000 + 5000 - 2000
// gives 103000), merges the answer into the account and stamps local_timestamp with now_s. The
// three fields are read with at(), so the answer must carry them.
Record account_merge(Record& account, Record rsp, double now_s) {
  double sb = rsp.at(literal_key<"PreBalance">()).as_float() + rsp.at(literal_key<"Deposit">()).as_float() -
              rsp.at(literal_key<"Withdraw">()).as_float();
  // Set on rsp before the merge, so both the account and the returned answer carry static_balance.
  rsp.set(Value("static_balance"), Value(sb));
  account.update(rsp);
  account.set(Value("local_timestamp"), Value(now_s));
  return rsp;
}

// risk_ratio always comes from the account's own CurrMargin and Balance. The market figures come
// only from an OptionValue in last_rsp.
void account_ratios(Record& account, const Record* last_rsp) {
  // An account that has never received a record (an empty first answer) has no figures yet: its
  // ratios are 0.0, as for a zero balance.
  const Value* cm = account.find(Value("CurrMargin"));
  const Value* bl = account.find(Value("Balance"));
  const double curr = cm ? cm->as_float() : 0.0;
  const double balance = bl ? bl->as_float() : 0.0;
  const double risk = ratio_or_zero(curr, balance);
  std::optional<Value> option_value;
  double market_balance = 0.0, market_risk = 0.0;
  if (last_rsp) {
    if (const Value* ov = last_rsp->find(Value("OptionValue"))) {
      option_value = *ov;
      market_balance = balance + ov->as_float();
      market_risk = ratio_or_zero(curr, market_balance);
    }
  }
  account.set(Value("risk_ratio"), Value(risk));
  // With no last answer or no OptionValue in it, option_value, market_balance and
  // market_risk_ratio keep whatever values they already had.
  if (option_value) {
    account.set(Value("option_value"), *option_value);
    account.set(Value("market_balance"), Value(market_balance));
    account.set(Value("market_risk_ratio"), Value(market_risk));
  }
}

// Returns the summed PositionProfitByTrade of held lots, options included. Only non-option lots
// get their by-trade and by-date figures written back.
double float_profit(Record& details, const Record& instruments, const Record& quotes,
                    const std::string& trading_day) {
  struct Change {
    Record* detail;
    double by_trade, by_date;
  };
  std::vector<Change> changes;
  double total = 0.0;
  for (auto& [k, v] : details) {
    Record& d = v.as_map();
    // The negated test also skips zero, negative and nan volumes.
    if (!(d.at(literal_key<"Volume">()).as_float() > 0)) continue;
    const Value* ins = instruments.find(d.at(literal_key<"InstrumentID">()));
    if (!ins) continue;
    const Record& ir = ins->as_map();
    const bool option = is_option_type(ir.at(literal_key<"OptionsType">()));
    const double vm = ir.at(literal_key<"VolumeMultiple">()).as_float();
    double price = d.at(literal_key<"SettlementPrice">()).as_float();
    if (const Value* q = quotes.find(d.at(literal_key<"InstrumentID">()))) {
      const Record& qr = q->as_map();
      const double last = qr.at(literal_key<"LastPrice">()).as_float();
      // Strict bounds: a last price sitting at a limit, or nan, falls back to the lot's
      // SettlementPrice. With limits 90 and 110, a last of 110 is not used.
      if (qr.at(literal_key<"LowerLimitPrice">()).as_float() < last && last < qr.at(literal_key<"UpperLimitPrice">()).as_float())
        price = last;
    }
    const Value& dir = d.at(literal_key<"Direction">());
    // Text "0" or a numeric, non-bool 0 is long (+1); anything else counts as short (-1).
    const double dr = (is_text(dir, "0") || (dir.is_number() && !dir.is_bool() && dir == Value(0))) ? 1 : -1;
    const double vol = d.at(literal_key<"Volume">()).as_float();
    const double open = d.at(literal_key<"OpenPrice">()).as_float();
    const double by_trade = vol * vm * (price - open) * dr;
    total += by_trade;
    if (option) continue;
    double by_date;
    // A lot opened today is measured from its open price, an older one from LastSettlementPrice.
    // For a short 2 lots with multiple 10, settlement 3500 and price 3480: (3480 - 3500) * 2 * 10
    // * -1 = 400.
    if (plain(d.at(literal_key<"OpenDate">())) == trading_day) {
      by_date = (price - open) * vol * vm * dr;
    } else {
      by_date = (price - d.at(literal_key<"LastSettlementPrice">()).as_float()) * vol * vm * dr;
    }
    changes.push_back({&d, by_trade, by_date});
  }
  for (const Change& c : changes) {
    c.detail->set(Value("PositionProfitByTrade"), Value(c.by_trade));
    c.detail->set(Value("PositionProfitByDate"), Value(c.by_date));
  }
  return total;
}

}  // namespace fg::books
