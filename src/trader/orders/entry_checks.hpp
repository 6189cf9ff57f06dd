// The pre-trade checks of order entry as free functions over records: each takes the order
// request, the records it reads and the clock, and gives the refusal text (empty when the order
// passes). They take no lock and call nothing; order_entry.cpp gathers the records and runs them
// in their order.
//
// Comparisons follow Python's: a comparison in which a NaN takes part is false; `max(a, b)` keeps
// a unless b is greater. A value that does not compare with a number (a text, None) fails the
// check at which it is first compared, except in the self-trade guard, where a working order
// without a usable price never blocks.
//
// Every check reads its fields with need(); a record that lacks one throws MissingField, which the
// caller turns into a refusal naming the field.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/literal_key.hpp"
#include "core/value.hpp"
#include "trader/common/books.hpp"

namespace fg::entry {

// A record the checks read lacks a field: `whose` names the record ("报单参数", "合约信息",
// "行情", "持仓", "账户资金", "手续费率"), `key` the field.
struct MissingField : std::runtime_error {
  MissingField(std::string whose_, std::string key_)
      : std::runtime_error(whose_ + "缺少" + key_), whose(std::move(whose_)), key(std::move(key_)) {}
  std::string whose, key;
};

// The value under `key`, or MissingField.
const Value& need(const Record& r, const char* key, const char* whose);
// The same by an interned key (literal_key.hpp), for the fields read on every order.
const Value& need(const Record& r, const Value& key, const char* whose);

// The leading part of every message: the date-time of `now` and " -".
std::string stamp(const books::NowFn& now);
// The request as its refusals show it: the dict's text form, capped (capped_text.hpp) so a huge
// field cannot make a huge line. The request's own values shown in a refusal are capped alike.
std::string request_text(const Record& i);

// Unknown instrument: the text when `instruments` lacks the request's id.
std::string check_instrument(const Record& i, const Record& instruments, const books::NowFn& now);

// Invalid parameters: a NaN price, a volume that is no integer, a direction or offset word
// outside the fixed ones, or an exchange other than the instrument's. The three-fragment text.
// The quote's limits are read for the text only.
std::string check_parameters(const Record& i, const Record& instrument, const Record& quote,
                             const books::NowFn& now);

// What check_parameters refused for, as a second line beside its text (which names the
// instrument's own exchange, not the one asked for, and none of the fields at fault): every field
// that breaks its rule, with the value given (repr, capped) and the rule; a field the request
// lacks shows as missing. Empty when every field keeps its rule.
std::string parameter_faults(const Record& i, const Record& instrument, const books::NowFn& now);

// Whether `price` is a whole number of `tick`s as the decimal rule (books::multiple_of_decimal)
// decides. Where both are whole numbers below 2^53 (ints, or floats without a fraction) and the
// tick is not zero, their decimal texts are those whole numbers and the double remainder is
// exact, so it answers without the decimal arithmetic; everything else goes to the rule.
bool on_tick(const Value& price, const Value& tick);

// Price and volume type: a price that is no number, or a volume not above 0.
std::string check_price_and_volume(const Record& i, const books::NowFn& now);

// Price limits of the quote: L <= price <= U where U > L; where the limits are equal, any price
// below them, but a negative price of a plain instrument (not a combination) fails.
std::string check_price_limits(const Record& i, const Record& instrument, const Record& quote,
                               const books::NowFn& now);

// A limit order (LimitPrice not None): volume limits, price and volume type, price limits, tick,
// banding, in this order.
std::string check_limit_order(const Record& i, const Record& instrument, const Record& quote,
                              const books::NowFn& now);

// The self-trade guard over the account's working orders of the opposite side (book order).
std::string check_self_trade(const Record& i, const Record& quote, const std::vector<Record>& opposite,
                             const books::NowFn& now);

// A market order (LimitPrice None): no combination, volume limits.
std::string check_market_order(const Record& i, const Record& instrument, const books::NowFn& now);

// The order's terms the request builder reads and the front must refuse otherwise: HedgeFlag one
// of "1", "2", "3"; advanced None, or "FAK" / "FOK" on a limit order (any other pairing would go
// out with blank price and time conditions); MinVolume absent or None, or an integer from 1 to
// Volume (the builder would drop any other value silently). Runs after the checks above, which
// have made Volume an integer. The refusal names the field and shows its value in repr form.
// Last, the memo the order goes out with (memo_as_sent): a text, without a NUL, that fits the
// order's memo field (kMemoBytes bytes of UTF-8; '这是五个字' is 15), as the request builder would
// otherwise fail to write it; the refusal gives the field's own words ("OrderMemo: text of 13
// bytes exceeds 12").
// With `absent_as_default` a request without HedgeFlag, advanced or OrderMemo is taken as
// speculation without conditions and without a memo (where nothing reads them but this check:
// the back-test); otherwise a missing one throws MissingField.
std::string check_order_terms(const Record& i, const books::NowFn& now, bool absent_as_default = false);

// The bytes an order's memo field holds.
inline constexpr std::size_t kMemoBytes = 12;
// The memo an order goes out with, as its order record then reads: the request's OrderMemo when
// it is truthy, else the default memo "roruz" (a missing OrderMemo too).
const Value& memo_as_sent(const Record& i);
// The hedge flag an order goes out with, as its order record's CombHedgeFlag reads: the
// request's HedgeFlag, speculation ("1") when it has none.
const Value& hedge_as_sent(const Record& i);

// The legs an order values: the id itself, or for a combination (ProductClass "3") the text
// after its last blank split at every "&".
std::vector<std::string> order_legs(const std::string& instrument_id, const Record& instrument);

// A CZCE combination's leg must have both sides quoted inside the limits.
std::string check_czce_leg(const Record& i, const std::string& leg, const Record& quote, const books::NowFn& now);

// The price a leg is valued at: a limit order on a single id at its limit price; otherwise the
// quote's last price when inside the limits, else its pre-settlement price.
Value valuation_price(const Record& i, const Record& quote);

// Whether the leg buys: the order's Direction "Buy", turned round for a leg that trades on the
// other side (a combination's second leg, books::leg_trades_other_side).
bool leg_buys(const Record& i, bool other_side);

// What opening `volume` lots of a leg at `price` costs: its opening fee plus, for a future, the
// margin from the position record's rates of the side the leg opens, or for an option the
// premium (bought) or the margin of one sold lot (sold), each given per lot. `other_side`: the
// leg trades opposite to the order (leg_buys).
struct LegCost {
  double commission = 0.0;
  double cost = 0.0;  // commission + margin or premium
};
LegCost opening_cost(const Record& i, const Value& price, const Value& volume_multiple, const Record& fee_rates,
                     const Record& position, bool option, const Value& option_lot, bool other_side = false);

// The funds available: Balance - gain - CurrMargin
// - max(FrozenMargin + FrozenCash, margins) - max(FrozenCommission, commissions) - DeliveryMargin,
// where gain is the account's own rule (books::held_gain of PositionProfit and `loss_in_holds`,
// Accounting::loss_in_holds): with no working order beyond the frozen figures this is the
// Available the account shows, so no open is admitted that the account would show uncovered.
// `margins` (our working orders' margins and resting option buys' premiums) is weighed against
// the front's frozen margin and frozen premium together, so a premium is held once.
double available_funds(const Record& account, double margins, double commissions, double loss_in_holds);

// The funds check over the margin summed so far: admitted only when both figures are finite and
// the margin is not above the funds (a NaN or an overflowed cost refuses, naming both).
std::string check_funds(const Record& i, double margin, double available, const books::NowFn& now);

// The closable volume of a closing leg on `exchange` against its position record (whose frozen
// volumes are already the fresh ones), never more than the closed side holds (pos_long for a
// sell, which is any direction but "Buy"; pos_short for a buy). An offset other than "Close" or
// "CloseToday": nothing is checked. `other_side`: the leg trades opposite to the order (a
// combination's second leg), so a buying order closes its long lots and a selling one its short.
std::string check_closable(const Record& i, const Value& exchange, const Record& position, const books::NowFn& now,
                           bool other_side = false);

}  // namespace fg::entry
