// Native face of the back-test trader for the module frame: TraderBackTestCore is a TraderCore
// (the same books, operations, workers and lock, read the same way) whose trader the back-test
// host (src/backtest) builds over the data object's store and owns. It adds what only the
// back-test has: the result rows and its listed workers. Every call that can block or take
// data_lock runs without the GIL.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "_backtest/store_of.hpp"
#include "backtest/backtest_trader.hpp"
#include "common/convert.hpp"
#include "common/gil.hpp"
#include "gateway_bind.hpp"
#include "interpreter_exit.hpp"
#include "owner_chan_adapt.hpp"
#include "trader_core.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using fgpy::PyTrader;
using fgpy::TraderWorker;

struct PyBackTestTrader : PyTrader {
  fg::BackTestTrader* backtest = nullptr;  // the host that owns the trader (held by `host`)
  bool kept_for_report = false;  // a close() kept the objects for a running report (GIL held)
};

// A Python object that a core thread holds: let go at once by a thread that has the GIL, else
// left to the next conversion, and never touched once the interpreter shuts down (see
// wrap_object), so dropping the last share never waits for the GIL.
using HeldObject = std::shared_ptr<void>;
HeldObject held_object(nb::handle h) { return fgpy::wrap_object(h).as_object().ptr; }
PyObject* ptr_of(const HeldObject& h) { return static_cast<PyObject*>(h.get()); }

// The data object as its hooks hold it: lent, so that close() lets go of it (python_loans.hpp).
using DataObject = std::shared_ptr<fgpy::LentObject>;

