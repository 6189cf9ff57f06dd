// Writing a back-test data set into its folder.
#include "platform/simfront/sim_record_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/simfront/sim_trading_hours.hpp"

namespace fgsim {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Written unchanged into every recorded folder as README.md. It describes the files this code
// writes (dataset.json keys, instruments.json fields, the quotes/ CSV layout and file naming) and
// how the loading side reads them. A change to the columns, the file names or the dataset keys
// below needs the same change here.
const char* const kReadme = R"(# Back-test data set

Made by `futgate-simfront --record FOLDER --days N --steps S --seed K --instruments ID,ID,...`:
the simulated market's seeded price process over N trading days, never downloaded, for the
instruments named (with a combination's legs and an option's underlying; without
`--instruments`, every instrument of the world). `dataset.json` lists the instruments recorded.
The same world, options and seed give the same bytes. Load it with `stratafold.backtest.load_backtest_data(FOLDER)`, which gives
`symbol_infos`, `data_dfs` and `balance` for `stratafold.backtest.BackTest`.

## Files

- `dataset.json`: `balance` (starting capital), `trading_days` (YYYYMMDD), `seed`, `days`,
  `steps`, `quotes` (one entry per instrument, in order: `InstrumentID`, `file`, `rows`) and
  `columns` (the type of every quote column: `String`, `Int64`, `Float64` or `Datetime`,
  microseconds, no time zone).
- `instruments.json`: the instrument table, `{InstrumentID: {field: value}}`, in CTP
  instrument-field names: every field of the instrument record (`ExchangeID`, `ProductClass`
  "1" future, "2" option, "3" combination, `OptionsType` "1" call, "2" put, "" otherwise,
  `VolumeMultiple`, `PriceTick`, `StrikePrice`, ...), then
  - `OpenRatioByMoney`: the long margin rate by money (0 for an option: its buyer pays none; a
    combination's is not read: see Combinations);
  - `OpenRatioByVolume`: the open fee of one lot, a fee by money taken at the first day's
    pre-settlement price, to the fen (a combination's is 0.0 and is not read: see Combinations);
  - options also: `FixedMargin`, `MiniMargin`, `ExchFixedMargin`, `ExchMiniMargin` (a sold lot's
    margin is the larger of premium + `FixedMargin` and `MiniMargin`), `Royalty` (one lot's
    premium at the pre-settlement price), and the fee rates `CloseRatioByMoney`,
    `CloseRatioByVolume`, `CloseTodayRatioByMoney`, `CloseTodayRatioByVolume`,
    `StrikeRatioByMoney`, `StrikeRatioByVolume`.
- `quotes/<id>.csv`: one file per instrument (the id with characters other than letters,
  digits, `-` and `_` written `_`), a header line, then one quote per line in time order.

## Quote rows

Columns: the depth quote's fields in name order (`ActionDay`, `AskPrice1` ... `Volume`), as a
live quote carries them, then `datetime` and `ctp_datetime`, the quote's instant
(`2026-12-11T21:00:00.500000`). Prices are as the exchange sends them: an empty book level is
0.0 with volume 0; `ClosePrice` and `SettlementPrice` stay 0.0 during the day.

Each trading day has S quotes per instrument, spread evenly over its trading hours on half
seconds. Trading days are the weekdays (holidays are not kept). The night session of a trading
day lies on the evening of the trading day before it (Friday evening for Monday): its quotes carry
the trading day in `TradingDay` and the calendar day in `ActionDay`, which turns to the next
calendar day after midnight (gold, silver and crude oil trade until 02:30). `datetime` and
`ctp_datetime` are `ActionDay` with `UpdateTime` and `UpdateMillisec`. A combination's quote is
its first leg's minus its second leg's; each new day settles on the volume-weighted price of
the day before.

## Option money

The back-test's `Balance` is valued at market: the starting capital, plus the held lots'
position profit and the closed profit, less fees. An option's premium is never booked as cash:
paid or received, it counts through the lots' profit. `Available` is `Balance` less a floating
gain (held back until it is closed) and less what the held lots hold back, so that it falls as
a broker's does (a broker books the premium as cash and holds the margin). The gain held back
leaves out the loss an option's hold has taken off already, so an option losing beside another
position's gain does not raise `Available`: a call sold at 80 going to 100 beside a future's gain
of 1,000 leaves it where it was. A fill is valued at once at the instrument's latest quote, and the
holds with it:

- A bought lot: the funds check charges its premium (price x `VolumeMultiple`) and its fee. It
  holds its premium, or its value at the quote once a loss has taken part of it: `Available`
  falls by premium + fee and stays there while the lot is held.
- A sold lot: the funds check charges its whole margin (the larger of premium + `FixedMargin`
  and `MiniMargin`) and its fee, as live order entry does. It holds that margin less the
  premium received, and less a floating loss (which has lowered `Balance` already), never
  below 0: `Available` falls by margin - premium + fee and stays there while the lot is held.
  3 lots of m2705-C-2900 sold at 86.0 hold 3 x (860 + 2655) - 2580 = 7965; with 3 of fees
  `Available` falls by 7968. Once the lots are worth more than the margin they were sold with,
  the loss beyond it lowers `Available` too. The rule holds for the side: a lot sold into it
  holds what the side then holds (1 lot sold at 86.0, held at 0 once at 493.0, and 1 more sold at
  493.0: 2 lots at 289.5 hold 2 x 2655 - 4070 = 1240, not the new lot's 2655).
- A close releases its share of the closed side's money. A new trading day leaves an option's
  money as it was: a sold lot keeps the margin of the price it was sold at, across trading days.
  A broker re-margins a sold option at each day's settlement price (and its premium and loss
  settle into the balance), so over several days its `Available` may differ from the back-test's.

## Combinations

A combination is money of its legs, as a broker holds it: never its own price (a difference of
prices, often below zero) times a rate. Its own `OpenRatioByMoney` and `OpenRatioByVolume` (0.0)
are not read.

- Notices: one quote notice a row of the combination's frame. Once both legs' rows are replayed
  its `LastPrice`, in its notices and in the quote `get_quote` gives, is the first leg's
  `LastPrice` less the second leg's (NaN while one lies outside its limits): the legs' rows move
  that cached quote without a notice of it, and revalue a held combination at once. Before that
  (a leg without a frame, or not replayed yet) it is the row's own `LastPrice`: a leg's quote
  asked for with `get_quote` meanwhile (its frame's first row, or a blank quote) gives no price.
- The open: checked as live order entry checks it, each leg on the side it trades (the second
  on the other side) at its latest replayed price (`LastPrice` within the limits, else
  `PreSettlementPrice`), the legs' margins and fees summed. 'SP m2705&m2709' bought at its first
  notice (the legs' first rows, 2953 and 3053, replayed before it): 0.09 x 2953 x 10 + 1.51 +
  0.09 x 3053 x 10 + 1.51 = 5408.42 a lot.
- What its lots hold: the larger of the legs' margins at those prices, 0.09 x 3053 x 10 = 2747.7
  a lot here (m2709, sold); a new trading day leaves it as the fill held it. Fees: both legs',
  1.51 + 1.51 a lot, at the open and at the close.
- Its value: a held combination is valued as a broker's statement values it, each leg as its
  own lots are (`LastPrice` within the limits, else `PreSettlementPrice`), the first leg's less
  the second's, in the back-test and by the live trader alike: neither its own row's price nor
  the legs' book levels move it while both legs' rows are replayed. Before that it is valued at
  its own row's `LastPrice`.
- A combination is traded only beside its legs' frames: an open before both legs have a replayed
  row cannot be costed and is refused, naming the leg (":组合合约子合约m2705在回放中尚无行情...").

## Frames of your own

`BackTest` takes frames of other data too (`data_dfs`, `quote_dfs`), checked when assigned; a
refusal names the frame and the column. Its `symbol_infos` may be a table of your own as well: a
record needs `VolumeMultiple` (above 0), `OpenRatioByMoney` and `OpenRatioByVolume`, an option
also the option fields above (`FixedMargin`, `MiniMargin`, `Royalty`, `ExchFixedMargin`,
`ExchMiniMargin` and the six fee rates). The trader's construction refuses a record that lacks
one of these (a spread's own rates are not read), naming the instrument and the field, and a
spread whose leg has no record, naming the spread and the leg (ValueError). An order names the
record's `ExchangeID`; `OptionsType` and `ProductClass` say what the instrument is (none: a
future); every other field, `PriceTick` and `StrikePrice` among them, is optional. Of the columns above a frame needs only:

- `InstrumentID` (text), `TradingDay` (eight-digit text, or its eight-digit integer `20261214`,
  as a CSV read without a schema gives it: read as its text everywhere; a day of other length is
  refused), `datetime` (Datetime, no null, ascending) and `LastPrice` (a number).

The engine reads a few more; where a frame lacks one it is derived from what the frame holds,
the same way in every quote the strategy, the fills and the report see (the rows read back from
`quote_dfs` and `data_dfs` stay as given):

- `ctp_datetime`: the row's `datetime` (the sample's two columns hold the same instant).
- `UpdateTime`: where missing or blank, `HH:MM:SS` of the row's `datetime` (never the clock's).
- `ActionDay`: an eight-digit integer is read as its text (eight digits, as `TradingDay`).
- `UpperLimitPrice`, `LowerLimitPrice`, `PreSettlementPrice`: a held lot is valued at
  `LastPrice` while it lies within the limits, else at `PreSettlementPrice`; an order outside
  the limits is refused. A frame holds all three or none: with none the limits read `inf` and
  `-inf` (no limit is tested and a lot is valued at `LastPrice`) and `PreSettlementPrice` reads
  NaN, so a lot is never valued at a price the data did not give. Limits without
  `PreSettlementPrice`, or one limit without the other, are refused. A null cell in one of
  the three reads for its row as the column's absence does (the row is replayed).
- `AskPrice1` ... `AskPrice5`, `BidPrice1` ... `BidPrice5`: a level the frame lacks reads NaN
  (no book given; a held combination is valued at its legs' prices, not at their levels:
  see Combinations).

Any other column missing reads as a blank quote's: 0 for a volume or a figure, "" for a text.
A `data_dfs` frame without rows (or without columns) is passed over. `quote_dfs` sources may
differ in length: the replay ends with the shortest (so a source without rows beside sources
with rows is refused).
)";

// A file replaced whole: written beside its place, then renamed over it. The name beside it is
// one anyone can work out, so it is created afresh, never opened through what stands there: a
// symbolic link planted there (a folder shared with another user) would have the file written
// into the link's target. What stands there (that link, or a file a killed recording left) is
// removed first.
void write_file(const fs::path& path, const std::string& bytes) {
  // The temporary lies in the target's own folder, so the rename below stays within one file
  // system and replaces the target in one step.
  const fs::path temporary = path.string() + ".tmp";
  int fd = -1;
  // Up to three tries are made. O_EXCL fails with EEXIST whenever any entry stands at the name,
  // even a dangling link; that entry is unlinked and the open is tried again. Any other open
  // error, or an unlink failing for a reason other than the entry already being gone, stops at
  // once.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || (::unlink(temporary.c_str()) != 0 && errno != ENOENT))) break;
  }
  // Past this point fd refers to a file this call created, and it must be closed on every path.
  if (fd < 0) throw std::runtime_error("cannot write " + temporary.string());
  bool ok = true;
  // write may take fewer bytes than asked, so the loop resumes at the offset reached. An
  // interrupted call is retried, while a zero or negative return ends the loop as a failure.
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    ok = k > 0;
    if (ok) done += static_cast<std::size_t>(k);
  }
  // close can report a deferred write error, so its failure fails the write as well. The temporary
  // is then removed and the target keeps its old content.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + temporary.string());
  }
  std::error_code e;
  // A failed rename leaves the temporary in place; the next write_file of the same target removes
  // it before creating its own.
  fs::rename(temporary, path, e);
  if (e) throw std::runtime_error("cannot write " + path.string() + ": " + e.message());
}

