// Loading, growing and rating the simulated world.
#include "platform/simfront/sim_world.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/ctp/ctp_constants.hpp"

namespace fgsim {

using json = nlohmann::json;

namespace {

// Every load error goes out as "world file: <where>: <what>"; load_world_file relies on that
// prefix to put the path in.
[[noreturn]] void fault(const std::string& where, const std::string& what) {
  throw std::runtime_error("world file: " + where + ": " + what);
}

// Booleans become 1 or 0 and integers outside int's range become doubles; arrays, objects and null
// fault.
CtpValue json_value(const json& v, const std::string& where) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    const long long x = v.get<long long>();
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
      return static_cast<double>(x);
    return static_cast<int>(x);
  }
  if (v.is_number()) return v.get<double>();
  fault(where, "expects a text or a number");
}

template <class R>
R record_from_json(const json& j, const std::string& where) {
  if (!j.is_object()) fault(where, "expects an object");
  R r{};
  const CtpRecordInfo& info = R::record_info();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const CtpMemberInfo* m = info.find(it.key());
    if (!m) fault(where, std::string(info.name) + " has no member " + it.key());
    std::string err;
    if (!ctp_set(&r, *m, json_value(it.value(), where + "." + it.key()), &err)) fault(where, err);
  }
  return r;
}

template <class R>
std::vector<R> records_from_json(const json& root, const char* key) {
  std::vector<R> out;
  if (!root.contains(key)) return out;
  const json& arr = root.at(key);
  if (!arr.is_array()) fault(key, "expects a list");
  for (std::size_t i = 0; i < arr.size(); ++i)
    out.push_back(record_from_json<R>(arr[i], std::string(key) + "[" + std::to_string(i) + "]"));
  return out;
}

// An absent key returns the fallback; a present key of another type faults rather than falling
// back.
std::string get_text(const json& j, const char* key, const std::string& where, std::string fallback = {}) {
  if (!j.contains(key)) return fallback;
  if (!j.at(key).is_string()) fault(where + "." + key, "expects a text");
  return j.at(key).get<std::string>();
}

// The fault names only the key, not the enclosing section as get_text does.
double get_number(const json& j, const char* key, double fallback) {
  if (!j.contains(key)) return fallback;
  if (!j.at(key).is_number()) fault(key, "expects a number");
  return j.at(key).get<double>();
}

// Fills the broker and investor of a record when the file left them out.
template <class R>
void own(R& r, const SimWorld& w) {
  // A member counts as unset when its first char is 0.
  if (!r.BrokerID[0]) ctp_set_text(r.BrokerID, w.broker_id);
  if (!r.InvestorID[0]) ctp_set_text(r.InvestorID, w.investor_id);
}

std::string sv(const char* s, std::size_t n) { return std::string(ctp_text(s, n)); }
// sizeof on the char array member passes its full capacity, so TXT works on array members only,
// not on pointers.
#define TXT(field) sv(field, sizeof(field))

}  // namespace

// Returns a pointer into instruments; it holds only until the vector grows, and reindex must run
// after any change to instruments.
const CThostFtdcInstrumentField* SimWorld::instrument(std::string_view id) const {
  auto it = instrument_index.find(std::string(id));
  return it == instrument_index.end() ? nullptr : &instruments[it->second];
}

// A repeated InstrumentID overwrites the earlier slot, leaving the index smaller than the list;
// load_world_text uses that to detect duplicates.
void SimWorld::reindex() {
  instrument_index.clear();
  for (std::size_t i = 0; i < instruments.size(); ++i) instrument_index[TXT(instruments[i].InstrumentID)] = i;
}

bool is_option(const CThostFtdcInstrumentField& i) {
  return i.OptionsType == THOST_FTDC_CP_CallOptions || i.OptionsType == THOST_FTDC_CP_PutOptions;
}

bool is_combination(const CThostFtdcInstrumentField& i) { return i.ProductClass == THOST_FTDC_PC_Combination; }

std::vector<std::string> combination_legs(std::string_view id) {
  // Only the last blank-separated word counts, and it must hold exactly one '&' with text on both
  // sides: "SP a&b" gives a and b, while "a&", "&b" and "a&b&c" give none.
  const auto blank = id.rfind(' ');
  std::string_view word = blank == std::string_view::npos ? id : id.substr(blank + 1);
  const auto amp = word.find('&');
  if (amp == std::string_view::npos || amp == 0 || amp + 1 >= word.size()) return {};
  if (word.find('&', amp + 1) != std::string_view::npos) return {};
  return {std::string(word.substr(0, amp)), std::string(word.substr(amp + 1))};
}

