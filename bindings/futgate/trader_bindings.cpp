// Native face of the live trader for the module frame: the core trader behind futgate.TraderApi,
// its worker views and its lock. It reaches the trader only through the gateway's public face:
// its accessors (books as copies taken under data_lock; workers, internal channels, reply boards
// and the native API by attribute name), its session and road calls, and its operation table,
// of which every row becomes one method here; it calls no component itself. Every call that can
// block or take data_lock runs without the GIL.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "_mirachannel/chan_types.hpp"
#include "common/convert.hpp"
#include "common/gil.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "gateway_bind.hpp"
#include "interpreter_exit.hpp"
#include "marketdata/quote_intake.hpp"
#include "owner_chan_adapt.hpp"
#include "trader/accounting/trade_fee_rules.hpp"
#include "trader/positions/instrument_lookup.hpp"
#include "trader/session/callback_relay.hpp"
#include "trader/session/operation_table.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader_core.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using fgpy::PyTrader;
using fgpy::TraderWorker;

// The trader's re-entrant lock, for Python code that reads several books consistently.
struct DataLock {
  fg::TraderGateway* trader;
};

template <class F>
auto unlocked(F&& f) {
  nb::gil_scoped_release release;
  return f();
}

nb::object py(const fg::Value& v) { return fgpy::from_value(v); }

// A book of the trader, copied under data_lock.
nb::object book(PyTrader& t, fg::TraderBook which) {
  fg::Value copy = unlocked([&] { return t.get().book(which); });
  return py(copy);
}

}  // namespace

// A request item put on a send channel from Python, (native method or kind name, field record or
// dict, request text, kw dict), in the plain form the send threads take; empty when it is none.
// Runs on a send thread, which holds no lock of the trader, so taking the GIL here is safe.
fg::Value fgpy::read_outer_item(const fg::Value& v) {
  if (!v.is_tuple() && !v.is_list()) return {};
  if (v.as_list().size() != 4) return {};
  fgpy::NativeThreadGil gil;
  try {
    nb::object o = fgpy::from_value(v);
    nb::object fn = o[0];
    std::string kind = nb::isinstance<nb::str>(fn) ? nb::cast<std::string>(fn)
                                                   : nb::cast<std::string>(fn.attr("__name__"));
    fg::Value kw = fgpy::to_value(o[3]);
    fg::Value field = fgpy::record_dict(o[1]);
    if (!field.is_map() || !kw.is_map() || !nb::isinstance<nb::str>(o[2])) return {};
    return fg::Value::tuple({fg::Value(kind), std::move(field), fgpy::to_value(o[2]), std::move(kw)});
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("reading a request item put on a send channel");
    return {};
  }
}