// NaN is spelled out explicitly. to_chars without a precision gives the shortest text that reads
// back to the same double, so values round-trip. Whole values print without a point, so .0 is
// appended: 100 becomes 100.0. Text holding an exponent (1e+25) or inf already contains e or n and
// is left as it is.
void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find_first_of(".en") == std::string_view::npos) out += ".0";  // a float stays a float
}

// CSV quoting: a field holding a comma, a quote, CR or LF is wrapped in quotes, with each inner
// quote doubled, so a"b becomes "a""b". Any other text is written bare.
void append_text(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Maps a member's kind to the type name dataset.json declares for its column. Char members, string
// members and any other kind all fall to String, matching how quote_csv writes chars as
// one-character text.
const char* column_type(CtpKind kind) {
  switch (kind) {
    case CtpKind::Int: return "Int64";
    case CtpKind::Double: return "Float64";
    default: return "String";
  }
}

// The header and every row walk the same first upper_count members of the depth record in one
// order, so each cell lines up with its header name. Every member cell ends with a comma, because
// the two time columns follow it.
std::string quote_csv(const QuoteSeries& series) {
  const CtpRecordInfo& info = CThostFtdcDepthMarketDataField::record_info();
  std::string out;
  for (std::uint32_t k = 0; k < info.upper_count; ++k) {
    out += info.members[k].name;
    out += ',';
  }
  out += "datetime,ctp_datetime\n";
  for (const QuoteRow& row : series.rows) {
    for (std::uint32_t k = 0; k < info.upper_count; ++k) {
      const CtpValue v = ctp_get(&row.d, info.members[k]);
      // A char of zero writes an empty cell rather than a NUL byte; json_value below applies the
      // same rule.
      if (const auto* s = std::get_if<std::string>(&v)) append_text(out, *s);
      else if (const auto* c = std::get_if<char>(&v)) append_text(out, *c ? std::string(1, *c) : std::string());
      else if (const auto* i = std::get_if<int>(&v)) out += std::to_string(*i);
      else append_float(out, std::get<double>(v));
      out += ',';
    }
    // The same text fills both datetime and ctp_datetime, so the two columns always agree.
    const std::string when = instant_text(row.instant_ms);
    out += when;
    out += ',';
    out += when;
    out += '\n';
  }
  return out;
}

// Converts one member value to JSON with the same rules as the CSV cells, so instruments.json and
// the quote files spell values alike.
ojson json_value(const CtpValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* c = std::get_if<char>(&v)) return *c ? std::string(1, *c) : std::string();
  if (const auto* i = std::get_if<int>(&v)) return *i;
  return std::get<double>(v);
}

}  // namespace

