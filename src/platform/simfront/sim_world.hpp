// The simulated broker's world: instruments, rates, one investor's account, positions, orders and
// trades, and the quotes of every instrument. Loaded from a JSON data file (data/simworld.json);
// records there are objects keyed by the members of the field records, so the file reads like the
// front's own answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ctp/ctp_fields.hpp"

namespace fgsim {

// Margin parameters of one option product (or one option instrument).
struct OptionMarginParams {
  std::string id;          // ProductID or InstrumentID
  double ratio = 0.1;      // investor's margin ratio of the underlying
  double exch_ratio = 0.08;
  double min_ratio = 0.5;  // floor, as a share of the underlying's margin
};

// Static base of one instrument's quote.
struct QuoteBase {
  double pre_settlement = 0;
  double pre_close = 0;
  double pre_open_interest = 0;
  double limit_ratio = 0.07;  // of the pre-settlement price (options: of the underlying's)
  double last = 0;            // start price (0: the pre-settlement price)
};

struct SimWorld {
  // Front and login.
  std::string trading_day;  // YYYYMMDD
  std::string broker_id;
  int front_id = 1;
  int settlement_id = 1;
  std::string app_id;     // expected AppID of the authentication
  std::string auth_code;  // expected AuthCode
  std::string investor_id;
  std::map<std::string, std::string> passwords;  // UserID -> password
  int ftd_pkg_freq = 6;
  int qry_freq = 2;
  std::string system_name = "futgate-simfront";
  std::vector<std::string> settlement_lines;

  // Instruments and rates.
  std::vector<CThostFtdcInstrumentField> instruments;
  std::unordered_map<std::string, std::size_t> instrument_index;
  std::vector<CThostFtdcInstrumentMarginRateField> margin_rates;        // id: instrument or product
  std::vector<CThostFtdcInstrumentCommissionRateField> commission_rates;
  std::vector<CThostFtdcOptionInstrCommRateField> option_comm_rates;
  std::vector<OptionMarginParams> option_margins;
  CThostFtdcBrokerTradingParamsField trading_params{};
  std::unordered_map<std::string, QuoteBase> quote_bases;  // by InstrumentID

  // The investor's books.
  CThostFtdcTradingAccountField account{};
  std::vector<CThostFtdcInvestorPositionDetailField> details;
  std::vector<CThostFtdcInvestorPositionCombineDetailField> combine_details;
  std::vector<CThostFtdcOrderField> orders;
  std::vector<CThostFtdcTradeField> trades;

  const CThostFtdcInstrumentField* instrument(std::string_view id) const;
  void reindex();
};

// Loads a world file. Throws std::runtime_error naming the file and the place of a fault (the
// line and column of a syntax error, unknown member, text too long, wrong kind, unknown
// instrument in a book, ...).
SimWorld load_world_file(const std::string& path);
SimWorld load_world_text(const std::string& json_text);

// Adds `n_instruments` generated futures (spread over the six exchanges) and `n_orders` finished
// orders of the day, each with one trade, so that benchmarks can work on big books.
void grow_world(SimWorld& w, int n_instruments, int n_orders, std::uint64_t seed = 1);
// Adds about `n_held` held positions on the generated futures (call grow_world first): plain
// futures with a long lot of the day and an older short lot, a tenth as options of their own
// (one lot each) and a tenth as DCE combinations held through their leg lots and rows.
void grow_held(SimWorld& w, int n_held, std::uint64_t seed = 1);

// Rates of an instrument: the instrument's own record, else its product's (the record's
// InstrumentID then holds the product id); nullptr when neither exists.
const CThostFtdcInstrumentMarginRateField* find_margin_rate(const SimWorld& w, const CThostFtdcInstrumentField& i);
const CThostFtdcInstrumentCommissionRateField* find_commission_rate(const SimWorld& w,
                                                                    const CThostFtdcInstrumentField& i);
const CThostFtdcOptionInstrCommRateField* find_option_comm_rate(const SimWorld& w, const CThostFtdcInstrumentField& i);
const OptionMarginParams* find_option_margin(const SimWorld& w, const CThostFtdcInstrumentField& i);

// Per-lot cost of an option with the underlying at `underlying` (0: the underlying's
// pre-settlement price): Royalty, the premium at `premium`; FixedMargin and MiniMargin (and the
// exchange's), the parts of a seller's margin that do not move with the premium: a sold lot ties
// up the larger of Royalty + FixedMargin and MiniMargin.
CThostFtdcOptionInstrTradeCostField option_trade_cost(const SimWorld& w, const CThostFtdcInstrumentField& opt,
                                                       double premium, double underlying);

// Investor and exchange margin of `volume` lots at `price` (a seller's margin for options; 0 for
// a buyer of options).
struct Margins {
  double investor = 0;
  double exchange = 0;
  double rate_by_money = 0;
  double rate_by_volume = 0;
};
Margins lot_margin(const SimWorld& w, const CThostFtdcInstrumentField& i, char direction, int volume, double price);

// Fee of `volume` lots at `price` for the offset flag ('0' open, '1'/'4' close, '3' close today).
double lot_fee(const SimWorld& w, const CThostFtdcInstrumentField& i, char offset, int volume, double price);

// The fee a fill is booked with: its lot_fee to the cent, as a broker books it and as the trader
// books the same fill (the exact binary value rounded to two places, an exact half to even), so
// the front's Commission, Balance and Available move by what the trader's move by. 0.0001 of
// 33010 is 3.301 and books 3.30.
double booked_fee(double fee);

// Helpers shared by the front.
bool is_option(const CThostFtdcInstrumentField& i);
bool is_combination(const CThostFtdcInstrumentField& i);
// "SP m2705&m2709" -> {"m2705", "m2709"}; empty when the id is no two-leg combination.
std::vector<std::string> combination_legs(std::string_view id);

}  // namespace fgsim
