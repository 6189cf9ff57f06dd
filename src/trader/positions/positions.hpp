// The positions component: the position books (position records, summaries, details,
// combination details), the quote books of the quote engine, and the operations over them.
//
// Locking: books() hands out the books to a caller that holds data_lock (the response
// dispatcher); every operation takes the lock itself. Operations run on the operation
// dispatcher's thread or a caller's; run_quotes() is the body of the quote worker.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "core/value.hpp"
#include "platform/channels/owner_chan.hpp"
#include "trader/session/component_context.hpp"
#include "trader/session/instrument_book.hpp"

namespace fg {

struct PositionBooks {
  Record positions;         // InstrumentID -> PositionRecord        (Position)
  Record summaries;         // position summaries by position_key     (PositionDict)
  Value summaries_frame;    //                                        (PositionData)
  Record details;           // position-detail lots by lot_key        (PositionDetailDict)
  Value details_frame;      //                                        (PositionDetailData)
  Record combine_details;   // combination legs by combine_detail_key (PositionCombineDetailDict)
  Value combine_frame;      //                                        (PositionCombineDetailData)
  Record quotes;            // InstrumentID -> latest quote           (Quote)
  Record depth;             // InstrumentID -> depth snapshot         (DepthMarketData)
  std::unordered_set<std::string> unsubscribed;  // ids the owner unsubscribed (UnsubQuote)
  Record MiDdict;           // kept in PositionTest.json               (MiDdict)
};

class Positions {
 public:
  Positions(ComponentContext ctx, const InstrumentBook& instruments);

  // The books; the caller holds data_lock.
  PositionBooks& books() noexcept { return books_; }
  const PositionBooks& books() const noexcept { return books_; }

  // A copy of the quote of `id` (KeyError when there is none); takes data_lock.
  Value quote(const Value& id) const;
  // Subscription requests of the owner: ids subscribed again leave the unsubscribed set;
  // unsubscribing drops the quotes of ids not held and returns those ids (in request order).
  void resubscribe(const List& ids);
  List unsubscribe(const List& ids);

  // Operations.
  Value get_position(const Value& InstrumentID, const Value& block, const Value& ctp);
  Value get_position_ctp(const Value& InstrumentID);
  Value get_comb_position(const Value& CombInstrumentID, const Value& best_price, const Value& block);
  Value get_symbol_info(const Value& InstrumentID, const Value& to_dicts);
  Value get_symbols_info(const Value& ProductID, const Value& ExchangeID, const Value& ProductClass,
                         const Value& OptionsType, const Value& min_expire_rest_days,
                         const Value& max_expire_rest_days);
  Value get_symbol_option(const Value& UnderlyingInstrID, const Value& OptionsType);
  Value get_option(const Value& underlying_price, const Value& price_level, const Value& group_option);
  Value spread_price(const Value& quote_leg1, const Value& quote_leg2);

  // Body of the quote worker: takes quotes off `in` until the stop token.
  void run_quotes(OwnerChan& in);

 private:
  ComponentContext ctx_;
  const InstrumentBook& instruments_;
  PositionBooks books_;
};

}  // namespace fg