namespace {

// A lot as the front keeps it: owner, exchange, day, settlement prices from the quote base and
// the margin of its volume (none for a leg a combination trade opened). A figure the file gives
// (`given`: the lot's object in the file; null for a lot made here) is kept as it is, 0 included:
// a world pins the lots' settlement prices and margins that the position figures are worked from.
void complete_detail(SimWorld& w, CThostFtdcInvestorPositionDetailField& d, const json* given = nullptr) {
  // True only for members the file's object names, so a lot built here, with given null, gets
  // every derived figure.
  auto gives = [given](const char* member) { return given && given->contains(member); };
  own(d, w);
  const CThostFtdcInstrumentField* i = w.instrument(TXT(d.InstrumentID));
  if (!i) fault("position_details", "unknown instrument " + TXT(d.InstrumentID));
  if (!d.ExchangeID[0]) ctp_set_text(d.ExchangeID, ctp_text(i->ExchangeID));
  ctp_set_text(d.TradingDay, w.trading_day);
  d.SettlementID = w.settlement_id;
  if (!d.HedgeFlag) d.HedgeFlag = THOST_FTDC_HF_Speculation;
  if (!d.SpecPosiType) d.SpecPosiType = THOST_FTDC_SPOST_Common;
  const QuoteBase& q = w.quote_bases[TXT(d.InstrumentID)];
  // A zero settlement price counts as unset unless the file named it, and takes the previous
  // settlement of the instrument's quote base.
  if (!gives("LastSettlementPrice") && d.LastSettlementPrice == 0) d.LastSettlementPrice = q.pre_settlement;
  if (!gives("SettlementPrice") && d.SettlementPrice == 0) d.SettlementPrice = q.pre_settlement;
  const bool today = TXT(d.OpenDate) == w.trading_day;
  // A lot opened today is margined at its open price, an older one at last settlement.
  const double ref = today ? d.OpenPrice : d.LastSettlementPrice;
  Margins m;
  // Legs made by combining or splitting keep the default Margins; only other lots get figures from
  // lot_margin.
  if (d.TradeType != THOST_FTDC_TRDT_CombinationDerived && d.TradeType != THOST_FTDC_TRDT_SplitCombination)
    m = lot_margin(w, *i, d.Direction, d.Volume, ref);
  // Each figure is overwritten only when the file left it out, so a given 0 stays 0.
  if (!gives("Margin")) d.Margin = m.investor;
  if (!gives("ExchMargin")) d.ExchMargin = m.exchange;
  if (!gives("MarginRateByMoney")) d.MarginRateByMoney = m.rate_by_money;
  if (!gives("MarginRateByVolume")) d.MarginRateByVolume = m.rate_by_volume;
}

void complete_combine_detail(SimWorld& w, CThostFtdcInvestorPositionCombineDetailField& c) {
  own(c, w);
  if (!w.instrument(TXT(c.InstrumentID))) fault("combine_details", "unknown leg " + TXT(c.InstrumentID));
  ctp_set_text(c.TradingDay, w.trading_day);
  c.SettlementID = w.settlement_id;
  if (!c.HedgeFlag) c.HedgeFlag = THOST_FTDC_HF_Speculation;
}

}  // namespace

