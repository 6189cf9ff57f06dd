// The folder of a back-test data set: what the recorder makes, in files polars reads directly.
//
//   README.md         the format, for whoever opens the folder
//   dataset.json      balance, trading days, seed, days, steps, the quote files in order and the
//                     column types of the quote files
//   instruments.json  the instrument table: {InstrumentID: {field: value, ...}, ...}
//   quotes/<id>.csv   one file per instrument: a header, then one row per quote in time order
//
// A quote row has the depth record's upper-case members in name order (the keys of a live quote)
// and then `datetime` and `ctp_datetime`, the quote's instant as ISO text with microseconds
// ("2026-12-11T21:00:00.500000", as polars writes a Datetime("us")). Texts are written bare
// (quoted only when they hold a comma, a quote or a line break), integers as integers, floats in
// their shortest round-trip form with a point or an exponent.
#pragma once

#include <string>

#include "platform/simfront/sim_recorder.hpp"

namespace fgsim {

// Writes `data` into `folder` (made when missing; files of the same names replaced, each through
// a temporary file and a rename, nothing else touched). The bytes depend only on `data` and `o`.
// Throws std::runtime_error naming the file that could not be written.
void write_backtest_folder(const std::string& folder, const BacktestData& data, const RecordOptions& o);

// The quote file's name of an instrument id: letters, digits, '-' and '_' kept, anything else
// '_' (the DCE spread "SP m2705&m2709" is "SP_m2705_m2709.csv").
std::string quote_file_name(const std::string& instrument_id);

// The text of one instant (milliseconds since 1970-01-01) as the files write it.
std::string instant_text(std::int64_t instant_ms);

}  // namespace fgsim