namespace {

// A view of one of the trader's reply boards (the waited outcomes, answers and order replies,
// each tied to its request number): how many requests wait on it.
struct ReplyView {
  fg::ReplyBoard* board;
  std::string attr;
};

void make_trader(PyTrader* self, const std::string& BrokerID, const std::string& UserID,
                 const std::string& Password, const std::string& AppID, const std::string& AuthCode,
                 const std::string& TradeFrontAddr, int PrivateTopic, int PublicTopic, nb::handle FTDmaxsize,
                 nb::handle Reqqueue, nb::handle Notify, nb::handle MarketDataqueue, nb::handle Subscribequeue,
                 nb::handle quote_queue, nb::handle QVexception_queue, const std::string& s,
                 const std::string& flowfile, nb::handle ProductionMode, nb::handle outer,
                 const std::vector<std::string>& overridden) {
  fg::TraderGatewayArgs a;
  a.BrokerID = BrokerID;
  a.UserID = UserID;
  a.Password = Password;
  a.AppID = AppID;
  a.AuthCode = AuthCode;
  a.TradeFrontAddr = TradeFrontAddr;
  a.PrivateTopic = static_cast<THOST_TE_RESUME_TYPE>(PrivateTopic);
  a.PublicTopic = static_cast<THOST_TE_RESUME_TYPE>(PublicTopic);
  a.FTDmaxsize = fgpy::rate_table_arg(FTDmaxsize);
  fgpy::take_owner_channels(a, "TraderApi", Reqqueue, Notify, MarketDataqueue, Subscribequeue, quote_queue, QVexception_queue);
  a.s = s;
  a.flowfile = flowfile;
  a.ProductionMode = fgpy::production_mode_arg(ProductionMode);
  a.read_outer_item = &fgpy::read_outer_item;
  a.policy.exit_process = &fgpy::exit_through_interpreter;
  fgpy::prepare_exit_wake();
  // A subclass's overrides take their callbacks on the native thread (through the wrapper's
  // callback object, with the GIL); the others stay in the core.
  nb::object keep;
  if (!outer.is_none() && !overridden.empty()) {
    a.outer_callbacks = nb::cast<CThostFtdcTraderSpi*>(outer);
    a.outer_callback_names = overridden;
    keep = nb::borrow(outer);
  }
  // Built, not started: the Python object holds its core before any callback can come, so an
  // override's super() call finds it; the class starts it.
  fgpy::PythonLoans loans = fgpy::owner_channel_loans(a);
  std::unique_ptr<fg::TraderGateway> core = unlocked([&] { return fg::TraderGateway::build(std::move(a)); });
  new (self) PyTrader{std::move(core), std::move(keep)};
  self->loans = std::move(loans);
}

// The native API object as the trading wrapper's CThostFtdcTraderApi: requests made through it
// are answered through the trader's callbacks; its Release is the trader's.
nb::object native_api(PyTrader& t) {
  fg::TraderGateway* core = &t.get();
  auto* h = new fgpyctp::ApiHandle<CThostFtdcTraderApi>(core->native_api());
  h->owner = nb::find(&t);
  h->owner_release = [core] { core->Release(); };
  return nb::cast(h, nb::rv_policy::take_ownership);
}

// The core's internal channels by attribute name (the rate gate and _RoadOne show the rate
// table as maxlen).
nb::object internal_chan(PyTrader& t, const std::string& name) {
  fg::TraderGateway& g = t.get();
  std::shared_ptr<fg::ThreadChan> chan = g.channel(name);
  if (!chan) throw nb::attribute_error(("no channel " + name).c_str());
  const bool gated = name == "_TimeFrequency" || name == "_RoadOne";
  return fgpy::chan_object(chan, gated ? nb::cast(g.rate_table()) : nb::none());
}

// to_dict from Python: records as wrapper objects or dicts; the item goes where the callback's
// item would go.
void to_dict(PyTrader& t, nb::handle rsp, nb::handle prspinfo, nb::handle nRequestID, nb::handle bIsLast,
             const std::string& reqfunc, nb::handle kw) {
  fg::Value r = fgpy::record_dict(rsp), info = fgpy::record_dict(prspinfo);
  fg::Value n = fgpy::to_value(nRequestID), last = fgpy::to_value(bIsLast);
  fg::Value k = fgpy::to_value(kw);
  if (!k.is_map()) throw nb::type_error("kw must be a dict");
  unlocked([&] {
    t.get().to_dict(std::move(r), std::move(info), std::move(n), std::move(last), reqfunc, k.as_map());
    return 0;
  });
}

// Names and parameter names of every callback, for the Python class's thin methods.
nb::list callback_signatures() {
  nb::list out;
  auto add = [&out](const char* name, std::initializer_list<const char*> params) {
    nb::list p;
    for (const char* x : params) p.append(nb::str(x));
    out.append(nb::make_tuple(nb::str(name), p));
  };
  add("OnFrontConnected", {});
  add("OnFrontDisconnected", {"nReason"});
  add("OnHeartBeatWarning", {"nTimeLapse"});
  add("OnRspError", {"pRspInfo", "nRequestID", "bIsLast"});
#define FG_SIG_ANSWER(NAME, REC, PNAME) add(#NAME, {#PNAME, "pRspInfo", "nRequestID", "bIsLast"});
  FG_TRADER_ANSWER_CALLBACKS(FG_SIG_ANSWER)
#undef FG_SIG_ANSWER
#define FG_SIG_ERR_RETURN(NAME, REC, PNAME) add(#NAME, {#PNAME, "pRspInfo"});
  FG_TRADER_ERR_RETURN_CALLBACKS(FG_SIG_ERR_RETURN)
#undef FG_SIG_ERR_RETURN
#define FG_SIG_RETURN(NAME, REC, PNAME) add(#NAME, {#PNAME});
  FG_TRADER_RETURN_CALLBACKS(FG_SIG_RETURN)
#undef FG_SIG_RETURN
  return out;
}

// The core's own handling of each callback (never the relay, so a subclass's super() call
// does not come back to it), without the GIL.
void bind_core_callbacks(nb::class_<PyTrader>& c) {
  using G = fg::TraderGateway;
  c.def("OnFrontConnected", [](PyTrader& t) { unlocked([&] { t.get().G::OnFrontConnected(); return 0; }); });
  c.def("OnFrontDisconnected",
        [](PyTrader& t, int r) { unlocked([&] { t.get().G::OnFrontDisconnected(r); return 0; }); });
  c.def("OnHeartBeatWarning",
        [](PyTrader& t, int v) { unlocked([&] { t.get().G::OnHeartBeatWarning(v); return 0; }); });
  c.def("OnRspError", [](PyTrader& t, nb::handle info, int n, bool last) {
    auto i = fgpy::record_in<CThostFtdcRspInfoField>(info);
    unlocked([&] { t.get().G::OnRspError(fgpy::ptr_or_null(i), n, last); return 0; });
  }, nb::arg().none(), nb::arg(), nb::arg());
#define FG_CORE_ANSWER(NAME, REC, PNAME)                                                  \
  c.def(#NAME, [](PyTrader& t, nb::handle rec, nb::handle info, int n, bool last) {       \
    auto r = fgpy::record_in<REC>(rec);                                                   \
    auto i = fgpy::record_in<CThostFtdcRspInfoField>(info);                               \
    unlocked([&] { t.get().G::NAME(fgpy::ptr_or_null(r), fgpy::ptr_or_null(i), n, last); return 0; }); \
  }, nb::arg().none(), nb::arg().none(), nb::arg(), nb::arg());
  FG_TRADER_ANSWER_CALLBACKS(FG_CORE_ANSWER)
#undef FG_CORE_ANSWER
#define FG_CORE_ERR_RETURN(NAME, REC, PNAME)                                              \
  c.def(#NAME, [](PyTrader& t, nb::handle rec, nb::handle info) {                         \
    auto r = fgpy::record_in<REC>(rec);                                                   \
    auto i = fgpy::record_in<CThostFtdcRspInfoField>(info);                               \
    unlocked([&] { t.get().G::NAME(fgpy::ptr_or_null(r), fgpy::ptr_or_null(i)); return 0; }); \
  }, nb::arg().none(), nb::arg().none());
  FG_TRADER_ERR_RETURN_CALLBACKS(FG_CORE_ERR_RETURN)