// The steps run in dependency order: the index is built before quotes and records look instruments
// up, and quote bases, rates and option margin parameters are loaded before complete_detail works
// margins from them.
SimWorld load_world_text(const std::string& text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ...": the place stays.
    std::string what = e.what();
    // Drops the library's bracketed tag but keeps the line and column of the error.
    const std::size_t tag_end = what.find("] ");
    fault("syntax", tag_end == std::string::npos ? what : what.substr(tag_end + 2));
  }
  if (!root.is_object()) fault("top", "expects an object");
  SimWorld w;
  w.trading_day = get_text(root, "trading_day", "top");
  // Only the length is checked here, not whether the digits form a date.
  if (w.trading_day.size() != 8) fault("trading_day", "expects YYYYMMDD");

  const json front = root.value("front", json::object());
  // Broker 9999, FrontID and SettlementID 1, FTDPkgFreq 6 and QryFreq 2 apply when the front
  // section leaves them out.
  w.broker_id = get_text(front, "BrokerID", "front", "9999");
  w.front_id = static_cast<int>(get_number(front, "FrontID", 1));
  w.settlement_id = static_cast<int>(get_number(front, "SettlementID", 1));
  w.app_id = get_text(front, "AppID", "front");
  w.auth_code = get_text(front, "AuthCode", "front");
  w.ftd_pkg_freq = static_cast<int>(get_number(front, "FTDPkgFreq", 6));
  w.qry_freq = static_cast<int>(get_number(front, "QryFreq", 2));
  // The fallback is the SimWorld's initial SystemName, so an absent key keeps it.
  w.system_name = get_text(front, "SystemName", "front", w.system_name);

  const json inv = root.value("investor", json::object());
  w.investor_id = get_text(inv, "InvestorID", "investor");
  if (w.investor_id.empty()) fault("investor", "needs an InvestorID");
  if (inv.contains("users")) {
    for (const auto& u : inv.at("users"))
      w.passwords[get_text(u, "UserID", "investor.users")] = get_text(u, "Password", "investor.users");
  }
  // An absent or empty users list faults.
  if (w.passwords.empty()) fault("investor", "needs at least one user");

  if (root.contains("settlement"))
    for (const auto& line : root.at("settlement")) w.settlement_lines.push_back(line.get<std::string>());

  w.instruments = records_from_json<CThostFtdcInstrumentField>(root, "instruments");
  w.reindex();
  // Relies on reindex keeping one slot per distinct id.
  if (w.instrument_index.size() != w.instruments.size()) fault("instruments", "an InstrumentID appears twice");
  for (auto& i : w.instruments) {
    // ExchangeInstID defaults to InstrumentID; PriceTick and VolumeMultiple must both be positive.
    if (!i.ExchangeInstID[0]) ctp_set_text(i.ExchangeInstID, ctp_text(i.InstrumentID));
    if (i.PriceTick <= 0 || i.VolumeMultiple <= 0)
      fault("instruments." + TXT(i.InstrumentID), "needs a positive PriceTick and VolumeMultiple");
  }

  if (root.contains("quotes")) {
    for (auto it = root.at("quotes").begin(); it != root.at("quotes").end(); ++it) {
      // Quotes may only name instruments already listed.
      if (!w.instrument(it.key())) fault("quotes." + it.key(), "unknown instrument");
      QuoteBase q;
      const json& j = it.value();
      q.pre_settlement = get_number(j, "PreSettlementPrice", 0);
      // PreClosePrice falls back to the settlement read just above, so these two lines must keep
      // their order.
      q.pre_close = get_number(j, "PreClosePrice", q.pre_settlement);
      q.pre_open_interest = get_number(j, "PreOpenInterest", 0);
      q.limit_ratio = get_number(j, "LimitRatio", 0.07);
      q.last = get_number(j, "LastPrice", 0);
      w.quote_bases[it.key()] = q;
    }
  }
  for (const auto& i : w.instruments) {
    const std::string id = TXT(i.InstrumentID);
    // Every non-combination instrument must have a quote base; combinations need none.
    if (!is_combination(i) && !w.quote_bases.count(id)) fault("quotes", "no quote for " + id);
  }

  w.margin_rates = records_from_json<CThostFtdcInstrumentMarginRateField>(root, "margin_rates");
  w.commission_rates = records_from_json<CThostFtdcInstrumentCommissionRateField>(root, "commission_rates");
  w.option_comm_rates = records_from_json<CThostFtdcOptionInstrCommRateField>(root, "option_comm_rates");
  // Rates get broker and investor only after both are read, so own runs once the lists are loaded.
  for (auto& r : w.margin_rates) own(r, w);
  for (auto& r : w.commission_rates) own(r, w);
  for (auto& r : w.option_comm_rates) own(r, w);
  if (root.contains("option_margins")) {
    for (const auto& j : root.at("option_margins")) {
      OptionMarginParams p;
      p.id = get_text(j, "ID", "option_margins");
      p.ratio = get_number(j, "Ratio", p.ratio);
      p.exch_ratio = get_number(j, "ExchRatio", p.exch_ratio);
      p.min_ratio = get_number(j, "MinRatio", p.min_ratio);
      w.option_margins.push_back(p);
    }
  }
  if (root.contains("trading_params"))
    w.trading_params = record_from_json<CThostFtdcBrokerTradingParamsField>(root.at("trading_params"), "trading_params");
  // Runs whether or not the file gave trading parameters, so the record always names the world's
  // broker and investor.
  own(w.trading_params, w);

  if (root.contains("account")) w.account = record_from_json<CThostFtdcTradingAccountField>(root.at("account"), "account");
  if (!w.account.BrokerID[0]) ctp_set_text(w.account.BrokerID, w.broker_id);
  if (!w.account.AccountID[0]) ctp_set_text(w.account.AccountID, w.investor_id);
  ctp_set_text(w.account.TradingDay, w.trading_day);
  w.account.SettlementID = w.settlement_id;
  if (!w.account.CurrencyID[0]) ctp_set_text(w.account.CurrencyID, "CNY");

  w.details = records_from_json<CThostFtdcInvestorPositionDetailField>(root, "position_details");
  // A DCE or GFEX lot counts by TimeFirstVolume: the file's value, else its Volume.
  for (std::size_t k = 0; k < w.details.size(); ++k) {
    auto& d = w.details[k];
    const CThostFtdcInstrumentField* i = w.instrument(TXT(d.InstrumentID));
    const std::string ex = i ? std::string(ctp_text(i->ExchangeID)) : std::string();
    // root.at is reached only when details is non-empty, which means the key exists; index k
    // matches the record because records_from_json keeps file order.
    if ((ex == "DCE" || ex == "GFEX") && !root.at("position_details")[k].contains("TimeFirstVolume"))
      d.TimeFirstVolume = d.Volume;
  }
  w.combine_details = records_from_json<CThostFtdcInvestorPositionCombineDetailField>(root, "combine_details");
  w.orders = records_from_json<CThostFtdcOrderField>(root, "orders");
  w.trades = records_from_json<CThostFtdcTradeField>(root, "trades");
  // Passing the lot's object from the file lets complete_detail keep any figure the file gave.
  for (std::size_t k = 0; k < w.details.size(); ++k) complete_detail(w, w.details[k], &root.at("position_details")[k]);
  for (auto& c : w.combine_details) complete_combine_detail(w, c);
  for (auto& o : w.orders) {
    own(o, w);
    const CThostFtdcInstrumentField* i = w.instrument(TXT(o.InstrumentID));
    if (!i) fault("orders", "unknown instrument " + TXT(o.InstrumentID));
    // Exchange fields default from the instrument; TradingDay and SettlementID are always replaced
    // by the world's, while InsertDate, UserID and FrontID only fill gaps.
    if (!o.ExchangeID[0]) ctp_set_text(o.ExchangeID, ctp_text(i->ExchangeID));
    if (!o.ExchangeInstID[0]) ctp_set_text(o.ExchangeInstID, ctp_text(i->InstrumentID));
    if (!o.UserID[0]) ctp_set_text(o.UserID, w.investor_id);
    ctp_set_text(o.TradingDay, w.trading_day);
    if (!o.InsertDate[0]) ctp_set_text(o.InsertDate, w.trading_day);
    o.SettlementID = w.settlement_id;
    if (!o.FrontID) o.FrontID = w.front_id;
  }
  for (auto& t : w.trades) {
    own(t, w);
    const CThostFtdcInstrumentField* i = w.instrument(TXT(t.InstrumentID));
    if (!i) fault("trades", "unknown instrument " + TXT(t.InstrumentID));
    if (!t.ExchangeID[0]) ctp_set_text(t.ExchangeID, ctp_text(i->ExchangeID));
    if (!t.ExchangeInstID[0]) ctp_set_text(t.ExchangeInstID, ctp_text(i->InstrumentID));
    if (!t.UserID[0]) ctp_set_text(t.UserID, w.investor_id);
    // As for orders: TradingDay and SettlementID are forced, and TradeDate defaults to the trading
    // day.
    ctp_set_text(t.TradingDay, w.trading_day);
    if (!t.TradeDate[0]) ctp_set_text(t.TradeDate, w.trading_day);
    t.SettlementID = w.settlement_id;
  }
  return w;
}

