// Book branches of the response dispatcher: instruments and their cache file, position details,
// summaries and combination details, orders and trades, rate answers and depth snapshots.
#include <filesystem>
#include <memory>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/accounting/rate_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/common/trading_day_records.hpp"
#include "trader/frames/snapshot_files.hpp"
#include "trader/orders/order_progress.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/combination_books.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/positions/lots_and_trades.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/responses/answer_branches.hpp"
#include "trader/trades/trade_rules.hpp"

namespace fg::responses {

namespace {

const Value kReturn("return");

Value table_value(Table t) { return Value(std::make_shared<const Table>(std::move(t))); }

bool has_rows(const Value& frame) { return frame.is_table() && !frame.as_table()->is_empty(); }

std::string text_of(const Record& r, const char* key) { return books::plain(r.at(Value(key))); }

// Pushes {'pos': _Position, 'return': True} when the position book is not empty.
void push_positions(TraderGateway& t) {
  Value notice;
  {
    std::lock_guard lk(t.data_lock());
    if (t.positions().books().positions.empty()) return;
    notice = Value(Record{{Value("pos"), Value(t.positions().books().positions)}, {kReturn, Value(true)}});
  }
  t.ReqBack(notice, true);
}

void recompute_position(TraderGateway& t, const Value& id) { t.positions().get_position(id, Value(false), Value(true)); }

// The account's CurrMargin (and the figures drawn from it) as the position records now sum, when
// that moved: {'account': ..., 'return': True}, else None. A combination's rows bring its margin
// into its record (its leg lots hold none), and a leg lot a close released holds its own; a fill
// taken in before the rows summed the records without them. Left to the front's next account
// answer, which may queue behind another rows query, Available would overstate the money by the
// combination's margin meanwhile and pass orders the front refuses for funds.
Value margin_into_account(TraderGateway& t) {
  if (t.policy().account_answer != AccountAnswer::Front) return Value();
  const Value margin = t.positions().get_pos_margin();
  std::lock_guard lk(t.data_lock());
  Record& account = t.accounting().books().account;
  const Value* now = account.find(literal_key<"CurrMargin">());
  if (!now || !now->is_number() || now->as_float() == margin.as_float()) return Value();
  t.accounting().set_account_figures(Record{{literal_key<"CurrMargin">(), margin}}, true);
  return Value(Record{{literal_key<"account">(), Value(account)}, {kReturn, Value(true)}});
}

}  // namespace

SnapshotPaths::SnapshotPaths(const std::string& logfile) {
  const std::filesystem::path dir(logfile);
  product_property = (dir / "ProductProperty.csv").string();
  position_detail = (dir / "positiondetail.csv").string();
  positions = (dir / "positions.csv").string();
  position_combine = (dir / "positioncombine.csv").string();
  trade = (dir / "trade.csv").string();
  order = (dir / "order.csv").string();
}

bool no_back(const TraderGateway& t, const Value& n) {
  if (!n.is_int()) return true;
  RequestRef r = t.ReqID(n.as_int());
  return !r || r->flag("no_back");
}

void write_snapshot(TraderGateway& t, const std::string& path, uint64_t ticket, const Value& frame) {
  if (!frame.is_table()) return;
  books::snapshot_files().write(path, ticket, *frame.as_table(), [&t](const std::string& line) { t.log(line, true); });
}

Value instruments_notice(const TraderGateway& t) {
  return Value(Record{{Value("instruments"), Value::set(t.instrument_book().instruments.keys())}, {kReturn, Value(true)}});
}

// ------------------------------------------------------------------ instruments

void on_instrument(TraderGateway& t, const SnapshotPaths& paths, Packet& p, bool classified) {
  Value frame, notice;
  uint64_t ticket = 0;
  {
    std::lock_guard lk(t.data_lock());
    if (p.rsp) {
      Record& r = *p.rsp;
      if (!classified) books::add_answer_fields(r, t.policy().now(), t.policy().instrument_days_from_now);
      const std::string id = text_of(r, "InstrumentID");
      books::store_or_merge(t.instrument_book().instruments, id, std::move(r));
      t.positions().mark(MarkedBook::Instruments, id);
    }
    if (!p.bIsLast) return;
    frame = table_value(Table::from_records(books::book_records(t.instrument_book().instruments)));
    t.instrument_book().frame = frame;
    ticket = books::snapshot_files().ticket(paths.product_property);
    notice = instruments_notice(t);
  }
  write_snapshot(t, paths.product_property, ticket, frame);
  t.ReqBack(notice, true);
}

// ------------------------------------------------------------------ positions

// How many times in a row the trader asks an instrument's lots again when its own check finds them
// apart from the front's positions.
constexpr int kLotRechecks = 3;

// The lots of one instrument asked again; the answer is merged whole at its last record, and only
// when the lots show exactly the fills it counts (see on_position_detail).
void ask_lots_again(TraderGateway& t, const std::string& id) {
  t.sendreq("ReqQryInvestorPositionDetail", Record{{Value("InstrumentID"), Value(id)},
                                                   {Value("no_back"), Value(true)},
                                                   {Value("no_log"), Value(true)},
                                                   {Value("lots_recheck"), Value(true)}});
}

// Whether a login's answer to `request` (of the book `what`) is the front's whole picture, so that
// what it does not list has ended: not when records of it were left out at the cap of one answer
// (answer_cap.hpp), which is logged. At the answer's last packet, once.
bool whole_picture(TraderGateway& t, std::int64_t request, const char* what) {
  if (!t.answer_cut(request)) return true;
  t.log(now_str() + " -" + what + "应答未全部采用,未列出的记录不作结束处理,请求编号:" + std::to_string(request) + "\n",
        true);
  return false;
}

void on_position_detail(TraderGateway& t, const SnapshotPaths& paths, Packet& p) {
  const bool login_done = t.is_login();
  Value frame;
  uint64_t ticket = 0;
  std::vector<std::pair<std::string, Record>> followups;
  List named;  // instruments the answer named, recomputed after the lock
  std::string again;  // an instrument whose lots are asked once more
  {
    std::lock_guard lk(t.data_lock());
    auto store = [&t](const Record& lot) {
      const std::string key = books::lot_key(lot);
      books::store_or_merge_plain(t.positions().books().details, key, lot);
      t.positions().value_loaded_lot(key);
      t.positions().books().detail_marks.changed(key);
      t.positions().note_detail_row(lot.at(Value("InstrumentID")));
      t.positions().mark(MarkedBook::Details, books::plain(lot.at(Value("InstrumentID"))));
    };
    const int64_t request = p.nRequestID.is_int() ? p.nRequestID.as_int() : 0;
    RequestRef asked = login_done ? t.ReqID(request) : RequestRef();
    const bool recheck = asked && asked->flag("lots_recheck");
    LoginPicture& picture = t.positions().login_picture();
    const bool chain_answer = !login_done && t.initialisation_request(p.nRequestID);
    // Outside a login the trade intake runs beside the answer: its records are kept until the last
    // one, then merged whole or not at all (below). A login's answer is stored as it comes: the
    // intake waits for the login, and the login's picture tells it which fills the answer holds.
    if (p.rsp) {
      if (login_done) {
        t.positions().books().recheck_arriving[request].push_back(*p.rsp);
      } else {
        if (chain_answer) picture.listed(LoginPicture::Book::Lots, request, books::lot_key(*p.rsp));
        store(*p.rsp);
      }
    }
    if (!p.bIsLast) return;
    // The fills a login's lots answer holds already: the trade intake leaves their lots alone.
    const std::optional<std::int64_t> counted =
        p.nRequestID.is_int() ? t.arrivals().trades_before_answer(p.nRequestID.as_int(), p.bIsLast) : std::nullopt;
    if (chain_answer && counted) picture.lots_answered(*counted);
    // The login's lots are the front's: a lot it no longer lists has ended there.
    if (chain_answer && !whole_picture(t, request, "持仓明细")) {
      picture.end_cut(LoginPicture::Book::Lots, request);
    } else if (chain_answer) {
      const std::vector<std::string> ended =
          picture.end_unlisted(LoginPicture::Book::Lots, request, t.positions().books().details);
      for (const std::string& id : ended) {
        t.positions().books().detail_marks.group_changed(id);
        t.positions().mark(MarkedBook::Details, id);
      }
      if (!ended.empty()) {
        std::string ids;
        for (const std::string& id : ended) ids += (ids.empty() ? "" : ",") + id;
        t.log(now_str() + " -持仓明细已不在前置回答中,按已平仓处理:" + ids + "\n", true);
      }
    }
    if (login_done) {
      // A lots answer outside a login (the trader's own check, a caller's get_position_ctp) is
      // taken only while the lots show exactly the fills it counts: one that counts a fill whose
      // lots the intake has still to book would have that fill counted twice, and one that
      // misses a fill the intake has booked would undo it. Apart, the lots stay as the trader's
      // own fills made them; the trader's own check asks once more. An answer that did not come
      // from the front's link (put on the channel by hand, no place among the trade returns) is
      // taken as given, except the check's own.
      PositionBooks& pb = t.positions().books();
      std::vector<Record> lots;
      if (auto it = pb.recheck_arriving.find(request); it != pb.recheck_arriving.end()) {
        lots = std::move(it->second);
        pb.recheck_arriving.erase(it);
      }
      if (counted ? t.trades().intake().lots_in_step_with(*counted) : !recheck) {
        for (const Record& lot : lots) store(lot);
      } else if (recheck) {
        const std::string id = books::plain(asked->get(Value("InstrumentID")));
        if (pb.lot_rechecks[id] < kLotRechecks) {
          ++pb.lot_rechecks[id];
          ++pb.lot_rechecks_total;
          again = id;
        }
      }
    }
    // Every instrument the answer named is recomputed once, at its last packet, so a caller
    // waiting on this query finds each of them fresh.
    named = t.positions().take_detail_instruments();
    t.log(now_str() + " -查询账户持仓明细成功\n", false);
    Table f = books::position_detail_frame(t.positions().books().details);
    // A combination that traded at the front between the login's rows answer and this one
    // leaves the rows apart from the lots: both are asked again, rows first, before the login
    // goes on to its ready signal, so that a spread's count is the front's from it on.
    // So does a lots answer that shows other volumes than the booked trades opened, where no
    // fill came between the trades answer and this one: each fill booked later would add to
    // lots apart from the trades for the rest of the day.
    PositionBooks& pb = t.positions().books();
    std::vector<std::string> apart;
    if (chain_answer && counted && picture.lots_after_trades(*counted))
      apart = books::lots_apart_from_trades(pb.details, t.trades().books().trades, t.TradingDay());
    const bool ask_again = chain_answer &&
                           (!apart.empty() || !books::rows_meet_lots(pb.details, pb.combine_details,
                                                                     t.trades().books().trades, t.TradingDay())) &&
                           picture.ask_rows_and_lots_again();
    if (!apart.empty()) {
      std::string ids;
      for (const std::string& id : apart) ids += (ids.empty() ? "" : ",") + id;
      t.log(now_str() + (ask_again ? " -持仓明细与成交不一致,重新查询组合持仓与持仓明细:"
                                   : " -持仓明细与成交不一致,已查询" + std::to_string(LoginPicture::kCombinationAsks + 1) +
                                         "次,按前置回答入账:") +
                ids + "\n",
            true);
    }
    if (ask_again) {
      t.send_initialisation("ReqQryInvestorPositionCombineDetail", Record{{Value("no_back"), Value(true)}});
      t.send_initialisation("ReqQryInvestorPositionDetail", Record{{Value("no_back"), Value(true)}});
    } else if (!login_done) {
      picture.lots_met();
      // Asked again for fills after the login's lots answer (on_trading_account): the rates and
      // quotes were asked the first time; only the account follows.
      if (!picture.asked_for_fills())
        followups = books::detail_followups(f, t.instrument_book().instruments);
      else
        followups.emplace_back("ReqQryTradingAccount", Record{{Value("no_back"), Value(true)}});
    }
    // Asked by the settlement confirmation instead: the detail answer keeps its rate queries.
    if (t.policy().account_after_confirmation)
      std::erase_if(followups, [](const auto& q) { return !books::rate_kind_of("OnRsp" + q.first.substr(3)).has_value(); });
    if (t.policy().rates == RateSource::InstrumentRecord)
      std::erase_if(followups, [](const auto& q) { return books::rate_kind_of("OnRsp" + q.first.substr(3)).has_value(); });
    frame = table_value(std::move(f));
    t.positions().books().details_frame = frame;
    if (has_rows(frame)) ticket = books::snapshot_files().ticket(paths.position_detail);
    for (auto& [kind, kw] : followups) t.send_initialisation(kind, std::move(kw));
  }
  // Each recompute takes data_lock itself; outside the hold its subscriptions and log lines
  // wait for nobody's books. An instrument whose record cannot be built (a back-test refuses an
  // id its instrument table lacks) is logged and skipped: the others, the file and the notice
  // still follow, whichever record of the answer named it.
  if (login_done)
    for (const Value& id : named) {
      try {
        recompute_position(t, id);
      } catch (const std::exception& e) {
        t.log(now_str() + " -持仓明细刷新跳过:" + capped_repr(id) + ",原因:" + e.what() + "\n", true);
      }
    }
  if (ticket) write_snapshot(t, paths.position_detail, ticket, frame);
  if (login_done || t.policy().position_notices_before_login) push_positions(t);
  if (!again.empty()) ask_lots_again(t, again);
}

void on_position(TraderGateway& t, const SnapshotPaths& paths, Packet& p) {
  const bool login_done = t.is_login();
  Value frame, subscribe;
  uint64_t ticket = 0;
  Record summaries;
  std::string recheck;  // an instrument whose lots are asked again
  {
    std::lock_guard lk(t.data_lock());
    PositionBooks& pb = t.positions().books();
    const int64_t request = p.nRequestID.is_int() ? p.nRequestID.as_int() : 0;
    const bool chain_answer = !login_done && t.initialisation_request(p.nRequestID);
    if (p.rsp) {
      const std::string key = books::position_key(*p.rsp);
      if (chain_answer) t.positions().login_picture().listed(LoginPicture::Book::Summaries, request, key);
      books::store_or_merge(pb.summaries, key, *p.rsp);
      const Value* side = p.rsp->find(Value("PosiDirection"));
      const Value* held = p.rsp->find(Value("Position"));
      if (side && held && held->is_int()) {
        auto& lots = pb.held_arriving[request];
        (books::plain(*side) == "3" ? lots.second : lots.first) += held->as_int();
      }
    }
    if (!p.bIsLast) return;
    // The login's summaries are the front's: one it no longer lists has ended there.
    if (chain_answer && !whole_picture(t, request, "持仓汇总"))
      t.positions().login_picture().end_cut(LoginPicture::Book::Summaries, request);
    else if (chain_answer)
      t.positions().login_picture().end_unlisted(LoginPicture::Book::Summaries, request, pb.summaries);
    std::pair<std::int64_t, std::int64_t> front_lots{0, 0};
    if (auto it = pb.held_arriving.find(request); it != pb.held_arriving.end()) {
      front_lots = it->second;
      pb.held_arriving.erase(it);
    }
    const std::optional<std::int64_t> counted =
        p.nRequestID.is_int() ? t.arrivals().trades_before_answer(p.nRequestID.as_int(), p.bIsLast) : std::nullopt;
    if (login_done && p.rsp && counted && t.policy().truth == BookTruth::Front) {
      // The trader's own check: an answer for one instrument, taken when the lots show exactly the
      // fills it counts, holds as many lots on each side as the trader's. Apart, the trader's lots
      // are not the front's (a fill counted twice or not at all): its lots are asked again, a few
      // times at most in a row, rather than kept.
      const std::string sid = books::plain(p.rsp->at(Value("InstrumentID")));
      RequestRef asked = t.ReqID(request);
      if (asked && asked->get(Value("InstrumentID")) == Value(sid) && !books::is_combination(sid) &&
          t.trades().intake().lots_in_step_with(*counted)) {
        std::pair<std::int64_t, std::int64_t> ours{0, 0};
        if (const Value* pos = pb.positions.find(Value(sid)); pos && pos->is_map()) {
          const Value* lg = pos->as_map().find(Value("pos_long"));
          const Value* sh = pos->as_map().find(Value("pos_short"));
          ours = {lg && lg->is_int() ? lg->as_int() : 0, sh && sh->is_int() ? sh->as_int() : 0};
        }
        if (ours == front_lots) {
          pb.lot_rechecks.erase(sid);
        } else if (pb.lot_rechecks[sid] < kLotRechecks) {
          ++pb.lot_rechecks[sid];
          ++pb.lot_rechecks_total;
          recheck = sid;
          t.log(now_str() + " -持仓与成交不一致,重新查询持仓明细:" + sid + ",多头" + std::to_string(ours.first) + "/" +
                    std::to_string(front_lots.first) + ",空头" + std::to_string(ours.second) + "/" +
                    std::to_string(front_lots.second) + "\n",
                false);
        }
      }
    }
    if (login_done && p.rsp) {
      const Value& id = p.rsp->at(Value("InstrumentID"));
      const std::string sid = books::plain(id);
      if (books::is_combination(sid)) {
        recompute_position(t, id);
      } else if (Value* pos = t.positions().books().positions.find(id)) {
        books::PositionMargins m = books::position_margins(t.positions().books().summaries, sid);
        Record& r = pos->as_map();
        r.set(Value("margin_long"), Value(m.margin_long));
        r.set(Value("margin_short"), Value(m.margin_short));
        r.set(Value("exch_margin"), Value(m.exch_margin));
        r.set(Value("margin"), Value(m.margin_long + m.margin_short));
        t.positions().mark(MarkedBook::Positions, sid);
      }
    }
    summaries = t.positions().books().summaries;  // its frame is built after the lock
    if (!login_done && t.policy().positions_subscribe_before_login && t.subscription_channel())
      subscribe = Value(Record{{Value("Subscribe"), Value(books::subscription_list(t.positions().books().summaries, t.instrument_book().instruments))}});
  }
  // The line and the frame are made without data_lock (an order waiting for the lock never waits
  // for them); the frame is put in place under it. Answers are handled one at a time on this one
  // thread, the only one that replaces this frame, so frames and their files keep the answers'
  // order.
  if (t.policy().position_line_plain)
    t.log(now_str() + " -查询账户持仓汇总成功\n", false);
  else
    t.log(now_str() + " -查询账户持仓汇总成功,nRequestID:" + str(p.nRequestID) + ",参数:" + repr(Value(p.kw)) + "\n",
          false);
  frame = table_value(books::positions_frame(summaries));
  {
    std::lock_guard lk(t.data_lock());
    t.positions().books().summaries_frame = frame;
    if (has_rows(frame)) ticket = books::snapshot_files().ticket(paths.positions);
  }
  if (ticket) write_snapshot(t, paths.positions, ticket, frame);
  if (login_done || t.policy().position_notices_before_login) push_positions(t);
  if (!subscribe.is_none()) t.subscription_channel()->put(std::move(subscribe));
  if (!recheck.empty()) ask_lots_again(t, recheck);
}

// How many times in a row the trader leaves out a combination-rows answer after the login that
// does not show the fills its books hold, and asks the same query again (then takes one as it is).
constexpr int kRowRechecks = 3;

void on_position_combine_detail(TraderGateway& t, const SnapshotPaths& paths, Packet& p) {
  const bool login_done = t.is_login();
  std::optional<Record> again;  // the query asked once more, for an answer left out
  {
    std::lock_guard lk(t.data_lock());
    // Kept until the answer's last record, then merged together: the answer shows both legs of a
    // combination as the front held them at one moment, and a close booked while only one leg's
    // rows were in would take that leg's rows and find the other's already emptied, releasing
    // nothing the front released.
    auto& arriving = t.positions().books().rows_arriving;
    const int64_t request = p.nRequestID.is_int() ? p.nRequestID.as_int() : 0;
    if (p.rsp && t.instrument_book().instruments.contains(p.rsp->at(Value("CombInstrumentID"))))
      arriving[request].push_back(*p.rsp);
    if (!p.bIsLast) return;
    const std::optional<std::int64_t> counted =
        p.nRequestID.is_int() ? t.arrivals().trades_before_answer(p.nRequestID.as_int(), p.bIsLast) : std::nullopt;
    LoginPicture& picture = t.positions().login_picture();
    const bool chain_answer = !login_done && t.initialisation_request(p.nRequestID);
    if (chain_answer && counted) picture.rows_answered(*counted);
    // After the login the trade intake books fills beside this answer: an answer that counts a
    // fill the intake has still to book (a close would take its rows down a second time) or
    // misses one it has booked (its closed rows would come back) tells another moment than the
    // books. Such an answer is left out and the same query asked again once the intake has taken
    // every fill that came before now, a few times in a row at most: then one is taken as it is
    // (a fill parked all day for want of its order keeps every answer apart). An answer that
    // came by no link of the front's (no place among the trade returns) is taken as given.
    if (login_done && counted && !t.trades().intake().lots_in_step_with(*counted)) {
      RequestRef asked = t.ReqID(request);
      const Value asks = asked ? asked->get(Value("rows_recheck"), Value(0)) : Value(0);
      const std::int64_t n = asks.is_int() ? asks.as_int() : 0;
      if (n < kRowRechecks) {
        arriving.erase(request);
        Record kw{{Value("no_back"), Value(true)}, {Value("rows_recheck"), Value(n + 1)}};
        if (asked)
          if (const Value comb = asked->get(Value("CombInstrumentID")); !comb.is_none())
            kw.set(Value("CombInstrumentID"), comb);
        again = std::move(kw);
      }
    }
    if (auto it = arriving.find(request); it != arriving.end()) {
      for (const Record& row : it->second) {
        const std::string key = books::combine_detail_key(row);
        if (chain_answer) picture.listed(LoginPicture::Book::Rows, request, key);
        books::store_or_merge_plain(t.positions().books().combine_details, key, row);
        t.positions().books().combine_marks.changed(key);
        t.positions().mark(MarkedBook::Combinations, books::plain(row.at(Value("CombInstrumentID"))));
      }
      arriving.erase(it);
    }
    // The login's rows are the front's: a row it no longer lists has ended there.
    if (chain_answer && !whole_picture(t, request, "组合持仓明细"))
      picture.end_cut(LoginPicture::Book::Rows, request);
    else if (chain_answer)
      for (const std::string& comb :
           picture.end_unlisted(LoginPicture::Book::Rows, request, t.positions().books().combine_details)) {
        t.positions().books().combine_marks.all_changed();
        t.positions().mark(MarkedBook::Combinations, comb);
      }
    if (!again && t.positions().books().combine_details.empty()) return;
  }
  if (again) {
    t.ask_when_booked("ReqQryInvestorPositionCombineDetail", std::move(*again));
    return;
  }
  if (login_done && p.rsp) {
    const Value& comb = p.rsp->at(Value("CombInstrumentID"));
    auto [leg1, leg2] = books::two_legs(books::plain(comb));
    recompute_position(t, comb);
    recompute_position(t, Value(leg1));
    recompute_position(t, Value(leg2));
  }
  const Value account_notice = login_done && p.rsp ? margin_into_account(t) : Value();
  if ((login_done && p.rsp) || t.policy().position_notices_before_login) push_positions(t);
  if (!account_notice.is_none()) t.ReqBack(account_notice, true);
  Value frame;
  uint64_t ticket = 0;
  {
    std::lock_guard lk(t.data_lock());
    t.log(now_str() + " -查询账户组合持仓明细成功\n", false);
    frame = table_value(books::combine_detail_frame(t.positions().books().combine_details));
    if (!has_rows(frame)) return;
    t.positions().books().combine_frame = frame;
    ticket = books::snapshot_files().ticket(paths.position_combine);
  }
  write_snapshot(t, paths.position_combine, ticket, frame);
}

// ------------------------------------------------------------------ orders and trades

namespace {

// The order and trade books with their shelves, as the trading day's records move them together.
books::DayBooks day_books(OrderBooks& ob, TradeBooks& tb) {
  return {ob.orders, ob.index, ob.shelf, tb.trades, tb.index, tb.shelf};
}

// An order the day's end finished is told to the strategy as it is kept: a strategy that follows
// an order until its final state sees it end. Its notice goes to `notices`, its line to `lines`.
void day_end_told(const OrderBooks& ob, const std::vector<std::string>& ended, std::vector<Value>& notices,
                  std::string& lines) {
  for (const std::string& id : ended) {
    const std::string on = ob.shelf.day_of(id);
    const Record& kept = ob.shelf.records_of(on)->at(Value(id)).as_map();
    notices.push_back(Value(Record{{Value("order"), Value(Record{{Value(id), Value(kept)}})}, {kReturn, Value(true)}}));
    lines += now_str() + " -交易日" + on + "已结束,委托未见终态,已置为撤单并归入该日记录:" + id + "\n";
  }
}

}  // namespace

void on_order(TraderGateway& t, const SnapshotPaths& paths, Packet& p) {
  Value frame, notice;
  std::vector<Value> lost_notices;
  std::string lost_lines, behind_lines, later_lines;
  uint64_t ticket = 0;
  {
    std::lock_guard lk(t.data_lock());
    if (p.rsp) {
      Record& r = *p.rsp;
      const std::string oid = books::order_id_of(r);
      r.set(Value("order_id"), Value(oid));
      OrderBooks& ob = t.orders().books();
      // An earlier day's order goes on its day's shelf (trading_day_records.hpp).
      // An order return handled since the front made this answer may have taken the order
      // further: the older record is logged and left out.
      if (!books::carried_over(ob.orders, oid, r) && books::shelve_order(ob.shelf, oid, r, nullptr, &books::report_is_behind)) {
      } else if (ob.shelf.later(r)) {
        // Of a later day than the login's: no answer of this login's front can hold one.
        later_lines += now_str() + " -委托查询应答属于较晚交易日,未入账:" + oid + ",交易日:" + books::record_day(r) + "\n";
      } else if (const Value* booked = ob.orders.find(Value(oid));
                 booked && booked->is_map() && books::report_is_behind(booked->as_map(), r)) {
        behind_lines += books::behind_line(now_str(), "委托查询", oid, booked->as_map(), r);
      } else {
        Record& stored = books::store_order(ob.orders, ob.index, oid, std::move(r));
        TradeBooks& tb = t.trades().books();
        // Where an order holds its own fills (get_trade_of_order answers its list), the list stays.
        if (t.policy().queries.trades_of_order_from_list)
          books::keep_order_trades(stored);
        else
          books::link_order_trades(stored, tb.trades, tb.index);
      }
    }
    if (p.bIsLast) {
      t.log(now_str() + " -查询委托单成功\n", false);
      // The chain's order answer lists every order the front holds: a placeholder of an earlier
      // session that it does not list was lost on the way and would stay "submitted" for ever.
      if (t.initialisation_request(p.nRequestID)) {
        // First the orders still unanswered since the day moved: the earlier day's, ended by it.
        OrderBooks& ob = t.orders().books();
        TradeBooks& tb = t.trades().books();
        std::vector<std::string> ended;
        if (books::settle_unanswered(day_books(ob, tb), &ended)) ob.told.keep_only(ob.orders);
        day_end_told(ob, ended, lost_notices, lost_lines);
        for (const Value& key : books::fail_lost_placeholders(ob.orders, ob.index, t.FrontID(), t.SessionID())) {
          const Value& order = ob.orders.at(key);
          ob.told.tell(books::plain(key), order.as_map());
          lost_notices.push_back(Value(Record{{Value("order"), Value(Record{{key, order}})}, {kReturn, Value(true)}}));
          lost_lines += now_str() + " -报单未到达交易前置,已置为失败,参数:" + capped_repr(order) + "\n";
        }
      }
      Table f = books::orders_frame(t.orders().books().orders);
      t.orders().books().frame = table_value(f);
      if (!f.is_empty()) {
        notice = Value(Record{{Value("order"), Value(t.orders().books().orders)}, {kReturn, Value(true)}});
        frame = table_value(f.drop({"trades_list"}));
        ticket = books::snapshot_files().ticket(paths.order);
      }
    }
  }
  if (!behind_lines.empty()) t.log(behind_lines, false);
  if (!later_lines.empty()) t.log(later_lines, true);
  if (!p.bIsLast) return;
  write_earlier_days(t, paths);
  if (!lost_lines.empty()) t.log(lost_lines, true);
  if (notice.is_none()) {
    // Books left empty (the orders ended here were all they held): the ends are told all the same.
    for (const Value& n : lost_notices) t.ReqBack(n, true);
    return;
  }
  // The login's order answer comes before its trades and lots: the book's notice waits for the
  // ready signal, when the fills of every order it shows traded are in the books.
  if (!t.is_login() && t.initialisation_request(p.nRequestID)) {
    std::lock_guard lk(t.data_lock());
    t.positions().login_picture().owe_orders_notice();
  } else {
    {
      std::lock_guard lk(t.data_lock());
      t.orders().books().told.tell_all(notice.as_map().at(Value("order")).as_map());
    }
    t.ReqBack(notice, true);
  }
  for (const Value& n : lost_notices) t.ReqBack(n, true);
  write_snapshot(t, paths.order, ticket, frame);
}

void on_trade(TraderGateway& t, const SnapshotPaths& paths, Packet& p) {
  Value frame, notice;
  uint64_t ticket = 0;
  std::string odd_lines;
  {
    std::lock_guard lk(t.data_lock());
    if (p.rsp) {
      Record& r = *p.rsp;
      books::normalise_trade_type(r);
      const std::string tid = books::trade_id_of(r);
      r.set(Value("trade_id"), Value(tid));
      TradeBooks& tb = t.trades().books();
      OrderBooks& ob = t.orders().books();
      // An earlier day's trade goes on its day's shelf (trading_day_records.hpp). A trade of this
      // day passes the check a trade return passes: one no market can make is logged and left
      // out, and a booked trade keeps its figures.
      const bool shelved = books::shelve_trade(day_books(ob, tb), tid, r);
      // Of a later day than the login's: no answer of this login's front can hold one.
      const bool later = !shelved && tb.shelf.later(r);
      const std::string why = shelved || later ? std::string() : t.trades().intake().refusal_of(r, tid);
      if (later) {
        odd_lines += now_str() + " -成交查询应答属于较晚交易日,未入账:" + tid + ",交易日:" + books::record_day(r) + "\n";
      } else if (!why.empty()) {
        odd_lines += now_str() + capped_text(" -成交不合理,未入账:" + tid + ",原因:" + why) + "\n";
      } else if (!shelved) {
        Record& stored = books::store_trade(tb.trades, tb.index, tid, std::move(r));
        stored.set(Value("FrontID_SessionID"), Value(str(t.FrontID()) + "_" + str(t.SessionID())));
      }
    }
    if (!p.bIsLast) return;
    const std::optional<std::int64_t> counted =
        p.nRequestID.is_int() ? t.arrivals().trades_before_answer(p.nRequestID.as_int(), p.bIsLast) : std::nullopt;
    if (counted && t.initialisation_request(p.nRequestID)) t.positions().login_picture().trades_answered(*counted);
    t.log(now_str() + " -查询成交单成功\n", false);
    std::vector<std::string> odd;
    Table f = books::trades_frame(t.trades().books().trades, false, &odd);
    // A trade whose date or time does not read sorts as null; it is logged once, not at every
    // rebuild of the frame.
    for (const std::string& key : odd)
      if (t.trades().books().odd_stamps_logged.insert(key).second)
        odd_lines += now_str() + " -成交时间无法识别,按空值排序:" +
                     capped_repr(t.trades().books().trades.at(Value(key))) + "\n";
    frame = table_value(std::move(f));
    t.trades().books().frame = frame;
    if (has_rows(frame)) {
      notice = Value(Record{{Value("trade"), Value(t.trades().books().trades)}, {kReturn, Value(true)}});
      ticket = books::snapshot_files().ticket(paths.trade);
    }
  }
  if (!odd_lines.empty()) t.log(odd_lines, true);
  write_earlier_days(t, paths);
  if (notice.is_none()) return;
  t.ReqBack(notice, true);
  write_snapshot(t, paths.trade, ticket, frame);
}

// ------------------------------------------------------------------ a trading day's records

namespace {

// "order.csv" of `day` is "order_<day>.csv" in the same folder.
std::string day_path(const std::string& path, const std::string& day) {
  std::filesystem::path p(path);
  return (p.parent_path() / (p.stem().string() + "_" + day + p.extension().string())).string();
}

}  // namespace

void begin_trading_day(TraderGateway& t, const SnapshotPaths& paths, const std::string& day) {
  // An order whose later day's return the order-return worker holds stays the new day's: the
  // returns that came before this answer are taken off its channel first, one still unread would
  // have its order ended by the day's end. Without the lock, so the worker can book meanwhile.
  bool later;
  {
    std::lock_guard lk(t.data_lock());
    const std::string& books_day = t.orders().books().shelf.day();
    later = !books_day.empty() && day > books_day;
  }
  if (later && !t.order_returns_read(runtime_settings().duration(RuntimeSettings::ReplyTimeout)))
    t.log(now_str() + " -登录前的委托回报未在限时内全部读取,交易日照常切换\n", true);
  bool moved = false;
  std::vector<Value> notices;
  std::string ended_lines;
  {
    std::lock_guard lk(t.data_lock());
    OrderBooks& ob = t.orders().books();
    TradeBooks& tb = t.trades().books();
    std::vector<std::string> ended;
    moved = books::begin_day(day_books(ob, tb), day, &ended);
    // An order that left is no longer followed: the new day's session may number one the same.
    if (moved) ob.told.keep_only(ob.orders);
    // The lots carried into the new day keep nothing closed on the earlier one.
    if (later) {
      auto& pb = t.positions().books();
      for (auto& [key, lot] : pb.details)
        if (lot.is_map()) fg::lot_into_a_later_day(lot.as_map());
      pb.detail_marks.all_changed();
      t.positions().mark(MarkedBook::Details);
    }
    day_end_told(ob, ended, notices, ended_lines);
  }
  if (moved) {
    t.log(now_str() + " -交易日已换为" + day + ",此前交易日的委托和成交已另存\n", true);
    if (!ended_lines.empty()) t.log(ended_lines, true);
    write_earlier_days(t, paths);
    for (Value& n : notices) t.ReqBack(n, true);
  }
  // Returns held for a later day go to their workers once the books have reached it (the day
  // may move with nothing to set aside). The order returns are booked before this login's order
  // answer is taken: they came before it, and each of their states is told in order.
  t.orders().day_moved();
  t.trades().intake().day_moved();
  if (later && !t.order_returns_read(runtime_settings().duration(RuntimeSettings::ReplyTimeout)))
    t.log(now_str() + " -暂存的新交易日委托回报未在限时内全部读取\n", true);
}

void write_earlier_days(TraderGateway& t, const SnapshotPaths& paths) {
  struct Out {
    std::string path;
    std::uint64_t ticket;
    Value frame;
  };
  std::vector<Out> out;
  {
    std::lock_guard lk(t.data_lock());
    books::DayShelf& orders = t.orders().books().shelf;
    books::DayShelf& trades = t.trades().books().shelf;
    for (const std::string& day : orders.take_changed()) {
      const std::string path = day_path(paths.order, day);
      Table f = books::orders_frame(*orders.records_of(day)).drop({"trades_list"});
      out.push_back({path, books::snapshot_files().ticket(path), table_value(std::move(f))});
    }
    for (const std::string& day : trades.take_changed()) {
      const std::string path = day_path(paths.trade, day);
      out.push_back({path, books::snapshot_files().ticket(path),
                     table_value(books::trades_frame(*trades.records_of(day), false))});
    }
  }
  for (const Out& o : out) write_snapshot(t, o.path, o.ticket, o.frame);
}

// ------------------------------------------------------------------ rates and depth

void on_rate(TraderGateway& t, Packet& p) {
  const books::RateKind kind = *books::rate_kind_of(p.reqfunc);
  if (p.rsp) {
    std::lock_guard lk(t.data_lock());
    books::merge_rates(t.instrument_book().instruments, *p.rsp, kind);
    t.positions().mark(MarkedBook::Instruments);  // a product's rates reach each of its instruments
  }
  if (!p.bIsLast || no_back(t, p.nRequestID)) return;
  t.put_return_data(p.nRequestID.as_int(), Value(books::rate_answer(kind, p.rsp ? &*p.rsp : nullptr,
                                                                     t.policy().empty_rate_integer_zeros ? Value(0)
                                                                                                         : Value(0.0))));
}

namespace {

// Whether the quote `quotes` hold for `id` is later than `snapshot` (a depth answer): of the same
// trading day with more lots traded. A depth answer travels on the trading link and a market
// quote on the market-data link, so the answer the front built before its last tick may come
// after that tick's quote; taken, it would put the held quote back to the earlier price (and a
// fill's lots would be valued there) until the instrument's next quote, as the market-data
// gateway never hands on a quote it sent already. The day's traded volume only grows, so a
// snapshot with fewer lots is the older one. Caller holds data_lock.
bool holds_later_quote(const Record& quotes, const std::string& id, const Record& snapshot) {
  const Value* held = quotes.find(Value(id));
  if (!held || !held->is_map()) return false;
  const Record& h = held->as_map();
  static const Value kDay("TradingDay"), kVolume("Volume");
  const Value* held_day = h.find(kDay);
  const Value* day = snapshot.find(kDay);
  if (!held_day || !day || !held_day->is_str() || !day->is_str() || held_day->as_str().empty() ||
      books::plain(*held_day) != books::plain(*day))
    return false;
  const Value* held_volume = h.find(kVolume);
  const Value* volume = snapshot.find(kVolume);
  return held_volume && volume && held_volume->is_number() && volume->is_number() &&
         volume->as_float() < held_volume->as_float();
}

}  // namespace

void on_depth(TraderGateway& t, Packet& p) {
  if (!p.rsp || !p.nRequestID.is_int()) return;
  const int64_t n = p.nRequestID.as_int();
  const bool at_last = t.policy().depth_notice_at_last;
  RequestRef req = t.local_req(n, "req") ? t.ReqID(n) : RequestRef();
  Record& q = *p.rsp;
  const Value id = q.at(Value("InstrumentID"));
  // Only the answer to the trader's own query for this instrument is enriched and cached.
  const bool own = req && req->at("InstrumentID") == id;
  if (!own && !at_last) return;
  bool stale = false;
  if (own) {
    Record instrument;
    {
      std::lock_guard lk(t.data_lock());
      instrument = t.instrument_book().instruments.at(id).as_map();
    }
    books::enrich_depth(q, instrument, t.TradingDay(), t.policy().now(), t.policy().average_price_one_rule,
                       t.policy().depth_keeps_untraded_levels);
    {
      std::lock_guard lk(t.data_lock());
      books::store_or_merge(t.positions().books().depth, books::plain(id), q);
      // An answer older than the quote the trader holds is the caller's, never the trader's quote.
      stale = holds_later_quote(t.positions().books().quotes, books::plain(id), q);
      if (!stale) t.positions().cache_quote(books::plain(id), q);
    }
    if (stale)
      t.log(now_str() + " -行情快照早于已收行情,不替换:" + books::plain(id) + ",成交量:" + repr(q.at(Value("Volume"))) +
                "\n",
            false);
  }
  const Value quote(std::move(q));
  if (own && !stale)
    if (const auto& chan = t.quote_channel()) chan->put(quote);
  if (at_last && !p.bIsLast) return;
  t.ReqBack(Value(Record{{Value("quote"), quote}, {kReturn, Value(true)}}), true);
  if (!no_back(t, p.nRequestID)) t.put_return_data(n, quote);
}

}  // namespace fg::responses