#undef FG_CORE_ERR_RETURN
#define FG_CORE_RETURN(NAME, REC, PNAME)                                                  \
  c.def(#NAME, [](PyTrader& t, nb::handle rec) {                                          \
    auto r = fgpy::record_in<REC>(rec);                                                   \
    unlocked([&] { t.get().G::NAME(fgpy::ptr_or_null(r)); return 0; });                  \
  }, nb::arg().none());
  FG_TRADER_RETURN_CALLBACKS(FG_CORE_RETURN)
#undef FG_CORE_RETURN
}

// sendreq on a dict: the keys the builder writes reach the caller's dict, also when it fails.
void sendreq(PyTrader& t, const std::string& name, nb::dict kw) {
  auto ref = std::make_shared<fg::RequestRecord>(fgpy::to_value(kw).as_map());
  std::exception_ptr failure;
  {
    nb::gil_scoped_release release;
    try {
      t.get().sendreq(name, ref);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const fg::Record after = ref->snapshot();
  nb::object keep = nb::borrow(kw);
  // Keys removed by the builder (an order's _signal_quote) leave the dict too.
  nb::list gone;
  for (auto [k, v] : kw) {
    fg::Value key = fgpy::to_value(k);
    if (!after.contains(key)) gone.append(k);
  }
  for (nb::handle k : gone) PyDict_DelItem(kw.ptr(), k.ptr());
  for (const auto& [k, v] : after) kw[py(k)] = py(v);
  if (failure) std::rethrow_exception(failure);
}

// The core's std::domain_error is Decimal's InvalidOperation (core/textforms.hpp): a zero tick in
// check_price raises decimal.InvalidOperation, as the decimal test does.
[[noreturn]] void raise_invalid_operation(const std::string& what) {
  nb::object invalid = nb::module_::import_("decimal").attr("InvalidOperation");
  PyErr_SetString(invalid.ptr(), what.c_str());
  throw nb::python_error();
}

// Runs an operation of the table without the GIL. `args` were converted with the GIL held; on
// failure the exception is kept so the caller can write back first.
fg::Value run_operation(PyTrader& t, const fg::Operation& op, std::vector<fg::Value>& args,
                        std::exception_ptr& failure) {
  std::string decimal_error;
  fg::Value result;
  {
    nb::gil_scoped_release release;
    try {
      result = t.get().call(op.name, args);
    } catch (const std::domain_error& e) {
      decimal_error = e.what();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!decimal_error.empty()) raise_invalid_operation(decimal_error);
  return result;
}

// An operation on values: the arguments arrive as the Python class passes them, positionally.
nb::object value_operation(PyTrader& t, const fg::Operation& op, nb::args given) {
  if (given.size() != op.params.size())
    throw nb::type_error((std::string(op.name) + "() takes " + std::to_string(op.params.size()) +
                          " arguments (" + std::to_string(given.size()) + " given)")
                             .c_str());
  std::vector<fg::Value> args;
  args.reserve(given.size());
  for (nb::handle a : given) args.push_back(fgpy::to_value(a));
  std::exception_ptr failure;
  fg::Value result = run_operation(t, op, args, failure);
  if (failure) std::rethrow_exception(failure);
  return py(result);
}

// An operation on a request dict (get_quote, insert_order, ...), with the GIL released for the
// whole operation: every change the operation makes to the request reaches the caller's dict,
// also when it raises (keys written set, keys removed such as an order's _signal_quote deleted);
// keys it left alone keep their own objects. Anything but a dict goes to the operation as it is,
// which refuses it (insert_order: with a text; the others: TypeError).
nb::object request_operation(PyTrader& t, const fg::Operation& op, nb::handle i) {
  std::exception_ptr failure;
  if (!nb::isinstance<nb::dict>(i)) {
    std::vector<fg::Value> args{fgpy::to_value(i)};
    fg::Value result = run_operation(t, op, args, failure);
    if (failure) std::rethrow_exception(failure);
    return py(result);
  }
  nb::dict d = nb::borrow<nb::dict>(i);
  const fg::Record before = fgpy::to_value(d).as_map();
  std::vector<fg::Value> args{fg::Value(before)};
  fg::Value result = run_operation(t, op, args, failure);
  const fg::Record& after = args[0].as_map();
  nb::list gone;
  for (auto [k, v] : d)
    if (!after.contains(fgpy::to_value(k))) gone.append(k);
  for (nb::handle k : gone) PyDict_DelItem(d.ptr(), k.ptr());
  for (const auto& [k, v] : after) {
    const fg::Value* was = before.find(k);
    if (!was || !(*was == v) || was->kind() != v.kind()) d[py(k)] = py(v);
  }
  if (failure) std::rethrow_exception(failure);
  return py(result);
}

// One method per row of the operation table, under the row's name.
void bind_operations(nb::class_<PyTrader>& c) {
  for (const fg::Operation& op : fg::trader_operations()) {
    // Row names are literals: their text outlives the module.
    const char* name = op.name.data();
    if (op.takes_request)
      c.def(name, [&op](PyTrader& t, nb::handle i) { return request_operation(t, op, i); }, nb::arg("i").none());
    else
      c.def(name, [&op](PyTrader& t, nb::args args) { return value_operation(t, op, args); });
  }
}

nb::dict request_registry(PyTrader& t) {
  std::vector<std::pair<std::int64_t, fg::Record>> rows = unlocked([&] {
    std::vector<std::pair<std::int64_t, fg::Record>> out;
    fg::TraderGateway& g = t.get();
    for (std::int64_t n : g.ReqID_numbers())
      if (fg::RequestRef r = g.ReqID(n)) out.emplace_back(n, r->snapshot());
    return out;
  });
  nb::dict d;
  for (const auto& [n, r] : rows) d[nb::int_(n)] = py(fg::Value(r));
  return d;
}

nb::object front_info(PyTrader& t) {
  auto f = unlocked([&] { return t.get().GetFrontInfo(); });
  if (!f) return nb::none();
  nb::dict d;
  d["FrontAddr"] = nb::str(ctp_text(f->FrontAddr).data(), ctp_text(f->FrontAddr).size());
  d["QryFreq"] = f->QryFreq;
  d["FTDPkgFreq"] = f->FTDPkgFreq;
  return d;
}

// The position-detail twin as it stood when read: an immutable table, so the frame helpers of
// the module frame (classes/frame_positions.py) convert one twin to polars once and know it
// again by identity; holding it keeps that identity from being reused.
struct FrameTwin {
  fg::Value table;
};

void bind_frame_twin(nb::module_& m, nb::class_<PyTrader>& c) {
  nb::class_<FrameTwin>(m, "FrameTwin", "One position-detail twin of a trader, as it stood when read.")
      .def_prop_ro("height",
                   [](const FrameTwin& f) -> size_t { return f.table.is_table() ? f.table.as_table()->height() : 0; })
      .def("same", [](const FrameTwin& a, const FrameTwin& b) {
        return a.table.is_table() && b.table.is_table() && a.table.as_table() == b.table.as_table();
      })
      .def("frame", [](const FrameTwin& f) {
        return f.table.is_table() ? py(f.table) : nb::module_::import_("polars").attr("DataFrame")();
      });
  c.def("detail_twin", [](PyTrader& t) {
     return FrameTwin{unlocked([&] { return t.get().book(fg::TraderBook::PositionDetailData); })};
   })
      // The frame becomes the core's table before the trader's lock is asked for.
      .def("replace_detail_twin",
           [](PyTrader& t, nb::handle frame, nb::handle position_profit, nb::handle float_profit) {
             FrameTwin twin{fgpy::to_value(frame)};
             if (!twin.table.is_table()) throw nb::type_error("frame must be a polars DataFrame");
             fg::Value a = fgpy::to_value(position_profit), b = fgpy::to_value(float_profit);
             unlocked([&] {
               t.get().replace_detail_twin(twin.table, std::move(a), std::move(b));
               return 0;
             });
             return twin;
           })
      // The revaluation's new twin, built from the twin it was computed from: that twin's rows in
      // `order` (positions in it) with the two profit columns replaced by Float64 columns of these
      // values (None a null). Nothing else crosses back from polars, so the cells of the other
      // columns keep their types and no frame is converted cell by cell under the caller's hold.
      .def("revalue_detail_twin",
           [](PyTrader& t, const FrameTwin& old, nb::handle order, nb::handle by_date, nb::handle by_trade,
              nb::handle position_profit, nb::handle float_profit) {
             if (!old.table.is_table()) throw nb::type_error("the twin holds no table");
             const fg::Table& from = *old.table.as_table();
             std::vector<size_t> rows;
             for (nb::handle x : order) {
               const auto i = nb::cast<int64_t>(x);
               if (i < 0 || static_cast<size_t>(i) >= from.height()) throw nb::index_error("row outside the twin");
               rows.push_back(static_cast<size_t>(i));
             }
             auto profit_column = [&rows](const char* name, nb::handle values) {
               fg::Column c(name, fg::DType::Float64);
               c.reserve(rows.size());
               for (nb::handle x : values) {
                 if (x.is_none())
                   c.push_null();
                 else
                   c.push_float(nb::cast<double>(x));
               }
               if (c.size() != rows.size())
                 throw nb::value_error(("column " + std::string(name) + " has the wrong length").c_str());
               return c;
             };
             fg::Column date = profit_column("PositionProfitByDate", by_date);
             fg::Column trade = profit_column("PositionProfitByTrade", by_trade);
             for (const fg::Column* c : {&date, &trade})
               if (!from.has_column(c->name())) throw nb::key_error(c->name().c_str());
             fg::Value a = fgpy::to_value(position_profit), b = fgpy::to_value(float_profit);
             return unlocked([&] {
               FrameTwin twin{fg::Value(std::make_shared<const fg::Table>(
                   from.take(rows).with_column(std::move(date)).with_column(std::move(trade))))};
               t.get().replace_detail_twin(twin.table, std::move(a), std::move(b));
               return twin;
             });
           });
}

nb::object worker_or_none(PyTrader& t, const char* attr) {
  fg::WorkThread* w = t.get().worker(attr);
  if (!w) return nb::none();
  return nb::cast(TraderWorker{w, attr});
}

}  // namespace

void fg_bind_trader(nb::object& native) {
  auto m = nb::borrow<nb::module_>(native);

  fgpy::bind_worker_view<TraderWorker>(m, "TraderWorker");

  nb::class_<ReplyView>(m, "TraderReplies",
                        "Replies tied to their request numbers: a waiting caller takes only its own.")
      .def("qsize", [](const ReplyView& r) { return r.board->open_slots(); })
      .def("empty", [](const ReplyView& r) { return r.board->open_slots() == 0; })
      .def("__repr__", [](const ReplyView& r) {
        return "<TraderReplies " + r.attr + " waiting=" + std::to_string(r.board->open_slots()) + ">";
      });

  nb::class_<DataLock>(m, "TraderDataLock")
      .def(
          "acquire",
          [](DataLock& l, bool blocking) {
            nb::gil_scoped_release release;
            if (!blocking) return l.trader->data_lock().try_lock();
            l.trader->data_lock().lock();
            return true;
          },
          "blocking"_a = true)
      .def("release", [](DataLock& l) { l.trader->data_lock().unlock(); })
      .def("__enter__",
           [](DataLock& l) {
             nb::gil_scoped_release release;
             l.trader->data_lock().lock();
           })
      .def("__exit__", [](DataLock& l, nb::handle, nb::handle, nb::handle) { l.trader->data_lock().unlock(); },
           nb::arg().none(), nb::arg().none(), nb::arg().none());

  using G = fg::TraderGateway;
  nb::class_<PyTrader> c(m, "TraderCore");
  c.def("__init__", &make_trader, "BrokerID"_a, "UserID"_a, "Password"_a, "AppID"_a, "AuthCode"_a,
        "TradeFrontAddr"_a, "PrivateTopic"_a, "PublicTopic"_a, "FTDmaxsize"_a.none(), "Reqqueue"_a.none(),
        "Notify"_a.none(), "MarketDataqueue"_a.none(), "Subscribequeue"_a.none(), "quote_queue"_a.none(),
        "QVexception_queue"_a.none(), "s"_a, "flowfile"_a, "ProductionMode"_a.none(), "outer"_a.none(),
        "overridden"_a);

  // Identity and front.
  c.def_prop_ro("BrokerID", [](PyTrader& t) { return t.get().broker_id(); })
      .def_prop_ro("BrokerArg", [](PyTrader& t) { return t.get().broker_arg(); })
      .def_prop_ro("UserID", [](PyTrader& t) { return t.get().user_id(); })
      .def_prop_ro("Password", [](PyTrader& t) { return t.get().Password(); })
      .def_prop_ro("AuthCode", [](PyTrader& t) { return t.get().AuthCode(); })
      .def_prop_ro("AppID", [](PyTrader& t) { return t.get().app_id(); })
      .def_prop_ro("lat", [](PyTrader& t) { return t.get().latency_ms(); })
      .def_prop_ro("TradeFrontAddr", [](PyTrader& t) { return t.get().trade_front(); })
      .def_prop_ro("PrivateTopic", [](PyTrader& t) { return static_cast<int>(t.get().private_topic()); })
      .def_prop_ro("PublicTopic", [](PyTrader& t) { return static_cast<int>(t.get().public_topic()); })
      .def_prop_ro("s", [](PyTrader& t) { return t.get().s(); })
      .def_prop_ro("flowfile", [](PyTrader& t) { return t.get().flowfile(); })
      .def_prop_ro("logfile", [](PyTrader& t) { return t.get().logfile(); })
      .def_prop_ro("flowTrader", [](PyTrader& t) { return t.get().flow_folder(); });

  // Numbering, session and flags.
  c.def_prop_ro("nRequestID", [](PyTrader& t) { return t.get().request_number(); })
      .def_prop_ro("nRequestID_req", [](PyTrader& t) { return unlocked([&] { return t.get().nRequestID_req(); }); })
      .def_prop_ro("OrderRef", [](PyTrader& t) { return t.get().order_ref(); })
      .def_prop_ro("OrderActionRef", [](PyTrader& t) { return t.get().order_action_ref(); })
      .def_prop_ro("FrontID", [](PyTrader& t) { return py(t.get().FrontID()); })
      .def_prop_ro("SessionID", [](PyTrader& t) { return py(t.get().SessionID()); })
      .def_prop_ro("TradingDay", [](PyTrader& t) { return t.get().TradingDay(); })
      .def_prop_ro("is_login", [](PyTrader& t) { return t.get().is_login(); })
      .def_prop_ro("Disconnected", [](PyTrader& t) { return t.get().disconnected(); })
      .def_prop_ro("progresss", [](PyTrader& t) { return py(t.get().progresss()); })
      .def_prop_ro("stopping", [](PyTrader& t) { return t.get().stopping(); })
      .def_prop_ro("closed", [](PyTrader& t) { return t.get().closed(); })
      .def_prop_ro("FTDmaxsize", [](PyTrader& t) { return t.get().rate_table(); })
      .def_prop_ro("ReqID", &request_registry);

  // Books and caches (copies).
  c.def_prop_ro("Quote", [](PyTrader& t) { return book(t, fg::TraderBook::Quote); })
      .def_prop_ro("UnsubQuote",
                   [](PyTrader& t) {
                     std::vector<std::string> ids = unlocked([&] { return t.get().unsubscribed_ids(); });
                     nb::object out = nb::steal(PySet_New(nullptr));
                     for (const auto& id : ids) PySet_Add(out.ptr(), nb::str(id.c_str(), id.size()).ptr());
                     return out;
                   })
      .def_prop_ro("Position", [](PyTrader& t) { return book(t, fg::TraderBook::Position); })
      .def_prop_ro("TradingParams", [](PyTrader& t) { return book(t, fg::TraderBook::TradingParams); })
      .def_prop_ro("DepthMarketData", [](PyTrader& t) { return book(t, fg::TraderBook::DepthMarketData); })
      .def_prop_ro("ProductPropertyDict",
                   [](PyTrader& t) { return book(t, fg::TraderBook::ProductPropertyDict); })
      .def_prop_ro("AccountDict", [](PyTrader& t) { return book(t, fg::TraderBook::AccountDict); })
      .def_prop_ro("PositionDict", [](PyTrader& t) { return book(t, fg::TraderBook::PositionDict); })
      .def_prop_ro("CancelOrderDict", [](PyTrader& t) { return book(t, fg::TraderBook::CancelOrderDict); })
      .def_prop_ro("PositionDetailDict",
                   [](PyTrader& t) { return book(t, fg::TraderBook::PositionDetailDict); })
      .def_prop_ro("PositionCombineDetailDict",
                   [](PyTrader& t) { return book(t, fg::TraderBook::PositionCombineDetailDict); })
      .def_prop_ro("OrderDict", [](PyTrader& t) { return book(t, fg::TraderBook::OrderDict); })
      .def_prop_ro("TradeDict", [](PyTrader& t) { return book(t, fg::TraderBook::TradeDict); })
      .def_prop_ro("MiDdict", [](PyTrader& t) { return book(t, fg::TraderBook::MiDdict); })
      .def_prop_ro("ProductPropertyData", [](PyTrader& t) { return book(t, fg::TraderBook::ProductPropertyData); })
      .def_prop_ro("AccountData", [](PyTrader& t) { return book(t, fg::TraderBook::AccountData); })
      .def_prop_ro("PositionData", [](PyTrader& t) { return book(t, fg::TraderBook::PositionData); })
      .def_prop_ro("PositionDetailData", [](PyTrader& t) { return book(t, fg::TraderBook::PositionDetailData); })
      .def_prop_ro("PositionCombineDetailData",
                   [](PyTrader& t) { return book(t, fg::TraderBook::PositionCombineDetailData); })
      .def_prop_ro("OrderData", [](PyTrader& t) { return book(t, fg::TraderBook::OrderData); })
      .def_prop_ro("TradeData", [](PyTrader& t) { return book(t, fg::TraderBook::TradeData); })
      .def_prop_ro("data_lock", [](PyTrader& t) { return DataLock{&t.get()}; }, nb::keep_alive<0, 1>());

  // Workers.
  c.def_prop_ro("threads",
                [](PyTrader& t) {
                  nb::list out;
                  G& g = t.get();
                  const char* const listed[] = {"sendreqqry", "sendrsp",      "sendOnRtnOrder", "sendOnRtnTrade",
                                                "newquote",   "reqoperation", "savedata"};
                  nb::object owner = nb::find(&t);
                  for (const char* attr : listed)
                    if (fg::WorkThread* w = g.worker(attr)) {
                      nb::object view = nb::cast(TraderWorker{w, attr});
                      nb::keep_alive_obj(view, owner);  // the view keeps the trader
                      out.append(view);
                    }
                  return out;
                });
  for (const char* attr : {"sendreqqry", "sendreqqry_order", "sendrsp", "sendOnRtnOrder", "sendOnRtnTrade",
                           "newquote", "init_queue", "exception", "reqoperation", "savedata"})
    c.def_prop_ro(attr, [attr](PyTrader& t) { return worker_or_none(t, attr); }, nb::keep_alive<0, 1>());

  // The request road and the operations.
  c.def("sendreq", &sendreq, "reqfuncname"_a, "kw"_a)
      .def(
          "local_req",
          [](PyTrader& t, std::int64_t n, const std::string& req) {
            return unlocked([&] { return t.get().local_req(n, req); });
          },
          "nRequestID"_a, "req"_a = "req")
      .def("ReqExecOrderInsert", [](PyTrader& t) { t.get().ReqExecOrderInsert(); })
      .def_static(
          "order_id",
          [](nb::handle front, nb::handle session, std::int64_t ref) {
            return G::order_id(fgpy::to_value(front), fgpy::to_value(session), ref);
          },
          "FrontID"_a, "SessionID"_a, "OrderRef"_a)
      .def_prop_ro_static("operation_names", [](nb::handle) { return G::operation_names(); })
      .def_prop_ro_static("operations",
                          [](nb::handle) {
                            // (name, argument names, on the channel) of every row of the table.
                            nb::list out;
                            for (const fg::Operation& op : fg::trader_operations()) {
                              nb::list params;
                              for (std::string_view p : op.params) params.append(nb::str(p.data(), p.size()));
                              out.append(nb::make_tuple(nb::str(op.name.data(), op.name.size()), params,
                                                        op.on_channel));
                            }
                            return out;
                          })
      .def("ReqBack",
           [](PyTrader& t, nb::handle data, bool rtn) {
             fg::Value v = fgpy::to_value(data);
             unlocked([&] {
               t.get().ReqBack(v, rtn);
               return 0;
             });
           })
      .def("ReqOperation",
           [](PyTrader& t) {
             unlocked([&] {
               t.get().ReqOperation();
               return 0;
             });
           })
      .def("operate",
           [](PyTrader& t, nb::handle item) {
             fg::Value v = fgpy::to_value(item);
             unlocked([&] {
               t.get().operate(v);
               return 0;
             });
           })
      .def("GetTradingDay", [](PyTrader& t) { return unlocked([&] { return t.get().GetTradingDay(); }); })
      .def("GetFrontInfo", &front_info)
      .def("Release",
           [](PyTrader& t) {
             unlocked([&] {
               t.get().Release();
               return 0;
             });
           })
      .def("Join", [](PyTrader& t) { return unlocked([&] { return t.get().Join(); }); })
      .def_static("datetime_tradeid_order", [](nb::handle records, const std::string& mode) {
        fg::Value v = fgpy::to_value(records);
        std::vector<const fg::Record*> recs;
        for (const fg::Value& r : v.as_list()) {
          if (!r.is_map()) throw fg::TypeError("every record must be a dict");
          recs.push_back(&r.as_map());
        }
        return fg::books::datetime_tradeid_order(recs, mode);
      })
      .def("close", [](PyTrader& t) {
        unlocked([&] {
          t.get().close();
          return 0;
        });
        // Called on one of the trader's threads (a channel's put, a callback override), close()
        // only asked for the stop: those threads may still reach the overrides and the channels,
        // which a later close() lets go of.
        if (!t.get().closed()) return;
        // The native API is released: no callback reaches the overrides any more.
        t.outer = nb::object();
        t.loans.let_go();
      });

  // The native API, the wrappers of its session calls and the internal channels.
  c.def(
       "replies",
       [](PyTrader& t, const std::string& name) {
         fg::ReplyBoard* board = t.get().replies(name);
         if (!board) throw nb::attribute_error(("no reply board " + name).c_str());
         return ReplyView{board, name};
       },
       nb::keep_alive<0, 1>())
      .def_prop_ro("CTradeApi", &native_api)
      .def_prop_ro_static("channel_names", [](nb::handle) { return G::channel_names(); })
      .def_prop_ro_static("reply_names", [](nb::handle) { return G::reply_names(); })
      .def("channel", &internal_chan, "name"_a)
      .def("RegisterFront", [](PyTrader& t) { unlocked([&] { t.get().RegisterFront(); return 0; }); })
      .def("RegisterSpi", [](PyTrader& t) { unlocked([&] { t.get().RegisterSpi(); return 0; }); })
      .def("SubscribePrivateTopic", [](PyTrader& t) { unlocked([&] { t.get().SubscribePrivateTopic(); return 0; }); })
      .def("SubscribePublicTopic", [](PyTrader& t) { unlocked([&] { t.get().SubscribePublicTopic(); return 0; }); })
      .def("Init", [](PyTrader& t) { unlocked([&] { t.get().Init(); return 0; }); })
      .def("start", [](PyTrader& t) { unlocked([&] { t.get().start(); return 0; }); })
      .def("callback_relayed", [](PyTrader& t, const std::string& name) { return t.get().callback_relayed(name); })
      .def("to_dict", &to_dict, "rsp"_a.none(), "prspinfo"_a.none(), "nRequestID"_a.none(), "bIsLast"_a.none(),
           "reqfunc"_a, "kw"_a);
  // Worker bodies, run on the caller's thread without the GIL.
  const std::pair<const char*, void (G::*)()> bodies[] = {
      {"whilereq", &G::whilereq},           {"whilereq_order", &G::whilereq_order},
      {"checkrsp", &G::checkrsp},           {"checkOnRtnOrder", &G::checkOnRtnOrder},
      {"checkOnRtnTrade", &G::checkOnRtnTrade}, {"NewQuote", &G::NewQuote},
      {"save_data", &G::save_data},         {"init_notify", &G::init_notify},
      {"exception_thread_td", &G::exception_thread_td}, {"log_json", &G::log_json}};
  for (const auto& [name, body] : bodies)
    c.def(name, [body](PyTrader& t) { unlocked([&] { (t.get().*body)(); return 0; }); });
  bind_core_callbacks(c);
  m.def("trader_callbacks", &callback_signatures);
  bind_frame_twin(m, c);

  // The operations, one method per row of the trader's operation table.
  bind_operations(c);
  c.def_static("is_multiple_of_decimal",
                  [](nb::handle a, nb::handle b) {
                    return fg::books::multiple_of_decimal(fgpy::to_value(a), fgpy::to_value(b));
                  })
      .def_static("volume_zero", [](nb::dict quote) {
        // The caller's dict itself is blanked: only the keys the rule changed are written back.
        fg::Value v = fgpy::to_value(quote);
        fg::Record before = v.as_map();
        fg::volume_zero(v.as_map());
        for (const auto& [k, val] : v.as_map())
          if (!(before.at(k) == val) || (val.is_float() && std::isnan(val.as_float()))) quote[py(k)] = py(val);
        return quote;
      });
}