SimWorld load_world_file(const std::string& path) {
  // Read whole and in binary, so the text reaches the parser byte for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("world file: cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    return load_world_text(ss.str());
  } catch (const std::runtime_error& e) {
    // The texts read "world file: <where>: <what>"; the file's name goes in.
    const std::string what = e.what();
    const std::string head = "world file: ";
    // "world file: top: expects an object" becomes "world file w.json: top: expects an object"; a
    // message without the prefix is kept whole after the path.
    throw std::runtime_error("world file " + path + ": " +
                             (what.rfind(head, 0) == 0 ? what.substr(head.size()) : what));
  }
}

// ------------------------------------------------------------------ rates

namespace {

template <class R>
const R* find_rate(const std::vector<R>& rates, const CThostFtdcInstrumentField& i) {
  const std::string_view id = ctp_text(i.InstrumentID);
  const std::string_view product = ctp_text(i.ProductID);
  const R* by_product = nullptr;
  for (const R& r : rates) {
    const std::string_view rid = ctp_text(r.InstrumentID);
    if (rid == id) return &r;
    if (!by_product && !product.empty() && rid == product) by_product = &r;
  }
  return by_product;
}

}  // namespace

const CThostFtdcInstrumentMarginRateField* find_margin_rate(const SimWorld& w, const CThostFtdcInstrumentField& i) {
  return find_rate(w.margin_rates, i);
}
const CThostFtdcInstrumentCommissionRateField* find_commission_rate(const SimWorld& w,
                                                                    const CThostFtdcInstrumentField& i) {
  return find_rate(w.commission_rates, i);
}
const CThostFtdcOptionInstrCommRateField* find_option_comm_rate(const SimWorld& w, const CThostFtdcInstrumentField& i) {
  return find_rate(w.option_comm_rates, i);
}

// Same order as find_rate: an exact instrument id first, else the first entry whose id is the
// product.
const OptionMarginParams* find_option_margin(const SimWorld& w, const CThostFtdcInstrumentField& i) {
  const std::string_view id = ctp_text(i.InstrumentID);
  const std::string_view product = ctp_text(i.ProductID);
  const OptionMarginParams* by_product = nullptr;
  for (const auto& p : w.option_margins) {
    if (p.id == id) return &p;
    if (!by_product && p.id == product) by_product = &p;
  }
  return by_product;
}

