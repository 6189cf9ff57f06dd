// The checks a back-test's data passes before anything is built on it: the starting capital, the
// instrument figures, and the quote frames and replay sources against the format of the recorded
// data sets (data/backtest/sample/README.md).
//
// Why: data off that format does not fail, it gives wrong results without a word (a frame
// without InstrumentID is never replayed, a TradingDay of other than eight digits makes a day of
// its own, an unsorted frame hands out a later quote as the first one, a frame with price limits
// but no PreSettlementPrice values a lot outside them at 0). Each check refuses with a text that
// names the frame or the instrument and the field. Called by the data object when a member is
// assigned and by the back-test trader's construction; pure functions, any thread, no lock.
#pragma once

#include <string>
#include <vector>

#include "backtest/backtest_store.hpp"
#include "core/value.hpp"

namespace fg {

// The starting capital: a number (not a bool), finite and not below 0. TypeError for no number,
// std::invalid_argument (ValueError) for NaN, an infinity or a negative amount.
void check_balance(const Value& balance);

// The instrument table: each entry's fields a mapping (TypeError), and each figure it holds
// (VolumeMultiple, PriceTick, the margin and fee rates, the option cost fields, StrikePrice) a
// number (TypeError otherwise), finite and not below 0 (ValueError); VolumeMultiple above 0.
void check_instruments(const Record& symbol_infos);

// The instrument table as the trader takes it: check_instruments, and every entry holds
// VolumeMultiple (std::invalid_argument naming the instrument and the field otherwise). The data
// object may hold an entry without it; a trader cannot value its lots.
void check_trader_instruments(const Record& symbol_infos);

// The per-instrument frames (`data_dfs`): each a table holding InstrumentID (text), TradingDay
// (text, or an integer of eight digits), datetime (date-time, no null, in ascending order) and
// LastPrice (a number column), and every other column the recorded format names in its kind
// (texts, numbers, date-times; a text ctp_datetime and an integer ActionDay are taken too); the
// price limits with PreSettlementPrice, or none of the three. The columns the engine reads beyond
// these are derived (derived_columns.hpp). A frame without rows is passed over (nothing of it is
// replayed or looked up). TypeError for an element that is no table or a column of another kind,
// std::invalid_argument for a missing column, a day (an integer or a text) that is not eight
// digits, a null or a fall in datetime.
void check_frames(const HeldFrames& frames);
// The same over tables (a Value holding a Table each; TypeError for another value).
void check_frames(const std::vector<Value>& frames);

// Replay sources given as tables (`quote_dfs`): the columns of check_frames in their kinds and a
// datetime in every row that names an instrument. They may differ in length: the replay ends
// with the shortest; a source without rows beside one with rows is refused (nothing would be
// replayed). Errors as check_frames.
void check_sources(const HeldFrames& sources);
void check_sources(const std::vector<Value>& sources);

// What the trader's construction checks of the store: balance, instruments (check_trader_instruments)
// and data_dfs.
void check_backtest_data(const BackTestStore& store);

}  // namespace fg
