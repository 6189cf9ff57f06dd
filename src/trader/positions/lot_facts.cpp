// Reading a lot's hot figures as the record walks read them.
#include "trader/positions/lot_facts.hpp"

#include <exception>

#include "trader/common/books.hpp"
#include "trader/positions/position_record.hpp"

namespace fg::books {

namespace {

const Value kInstrumentID(Value::key("InstrumentID")), kDirection(Value::key("Direction")),
    kOpenDate(Value::key("OpenDate")), kVolume(Value::key("Volume")), kTimeFirstVolume(Value::key("TimeFirstVolume")),
    kCloseByDate(Value::key("CloseProfitByDate")), kOpenPrice(Value::key("OpenPrice")),
    kLastSettlement(Value::key("LastSettlementPrice")), kSettlement(Value::key("SettlementPrice")),
    kMargin(Value::key("Margin")), kExchMargin(Value::key("ExchMargin")), kByDate(Value::key("PositionProfitByDate")),
    kByTrade(Value::key("PositionProfitByTrade"));

}  // namespace

LotFacts lot_facts(const Record& lot, const std::string& id) {
  LotFacts f;
  try {
    f.id_matches = lot.at(kInstrumentID) == Value(id);
    const Value& dir = lot.at(kDirection);
    f.buy = is_text(dir, "0");
    f.sign = signed_direction(dir);
    f.open_date = plain(lot.at(kOpenDate));
    f.volume = lot_count(lot, kVolume);
    f.first_volume = lot_count(lot, kTimeFirstVolume);
    f.volume_f = lot.at(kVolume).as_float();
    if (const Value* c = lot.find(kCloseByDate)) {
      f.has_close_profit = true;
      f.close_profit = c->as_float();
    }
    f.open = lot.at(kOpenPrice).as_float();
    f.last_settlement = lot.at(kLastSettlement).as_float();
    f.settlement = lot.at(kSettlement).as_float();
    f.margin = lot.at(kMargin).as_float();
    f.exch_margin = lot.at(kExchMargin).as_float();
    f.by_date = lot.at(kByDate).as_float();
    f.by_trade = lot.at(kByTrade).as_float();
    f.regular = true;
  } catch (const std::exception&) {
    f.regular = false;
  }
  return f;
}

}  // namespace fg::books