CThostFtdcOptionInstrTradeCostField option_trade_cost(const SimWorld& w, const CThostFtdcInstrumentField& opt,
                                                       double premium, double underlying) {
  CThostFtdcOptionInstrTradeCostField c{};
  ctp_set_text(c.BrokerID, w.broker_id);
  ctp_set_text(c.InvestorID, w.investor_id);
  ctp_set_text(c.ExchangeID, ctp_text(opt.ExchangeID));
  ctp_set_text(c.InstrumentID, ctp_text(opt.InstrumentID));
  c.HedgeFlag = THOST_FTDC_HF_Speculation;
  const double vm = opt.VolumeMultiple;
  const std::string under_id(ctp_text(opt.UnderlyingInstrID));
  // A non-positive underlying price means the underlying's previous settlement; without a quote
  // base it stays as passed.
  if (underlying <= 0) {
    auto it = w.quote_bases.find(under_id);
    if (it != w.quote_bases.end()) underlying = it->second.pre_settlement;
  }
  OptionMarginParams dflt;
  const OptionMarginParams* p = find_option_margin(w, opt);
  // With no parameters for the instrument or its product, default-constructed ones apply.
  if (!p) p = &dflt;
  double otm = 0;
  // otm is how far out of the money the option is, 0 when in or at the money.
  if (opt.OptionsType == THOST_FTDC_CP_CallOptions) otm = std::max(0.0, opt.StrikePrice - underlying);
  if (opt.OptionsType == THOST_FTDC_CP_PutOptions) otm = std::max(0.0, underlying - opt.StrikePrice);
  // The margins are the parts that do not move with the premium: a sold lot ties up the larger
  // of its premium + FixedMargin and MiniMargin, whatever premium it trades at, so an answer to a
  // query at one price serves a trader at every price (the premium asked for is Royalty alone).
  auto margin = [&](double ratio) {
    // Example: underlying 100, multiplier 10, ratio 0.1, min_ratio 0.4, call strike 110: base 100,
    // otm 10, 100 - 10 * 10 / 2 = 50 against 100 * 0.4 = 40, so 50.
    const double base = underlying * vm * ratio;
    return std::max(base - otm * vm / 2.0, base * p->min_ratio);
  };
  c.Royalty = premium * vm;
  c.FixedMargin = margin(p->ratio);
  // In the same example 100 * 10 * 0.1 * 0.4 = 40; the exchange figures repeat this with
  // exch_ratio.
  c.MiniMargin = underlying * vm * p->ratio * p->min_ratio;
  c.ExchFixedMargin = margin(p->exch_ratio);
  c.ExchMiniMargin = underlying * vm * p->exch_ratio * p->min_ratio;
  return c;
}

// Futures use the instrument's margin rate record if one is found, else its own ratio with no
// per-volume part; the exchange margin always uses the instrument's ratios. Example: 2 lots long
// at 4000, multiplier 10, rate 0.08, by volume 0: 2 * (4000 * 10 * 0.08) = 6400.
Margins lot_margin(const SimWorld& w, const CThostFtdcInstrumentField& i, char direction, int volume, double price) {
  Margins m;
  const double vm = i.VolumeMultiple;
  if (is_option(i)) {
    // A bought option returns the default Margins.
    if (direction == THOST_FTDC_D_Buy) return m;
    // Underlying 0 makes option_trade_cost take the underlying's previous settlement; price is the
    // option's own premium.
    const auto c = option_trade_cost(w, i, price, 0);
    // Continuing the option example with premium 5: Royalty 50, max(50 + 50, 40) = 100 per lot.
    m.investor = volume * std::max(c.Royalty + c.FixedMargin, c.MiniMargin);
    m.exchange = volume * std::max(c.Royalty + c.ExchFixedMargin, c.ExchMiniMargin);
    return m;
  }
  const CThostFtdcInstrumentMarginRateField* r = find_margin_rate(w, i);
  const bool buy = direction == THOST_FTDC_D_Buy;
  m.rate_by_money = r ? (buy ? r->LongMarginRatioByMoney : r->ShortMarginRatioByMoney)
                      : (buy ? i.LongMarginRatio : i.ShortMarginRatio);
  m.rate_by_volume = r ? (buy ? r->LongMarginRatioByVolume : r->ShortMarginRatioByVolume) : 0.0;
  m.investor = volume * (price * vm * m.rate_by_money + m.rate_by_volume);
  m.exchange = volume * (price * vm * (buy ? i.LongMarginRatio : i.ShortMarginRatio));
  return m;
}

// A by-money part on price * multiplier * volume plus a by-volume part; any offset other than Open
// and CloseToday takes the Close rates, and no rate record gives 0. Example: 2 lots at 4000,
// multiplier 10, OpenRatioByMoney 0.0001, OpenRatioByVolume 1: 80000 * 0.0001 + 2 = 10.
double lot_fee(const SimWorld& w, const CThostFtdcInstrumentField& i, char offset, int volume, double price) {
  const double amount = price * i.VolumeMultiple * volume;
  if (is_option(i)) {
    const auto* r = find_option_comm_rate(w, i);
    if (!r) return 0;
    if (offset == THOST_FTDC_OF_Open) return amount * r->OpenRatioByMoney + volume * r->OpenRatioByVolume;
    if (offset == THOST_FTDC_OF_CloseToday)
      return amount * r->CloseTodayRatioByMoney + volume * r->CloseTodayRatioByVolume;
    return amount * r->CloseRatioByMoney + volume * r->CloseRatioByVolume;
  }
  const auto* r = find_commission_rate(w, i);
  if (!r) return 0;
  if (offset == THOST_FTDC_OF_Open) return amount * r->OpenRatioByMoney + volume * r->OpenRatioByVolume;
  if (offset == THOST_FTDC_OF_CloseToday)
    return amount * r->CloseTodayRatioByMoney + volume * r->CloseTodayRatioByVolume;
  return amount * r->CloseRatioByMoney + volume * r->CloseRatioByVolume;
}

double booked_fee(double fee) {
  // Infinities and NaN pass through unchanged.
  if (!std::isfinite(fee)) return fee;
  // to_chars with a precision writes the exact binary value correctly rounded, an exact half to
  // even, whatever the locale: what the trader's rounding of a fill's fee gives.
  char buf[400];
  // 400 chars hold any finite double in fixed notation with two decimals; if to_chars still fails,
  // the fee comes back unrounded. Example: 0.125 is exact in binary and rounds to even, giving
  // 0.12.
  const auto printed = std::to_chars(buf, buf + sizeof buf, fee, std::chars_format::fixed, 2);
  if (printed.ec != std::errc()) return fee;
  double cents = fee;
  // Parses the two-decimal text back.
  std::from_chars(buf, printed.ptr, cents);
  return cents;
}