// member(*args, **kwargs) of `obj` from a thread that holds the GIL (NativeThreadGil); a Python
// error is thrown as one. The call itself goes through call_parking: a hook still running when
// the interpreter shuts down never comes back into frames of ours.
nb::object call_member(PyObject* obj, const char* member, std::initializer_list<nb::handle> args,
                       nb::handle kwargs = nb::handle()) {
  nb::object fn = nb::steal(PyObject_GetAttrString(obj, member));
  if (!fn.is_valid()) throw nb::python_error();
  std::vector<PyObject*> a;
  for (nb::handle h : args) a.push_back(h.ptr());
  PyObject* r = fgpy::call_parking(fn.ptr(), a.data(), a.size(), kwargs.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// body(call) with the GIL, where call(args, kwargs = none) calls `member` of the held object; a
// Python error leaves as a C++ error with its text ("<member> failed: ..."), the Python error
// staying on this side.
// A hook of a trader already closed (it let go of the data object) fails so.
template <class Body>
auto call_hook(const DataObject& lent, const char* member, Body&& body) {
  fgpy::NativeThreadGil gil;
  const HeldObject obj = lent->ref;  // read with the GIL, as close() empties it
  if (!obj) throw std::runtime_error(std::string(member) + " failed: the trader is closed");
  try {
    return body([&](std::initializer_list<nb::handle> args, nb::handle kwargs = nb::handle()) {
      return call_member(ptr_of(obj), member, args, kwargs);
    });
  } catch (nb::python_error& e) {
    throw std::runtime_error(std::string(member) + " failed: " + e.what());
  }
}

// The data object's own push_draw_data, called with the GIL for each equity point of a fill
// (after data_lock is released, on the thread of the order entry); its error's text travels to
// the order entry's caller.
std::function<void(const fg::Record&)> python_push(const DataObject& backtest) {
  return [obj = backtest](const fg::Record& point) {
    call_hook(obj, "push_draw_data", [&](auto call) {
      nb::dict kw;
      for (const auto& [k, v] : point) kw[fgpy::from_value(k)] = fgpy::from_value(v);
      call({}, kw);
    });
  };
}

// The data object's report calls (calculate_risk_metrics, finish_backtest, and push_draw_data
// with four None values), each made with the GIL on the report's thread, which holds no
// data_lock then. The result table reaches Python as a polars DataFrame. A Python error travels
// to the replay as a C++ error with its text.
fg::ReportHooks python_report(const DataObject& backtest) {
  auto call = [obj = backtest](const char* member, auto&& body) { return call_hook(obj, member, body); };
  fg::ReportHooks h;
  h.risk_metrics = [call](const fg::Value& table) {
    return call("calculate_risk_metrics", [&](auto f) {
      nb::object out = f({fgpy::from_value(table)});
      fg::Value v = fgpy::to_value(out);
      if (!v.is_map())
        throw std::runtime_error("calculate_risk_metrics must return a dict, not " +
                                 nb::cast<std::string>(nb::type_name(out.type())));
      return std::move(v.as_map());
    });
  };
  h.finish_backtest = [call](const fg::Value& table) {
    call("finish_backtest", [&](auto f) { f({fgpy::from_value(table)}); });
  };
  h.close_chart = [call] {
    call("push_draw_data", [](auto f) { f({nb::none(), nb::none(), nb::none(), nb::none()}); });
  };
  return h;
}

// The send of a (op, field, text, kw) sequence put on the query road from Python: op(field, n),
// with the GIL taken for that call only (the road holds no lock of the trader then). Empty for
// an item whose first element is not callable (a kind name: nothing can send it here). A Python
// error becomes the road's error; op's result must be an int.
std::function<int(std::int64_t)> python_item_send(const fg::Value& v) {
  if ((!v.is_tuple() && !v.is_list()) || v.as_list().size() != 4) return {};
  fgpy::NativeThreadGil gil;
  nb::object o = fgpy::from_value(v);
  nb::object op = o[0];
  if (!PyCallable_Check(op.ptr())) return {};
  return [op = held_object(op), field = held_object(o[1])](std::int64_t n) -> int {
    fgpy::NativeThreadGil gil;
    try {
      nb::object number = nb::int_(n);
      PyObject* args[] = {ptr_of(field), number.ptr()};
      nb::object r = nb::steal(fgpy::call_parking(ptr_of(op), args, 2));
      if (!r.is_valid()) throw nb::python_error();
      return nb::cast<int>(r);
    } catch (nb::python_error& e) {
      throw std::runtime_error(std::string("the request operation failed: ") + e.what());
    } catch (const nb::cast_error&) {
      throw fg::TypeError("a request operation must return an int");
    }
  };
}

void make_backtest_trader(PyBackTestTrader* self, nb::handle backtest, int PrivateTopic, int PublicTopic,
                          nb::handle FTDmaxsize, nb::handle Reqqueue, nb::handle Notify, nb::handle MarketDataqueue,
                          nb::handle Subscribequeue, nb::handle quote_queue, nb::handle QVexception_queue,
                          const std::string& s, const std::string& flowfile, nb::handle ProductionMode) {
  fg::BackTestTraderArgs a;
  a.store = fgpy::store_of(backtest);
  const DataObject lent = fgpy::lend(backtest);
  if (fgpy::overrides(backtest, "push_draw_data")) a.push_draw_data = python_push(lent);
  a.report = python_report(lent);
  for (const char* member : {"calculate_risk_metrics", "finish_backtest", "push_draw_data"})
    a.report.owner_code = a.report.owner_code || fgpy::overrides(backtest, member);
  a.PrivateTopic = static_cast<THOST_TE_RESUME_TYPE>(PrivateTopic);
  a.PublicTopic = static_cast<THOST_TE_RESUME_TYPE>(PublicTopic);
  a.FTDmaxsize = fgpy::rate_table_arg(FTDmaxsize);
  fgpy::take_owner_channels(a, "TraderBackTestApi", Reqqueue, Notify, MarketDataqueue, Subscribequeue, quote_queue, QVexception_queue);
  fgpy::PythonLoans loans = fgpy::owner_channel_loans(a);
  loans.add(lent);
  a.s = s;
  a.flowfile = flowfile;
  a.ProductionMode = fgpy::production_mode_arg(ProductionMode);
  a.read_outer_item = &fgpy::read_outer_item;
  a.outer_item_send = &python_item_send;
  a.exit_process = &fgpy::exit_through_interpreter;
  fgpy::prepare_exit_wake();
  std::unique_ptr<fg::BackTestTrader> built;
  {
    nb::gil_scoped_release release;
    built = fg::BackTestTrader::create(std::move(a));
  }
  new (self) PyBackTestTrader{};
  self->backtest = built.get();
  self->hosted = &built->gateway();
  self->host = std::shared_ptr<fg::BackTestTrader>(std::move(built));
  self->loans = std::move(loans);
}

fg::BackTestTrader& host_of(PyBackTestTrader& t) {
  t.get();  // raises once the trader is gone
  return *t.backtest;
}

nb::object worker_view(PyBackTestTrader& t, const char* attr) {
  fg::WorkThread* w = t.get().worker(attr);
  if (!w) return nb::none();
  nb::object view = nb::cast(TraderWorker{w, attr});
  nb::keep_alive_obj(view, nb::find(&t));  // the view keeps the trader
  return view;
}

}  // namespace

void fg_bind_trader_backtest(nb::object& native) {
  auto m = nb::borrow<nb::module_>(native);
  nb::class_<PyBackTestTrader, PyTrader> c(m, "TraderBackTestCore");
  c.def("__init__", &make_backtest_trader, "backtest"_a, "PrivateTopic"_a, "PublicTopic"_a, "FTDmaxsize"_a.none(),
        "Reqqueue"_a.none(), "Notify"_a.none(), "MarketDataqueue"_a.none(), "Subscribequeue"_a.none(),
        "quote_queue"_a.none(), "QVexception_queue"_a.none(), "s"_a, "flowfile"_a, "ProductionMode"_a.none());
  c.def_prop_ro("result_data", [](PyBackTestTrader& t) {
    fg::List rows = host_of(t).result_data();
    return fgpy::from_value(fg::Value(std::move(rows)));
  });
  // The listed workers of a back-test trader: the quote engine and the replay (with a quote
  // channel), the dispatcher and the snapshot writer.
  c.def_prop_ro("threads", [](PyBackTestTrader& t) {
    nb::list out;
    for (const char* attr : {"newquote", "testquote", "reqoperation", "savedata"}) {
      nb::object w = worker_view(t, attr);
      if (!w.is_none()) out.append(w);
    }
    return out;
  });
  c.def_prop_ro("testquote", [](PyBackTestTrader& t) { return worker_view(t, "testquote"); });
  // The replay and its report on the caller's thread (see BackTestTrader::replay_here); the
  // report's hooks take the GIL back as they need it.
  c.def("backtest_quote", [](PyBackTestTrader& t) {
    fg::BackTestTrader& host = host_of(t);
    nb::gil_scoped_release release;
    host.replay_here();
  });
  // close() also ends a replay running on a caller's thread.
  c.def("close", [](PyBackTestTrader& t) {
    fg::BackTestTrader& host = host_of(t);
    {
      nb::gil_scoped_release release;
      host.close();
    }
    // Not while a thread of the trader still runs (close() called in a channel's put on one of
    // them: it only asked for the stop), nor while the report does (close() called from one of
    // its hooks, or a hook that outlasted the report wait): its later hooks need the data object.
    // A later close(), or the one at the interpreter's exit, lets go.
    if (!host.gateway().closed()) return;
    if (host.report_running()) {
      if (!t.kept_for_report) fgpy::objects_kept_for_running_work().fetch_add(1);
      t.kept_for_report = true;
      return;
    }
    if (t.kept_for_report) fgpy::objects_kept_for_running_work().fetch_sub(1);
    t.kept_for_report = false;
    t.outer = nb::object();
    t.loans.let_go();
  });
}
