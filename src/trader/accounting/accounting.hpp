// The accounting component: the account book and the rate, margin, frozen-funds, fee, quote and
// account queries over it and the instrument book.
//
// Locking: books() hands out the account book to a caller that holds data_lock; every operation
// takes the lock itself. Operations run on the operation dispatcher's thread or a caller's.
#pragma once

#include "core/value.hpp"
#include "trader/session/component_context.hpp"
#include "trader/session/instrument_book.hpp"

namespace fg {

struct AccountBooks {
  Record account;  // the account's figures and ratios      (AccountDict)
  Value frame;     // its one-row frame twin                (AccountData)
};

class Accounting {
 public:
  Accounting(ComponentContext ctx, const InstrumentBook& instruments);

  // The books; the caller holds data_lock.
  AccountBooks& books() noexcept { return books_; }
  const AccountBooks& books() const noexcept { return books_; }

  // Operations. The first three take the request record itself and may write keys into it.
  Value get_quote(Record& i);
  Value get_market_data(Record& i);
  Value get_account_ctp(Record& i);
  // A copy of the account book.
  Value get_account() const;
  Value get_symbol_marginrate(const Value& InstrumentID, const Value& block);
  Value get_symbol_commission(const Value& InstrumentID, const Value& block);
  Value get_trade_commission(const Value& InstrumentID, const Value& TradeID, const Value& block);
  Value get_option_marginrate(const Value& InstrumentID, const Value& InputPrice, const Value& UnderlyingPrice,
                              const Value& HedgeFlag, const Value& block);
  Value get_option_magin(const Value& InstrumentID, const Value& InputPrice, const Value& UnderlyingPrice,
                         const Value& HedgeFlag, const Value& block);
  Value get_option_commission(const Value& InstrumentID, const Value& block);
  Value get_frozen_pos(const Value& InstrumentID);
  Value get_frozen_margin(const Value& InstrumentID, const Value& block);

 private:
  ComponentContext ctx_;
  const InstrumentBook& instruments_;
  AccountBooks books_;
};

}  // namespace fg