// ------------------------------------------------------------------ generator

namespace {

// Deterministic scramble of a 64-bit value, so the same seed grows the same world.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// Instruments are named zz00000, zz00001 and on, with exchange, tick and multiplier cycling by k %
// 6; an id already present is skipped, so growing twice with the same count adds nothing the
// second time. Each new one gets a quote base whose previous settlement is its tick times a number
// from 1000 to 9999.
void grow_world(SimWorld& w, int n_instruments, int n_orders, std::uint64_t seed) {
  static const char* exchanges[] = {"SHFE", "INE", "DCE", "CZCE", "CFFEX", "GFEX"};
  static const double ticks[] = {1.0, 0.1, 0.5, 1.0, 0.2, 5.0};
  static const int multipliers[] = {10, 1000, 10, 5, 300, 5};
  const std::size_t first_new = w.instruments.size();
  for (int k = 0; k < n_instruments; ++k) {
    CThostFtdcInstrumentField i{};
    const int e = k % 6;
    char id[32];
    std::snprintf(id, sizeof id, "zz%05d", k);
    if (w.instrument(id)) continue;
    ctp_set_text(i.InstrumentID, id);
    ctp_set_text(i.ExchangeInstID, id);
    ctp_set_text(i.ExchangeID, exchanges[e]);
    ctp_set_text(i.InstrumentName, std::string("generated ") + id);
    ctp_set_text(i.ProductID, std::string("zz") + std::to_string(e));
    i.ProductClass = THOST_FTDC_PC_Futures;
    i.DeliveryYear = 2027;
    i.DeliveryMonth = 1 + k % 12;
    i.MaxMarketOrderVolume = 1000;
    i.MinMarketOrderVolume = 1;
    i.MaxLimitOrderVolume = 1000;
    i.MinLimitOrderVolume = 1;
    i.VolumeMultiple = multipliers[e];
    i.PriceTick = ticks[e];
    ctp_set_text(i.CreateDate, "20260101");
    ctp_set_text(i.OpenDate, "20260102");
    ctp_set_text(i.ExpireDate, "20271215");
    ctp_set_text(i.StartDelivDate, "20271216");
    ctp_set_text(i.EndDelivDate, "20271220");
    i.InstLifePhase = THOST_FTDC_IP_Started;
    i.IsTrading = 1;
    i.PositionType = THOST_FTDC_PT_Gross;
    // SHFE and INE, entries 0 and 1, use history position dates; the others do not.
    i.PositionDateType = (e <= 1) ? THOST_FTDC_PDT_UseHistory : THOST_FTDC_PDT_NoUseHistory;
    i.LongMarginRatio = 0.08;
    i.ShortMarginRatio = 0.08;
    i.MaxMarginSideAlgorithm = THOST_FTDC_MMSA_YES;
    i.UnderlyingMultiple = 1;
    i.CombinationType = THOST_FTDC_COMBT_Future;
    w.instruments.push_back(i);
    QuoteBase q;
    // At CFFEX, tick 0.2, a draw of 2500 gives 0.2 * 3500 = 700.
    q.pre_settlement = ticks[e] * static_cast<double>(1000 + mix(seed ^ static_cast<std::uint64_t>(k)) % 9000);
    q.pre_close = q.pre_settlement;
    q.pre_open_interest = 10000;
    w.quote_bases[id] = q;
  }
  // The index is rebuilt once, after the loop; until then lookups in the loop see only earlier
  // instruments, which suffices because ids never repeat within one run.
  w.reindex();
  // Without instruments no order can be picked.
  if (w.instruments.empty()) return;
  for (int k = 0; k < n_orders; ++k) {
    // Orders go to the new instruments only; if none were added, every order goes to instrument 0.
    const std::size_t pick =
        first_new < w.instruments.size()
            ? first_new + mix(seed * 7 + static_cast<std::uint64_t>(k)) % (w.instruments.size() - first_new)
            : 0;
    const CThostFtdcInstrumentField& i = w.instruments[pick];
    // Combinations have no quote base, so no order is made for them and fewer than n_orders orders
    // result.
    if (is_combination(i)) continue;
    const QuoteBase& q = w.quote_bases[std::string(ctp_text(i.InstrumentID))];
    CThostFtdcOrderField o{};
    ctp_set_text(o.BrokerID, w.broker_id);
    ctp_set_text(o.InvestorID, w.investor_id);
    ctp_set_text(o.UserID, w.investor_id);
    ctp_set_text(o.InstrumentID, ctp_text(i.InstrumentID));
    ctp_set_text(o.ExchangeInstID, ctp_text(i.InstrumentID));
    ctp_set_text(o.ExchangeID, ctp_text(i.ExchangeID));
    // Order k gets OrderRef k+1, an order id G plus eleven digits and a matching trade T plus
    // eleven digits: one lot fully traded at the previous settlement, buys and sells alternating
    // with k.
    ctp_set_text(o.OrderRef, std::to_string(k + 1));
    char sys[32];
    std::snprintf(sys, sizeof sys, "G%011d", k + 1);
    ctp_set_text(o.OrderSysID, sys);
    o.FrontID = w.front_id;
    o.SessionID = 900000001;
    o.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
    o.Direction = (k % 2) ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
    ctp_set_text(o.CombOffsetFlag, "0");
    ctp_set_text(o.CombHedgeFlag, "1");
    o.LimitPrice = q.pre_settlement;
    o.VolumeTotalOriginal = 1;
    o.TimeCondition = THOST_FTDC_TC_GFD;
    o.VolumeCondition = THOST_FTDC_VC_AV;
    o.MinVolume = 1;
    o.ContingentCondition = THOST_FTDC_CC_Immediately;
    o.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;
    o.OrderSubmitStatus = THOST_FTDC_OSS_Accepted;
    o.OrderStatus = THOST_FTDC_OST_AllTraded;
    o.OrderType = THOST_FTDC_ORDT_Normal;
    o.VolumeTraded = 1;
    o.VolumeTotal = 0;
    ctp_set_text(o.TradingDay, w.trading_day);
    ctp_set_text(o.InsertDate, w.trading_day);
    ctp_set_text(o.InsertTime, "09:00:00");
    ctp_set_text(o.UpdateTime, "09:00:00");
    ctp_set_text(o.StatusMsg, "全部成交");
    o.SettlementID = w.settlement_id;
    o.SequenceNo = k + 1;
    o.BrokerOrderSeq = k + 1;
    w.orders.push_back(o);
    CThostFtdcTradeField t{};
    ctp_set_text(t.BrokerID, w.broker_id);
    ctp_set_text(t.InvestorID, w.investor_id);
    ctp_set_text(t.UserID, w.investor_id);
    ctp_set_text(t.InstrumentID, ctp_text(i.InstrumentID));
    ctp_set_text(t.ExchangeInstID, ctp_text(i.InstrumentID));
    ctp_set_text(t.ExchangeID, ctp_text(i.ExchangeID));
    ctp_set_text(t.OrderRef, ctp_text(o.OrderRef));
    ctp_set_text(t.OrderSysID, sys);
    // sys is reused for the trade id only after the order and the trade have copied the order id.
    std::snprintf(sys, sizeof sys, "T%011d", k + 1);
    ctp_set_text(t.TradeID, sys);
    t.Direction = o.Direction;
    t.OffsetFlag = THOST_FTDC_OF_Open;
    t.HedgeFlag = THOST_FTDC_HF_Speculation;
    t.Price = o.LimitPrice;
    t.Volume = 1;
    ctp_set_text(t.TradeDate, w.trading_day);
    ctp_set_text(t.TradeTime, "09:00:00");
    ctp_set_text(t.TradingDay, w.trading_day);
    t.TradeType = THOST_FTDC_TRDT_Common;
    t.PriceSource = THOST_FTDC_PSRC_LastPrice;
    t.TradingRole = THOST_FTDC_ER_Broker;
    t.SettlementID = w.settlement_id;
    t.SequenceNo = k + 1;
    t.BrokerOrderSeq = k + 1;
    w.trades.push_back(t);
  }
}

void grow_held(SimWorld& w, int n_held, std::uint64_t seed) {
  // The generated futures, by id (pointers into the instrument list move as it grows).
  std::vector<std::string> futures, dce;
  for (const auto& i : w.instruments) {
    const std::string id(ctp_text(i.InstrumentID));
    // Only generated futures count; DCE ones are kept for combinations, the rest serve plain lots
    // and options.
    if (id.rfind("zz", 0) != 0 || i.ProductClass != THOST_FTDC_PC_Futures) continue;
    (std::string_view(ctp_text(i.ExchangeID)) == "DCE" ? dce : futures).push_back(id);
  }
  // Example: n_held 100 with 10 DCE and 40 other futures gives 5 combinations, 10 options and
  // min(85, 40) = 40 plain futures.
  const int n_comb = std::min<int>(n_held / 10, static_cast<int>(dce.size()) / 2);
  const int n_opt = std::min<int>(n_held / 10, static_cast<int>(futures.size()));
  const int n_plain = std::min<int>(n_held - n_comb - n_opt, static_cast<int>(futures.size()));
  long trade_id = 5000000;
  // older differs from trading_day, so lots opened on it are not today's and are margined at last
  // settlement.
  std::string older = w.trading_day;
  older[7] = older[7] == '0' ? '1' : '0';  // another day of the same month
  // Builds a lot through complete_detail with no file object, so all its settlement prices and
  // margins are derived; returns the trade id given to it.
  auto add_lot = [&](const std::string& id, char dir, const std::string& date, int volume, double price,
                     char trade_type = THOST_FTDC_TRDT_Common) {
    CThostFtdcInvestorPositionDetailField d{};
    ctp_set_text(d.InstrumentID, id);
    d.Direction = dir;
    ctp_set_text(d.OpenDate, date);
    ctp_set_text(d.TradeID, std::to_string(++trade_id));
    d.Volume = volume;
    const CThostFtdcInstrumentField* i = w.instrument(id);
    const std::string_view ex = ctp_text(i->ExchangeID);
    // Matches what load_world_text does for DCE and GFEX lots.
    d.TimeFirstVolume = (ex == "DCE" || ex == "GFEX") ? volume : 0;
    d.OpenPrice = price;
    d.TradeType = trade_type;
    complete_detail(w, d);
    w.details.push_back(d);
    return trade_id;
  };
  for (int k = 0; k < n_plain; ++k) {
    const std::string& id = futures[static_cast<std::size_t>(k)];
    const double pre = w.quote_bases[id].pre_settlement;
    const double tick = w.instrument(id)->PriceTick;
    // Each plain future gets a long opened today of 1 to 3 lots at previous settlement and an
    // older one-lot short 0 to 4 ticks above it.
    add_lot(id, THOST_FTDC_D_Buy, w.trading_day, 1 + static_cast<int>(mix(seed + k) % 3), pre);
    add_lot(id, THOST_FTDC_D_Sell, older, 1, pre + tick * static_cast<double>(mix(seed * 3 + k) % 5));
  }
  for (int k = 0; k < n_opt; ++k) {
    const std::string& under = futures[static_cast<std::size_t>(k)];
    // A copy, not a reference, since push_back below may move the list.
    CThostFtdcInstrumentField o = *w.instrument(under);
    const QuoteBase base = w.quote_bases[under];
    const bool call = k % 2 == 0;
    // Strike and premium round to the underlying's tick: previous settlement 3500 at tick 1 gives
    // strike 3500, a call id zz00001-C-3500 and premium max(1, 105) = 105.
    const double strike = std::round(base.pre_settlement / o.PriceTick) * o.PriceTick;
    char id[40];
    std::snprintf(id, sizeof id, "%s-%c-%.0f", under.c_str(), call ? 'C' : 'P', strike);
    ctp_set_text(o.InstrumentID, id);
    ctp_set_text(o.ExchangeInstID, id);
    // A product of its own keeps product-level lookups for the option apart from the future's
    // entries.
    ctp_set_text(o.ProductID, std::string(ctp_text(o.ProductID)) + "_o");
    ctp_set_text(o.UnderlyingInstrID, under);
    o.ProductClass = THOST_FTDC_PC_Options;
    o.OptionsType = call ? THOST_FTDC_CP_CallOptions : THOST_FTDC_CP_PutOptions;
    o.StrikePrice = strike;
    w.instruments.push_back(o);
    QuoteBase q;
    q.pre_settlement = std::max(o.PriceTick, std::round(base.pre_settlement * 0.03 / o.PriceTick) * o.PriceTick);
    q.pre_close = q.pre_settlement;
    q.pre_open_interest = 1000;
    w.quote_bases[id] = q;
    // Rebuilt before add_lot, which looks the new option up.
    w.reindex();
    // Options with k % 3 == 0 are sold, the rest bought; two lots each, opened before today.
    add_lot(id, k % 3 ? THOST_FTDC_D_Buy : THOST_FTDC_D_Sell, older, 2, q.pre_settlement);
  }
  for (int k = 0; k < n_comb; ++k) {
    const std::string& a = dce[static_cast<std::size_t>(2 * k)];
    const std::string& b = dce[static_cast<std::size_t>(2 * k + 1)];
    // Copies the first leg's record, so the combination shares its exchange and product.
    CThostFtdcInstrumentField c = *w.instrument(a);
    // combination_legs splits this id back into a and b.
    const std::string id = "SP " + a + "&" + b;
    ctp_set_text(c.InstrumentID, id);
    ctp_set_text(c.ExchangeInstID, id);
    c.ProductClass = THOST_FTDC_PC_Combination;
    w.instruments.push_back(c);
    w.reindex();
    const double pa = w.quote_bases[a].pre_settlement, pb = w.quote_bases[b].pre_settlement;
    // Legs are CombinationDerived, so complete_detail gives them no margin.
    const long ta = add_lot(a, THOST_FTDC_D_Buy, older, 2, pa, THOST_FTDC_TRDT_CombinationDerived);
    const long tb = add_lot(b, THOST_FTDC_D_Sell, older, 2, pb, THOST_FTDC_TRDT_CombinationDerived);
    int leg = 0;
    // Two combine records, legs 0 and 1, share the first leg's trade id as ComTradeID and each
    // carries its own lot's TradeID.
    for (auto [inst, dir, tid] : {std::tuple{a, THOST_FTDC_D_Buy, ta}, std::tuple{b, THOST_FTDC_D_Sell, tb}}) {
      CThostFtdcInvestorPositionCombineDetailField r{};
      ctp_set_text(r.OpenDate, older);
      ctp_set_text(r.ExchangeID, "DCE");
      ctp_set_text(r.ComTradeID, std::to_string(ta));
      ctp_set_text(r.TradeID, std::to_string(tid));
      r.Direction = dir;
      r.TotalAmt = 2;
      r.LegID = leg++;
      r.LegMultiple = 1;
      ctp_set_text(r.InstrumentID, inst);
      ctp_set_text(r.CombInstrumentID, id);
      complete_combine_detail(w, r);
      w.combine_details.push_back(r);
    }
  }
}

}  // namespace fgsim