// Keeps ASCII letters, digits, - and _ and replaces every other byte with _, so the name cannot
// leave the quotes folder. For example, "SP m2705&m2709" becomes SP_m2705_m2709.csv, and a
// multi-byte character gives one _ per byte.
std::string quote_file_name(const std::string& id) {
  std::string name;
  for (char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += keep ? c : '_';
  }
  return name + ".csv";
}

// Splits the instant into a day number and the milliseconds within that day. The day's text is
// sliced as four, two and two characters into YYYY-MM-DD. Milliseconds are written as six-digit
// microseconds, so 75600500 ms into a day gives 21:00:00.500000.
std::string instant_text(std::int64_t instant_ms) {
  const std::int64_t ms = instant_ms % 86400000;
  const std::string day = day_text(instant_ms / 86400000);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.4s-%.2s-%.2sT%02d:%02d:%02d.%06d", day.c_str(), day.c_str() + 4, day.c_str() + 6,
                static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000) * 1000);
  return buf;
}

// Creates the folder and quotes/, accepting ones that already exist. It then writes every quote
// file, then instruments.json, dataset.json and README.md. Each file goes through write_file, so
// each file is replaced whole; dataset.json is written only after every file it lists.
void write_backtest_folder(const std::string& folder, const BacktestData& data, const RecordOptions& o) {
  const fs::path root(folder);
  std::error_code e;
  fs::create_directories(root / "quotes", e);
  if (e) throw std::runtime_error("cannot make " + (root / "quotes").string() + ": " + e.message());

  ojson instruments = ojson::object();
  for (const auto& entry : data.instruments) {
    ojson fields = ojson::object();
    // ordered_json keeps each instrument's fields in the entry's own order. A repeated id replaces
    // the earlier entry's fields.
    for (const auto& [name, value] : entry.fields) fields[name] = json_value(value);
    instruments[entry.id] = std::move(fields);
  }

  ojson quotes = ojson::array();
  std::set<std::string> taken;
  for (const auto& series : data.quotes) {
    std::string name = quote_file_name(series.instrument_id);
    // When a name is taken, a suffix goes on the id before it is cleaned. Ids a.b and a_b both
    // give a_b.csv; the second becomes a_b_2.csv, and so on with 3 and up.
    for (int k = 2; !taken.insert(name).second; ++k)  // two ids that write the same name
      name = quote_file_name(series.instrument_id + "_" + std::to_string(k));
    write_file(root / "quotes" / name, quote_csv(series));
    // The file path is stored relative to the folder, and rows is the series' row count; the
    // loader finds each file through this entry rather than by rebuilding the name.
    quotes.push_back({{"InstrumentID", series.instrument_id}, {"file", "quotes/" + name}, {"rows", series.rows.size()}});
  }

  ojson columns = ojson::object();
  const CtpRecordInfo& info = CThostFtdcDepthMarketDataField::record_info();
  // Built from the same member list as the CSV header, so each column's declared type matches the
  // column written under that name.
  for (std::uint32_t k = 0; k < info.upper_count; ++k) columns[info.members[k].name] = column_type(info.members[k].kind);
  columns["datetime"] = "Datetime";
  columns["ctp_datetime"] = "Datetime";

  ojson dataset = ojson::object();
  dataset["balance"] = data.balance;
  // The settings stored here are the ones the readme names as fixing the bytes: same world,
  // options and seed give the same folder.
  dataset["trading_days"] = data.trading_days;
  dataset["seed"] = o.seed;
  dataset["days"] = o.days;
  dataset["steps"] = o.steps;
  dataset["instruments"] = "instruments.json";
  dataset["quotes"] = std::move(quotes);
  dataset["columns"] = std::move(columns);

  // Both JSON files use one-space indentation and end with a newline.
  write_file(root / "instruments.json", instruments.dump(1) + "\n");
  write_file(root / "dataset.json", dataset.dump(1) + "\n");
  write_file(root / "README.md", kReadme);
}

}  // namespace fgsim
