// Native face of the market-data gateway for the module frame: the core gateway object behind
// futgate.MdApi, its worker views, the quote blanking and the run-time settings object.
// Every call that can block runs without the GIL.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "_mirachannel/chan_types.hpp"
#include "common/convert.hpp"
#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "marketdata/md_callback_relay.hpp"
#include "marketdata/md_gateway.hpp"
#include "marketdata/quote_intake.hpp"
#include "gateway_bind.hpp"
#include "owner_chan_adapt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A named array and not a literal, because a string literal cannot be a template argument; it is
// the text given to OwnedGateway for PyMdGateway.
constexpr char kMdGone[] = "the market-data gateway is gone";
using PyMdGateway = fgpy::OwnedGateway<fg::MdGateway, kMdGone>;
using Worker = fgpy::WorkerView<fg::MdGateway>;

// A native thread that plays the market-data API's callback thread for benchmarks: it calls the
// gateway's depth callback over prepared records, each call a changed quote. join() waits for
// it without the GIL; the Python gateway object is kept alive until then (close() it after).
struct DepthReplay {
  // The replay thread; it calls the core's depth callback directly and is joined either by join()
  // or by the destructor.
  std::thread thread;
  // The destructor's body joins before any member is destroyed, so this reference is dropped only
  // after the thread has stopped using the core pointer it captured.
  nb::object keep;
  void join() {
    // A second join(), or a destructor after join(), finds the thread no longer joinable and does
    // nothing.
    if (!thread.joinable()) return;
    // The GIL is released while waiting: a callback override reached from the replay thread takes
    // the GIL, and joining while holding it would wait forever.
    nb::gil_scoped_release unlocked;
    thread.join();
  }
  ~DepthReplay() {
    // The destructor runs when Python drops the object, so the GIL is held here too and must be
    // released for the same reason as in join().
    if (thread.joinable()) {
      nb::gil_scoped_release unlocked;
      thread.join();
    }
  }
};

// Rejects a bare str because it is iterable and would otherwise become one id per character, e.g.
// "IF1" would turn into "I", "F", "1".
std::vector<std::string> id_list(nb::handle ids, const char* what) {
  if (nb::isinstance<nb::str>(ids))
    throw nb::type_error((std::string(what) + " must be a list of instrument ids, not a str").c_str());
  std::vector<std::string> out;
  // Any iterable of str is accepted (list, tuple, set). Order is kept as iterated, and duplicates
  // are passed on unchanged.
  for (nb::handle h : ids) {
    if (!nb::isinstance<nb::str>(h))
      throw nb::type_error((std::string(what) + " holds a non-text id: " +
                            nb::cast<std::string>(nb::repr(h)))
                               .c_str());
    out.push_back(nb::cast<std::string>(h));
  }
  return out;
}

// Serves as __init__: nanobind hands over uninitialised storage, and the gateway is constructed
// into it only at the end, so an exception thrown earlier leaves nothing built.
void make_gateway(PyMdGateway* self, const std::string& BrokerID, const std::string& UserID,
                  const std::string& Password, const std::string& AppID,
                  const std::string& AuthCode, const std::string& MdFrontAddr,
                  nb::handle Subscribequeue, nb::handle quote_queue, nb::handle Notify,
                  bool bIsUsingUdp, bool bIsMulticast, nb::handle FTDmaxsize,
                  const std::string& s, const std::string& flowfile, nb::handle ProductionMode,
                  nb::handle exception_queue, nb::handle outer, const std::vector<std::string>& overridden,
                  const std::string& policy) {
  fg::MdGatewayArgs a;
  // "back-test" selects the back-test policy and "live" keeps the default one; any other text
  // raises ValueError before anything is converted or built.
  if (policy == "back-test")
    a.policy = fg::backtest_md_policy();
  else if (policy != "live")
    throw nb::value_error(("unknown market-data policy " + policy).c_str());
  a.BrokerID = BrokerID;
  a.UserID = UserID;
  a.Password = Password;
  a.AppID = AppID;
  a.AuthCode = AuthCode;
  a.MdFrontAddr = MdFrontAddr;
  // The subscription channel is one the gateway reads from (Get) and the quote channel one it
  // writes to (Put); each conversion is given the argument name for its error message.
  a.Subscribequeue = fgpy::to_owner_chan(Subscribequeue, "Subscribequeue", fgpy::ChanUse::Get);
  a.quote_queue = fgpy::to_owner_chan(quote_queue, "quote_queue", fgpy::ChanUse::Put);
  // A Notify given to the trader as well holds its quote channel, which this gateway never feeds.
  a.Notify = fgpy::notify_chans(Notify, policy == "back-test" ? "MdBackTestApi" : "MdApi", {"ans_queue", "rtn_queue"},
                                {"quote_queue"});
  a.bIsUsingUdp = bIsUsingUdp;
  a.bIsMulticast = bIsMulticast;
  // FTDmaxsize may be None (see the argument list below) and is converted by the shared helper.
  a.FTDmaxsize = fgpy::rate_table_arg(FTDmaxsize);
  a.s = s;
  a.flowfile = flowfile;
  a.ProductionMode = fgpy::production_mode_arg(ProductionMode);
  // Left unset when None; anything other than a ThreadChan is rejected with TypeError.
  if (!exception_queue.is_none()) {
    if (!nb::isinstance<fgpy::PyThreadChan>(exception_queue))
      throw nb::type_error("exception_queue must be a mirachannel.ThreadChan");
    a.exception_queue = nb::cast<fgpy::PyThreadChan&>(exception_queue).chan;
  }
  // A subclass's overrides take their callbacks on the native thread (through the wrapper's
  // callback object, with the GIL); the others stay in the core.
  nb::object keep;
  // An outer object with no overridden names is not kept, and all of its callbacks then stay in
  // the core.
  if (!outer.is_none() && !overridden.empty()) {
    // The cast raises if outer is not bound as a CThostFtdcMdSpi.
    a.outer_callbacks = nb::cast<CThostFtdcMdSpi*>(outer);
    a.outer_callback_names = overridden;
    // Stored as the gateway's outer, which close() clears once the gateway is closed.
    keep = nb::borrow(outer);
  }
  // Built, not started: the Python object holds its core before any callback can come, so an
  // override's super() call finds it; the class starts it.
  fgpy::PythonLoans loans;
  for (const auto& c : {a.Subscribequeue, a.quote_queue}) loans.add(c);
  for (const auto& [name, c] : a.Notify) loans.add(c);
  std::unique_ptr<fg::MdGateway> core;
  {
    // build() runs without the GIL, like every call here that may block.
    nb::gil_scoped_release unlocked;
    core = fg::MdGateway::build(std::move(a));
  }
  // build() returns before any callback can arrive, so the Python object owns its core before an
  // override calls super().
  new (self) PyMdGateway{std::move(core), std::move(keep)};
  self->loans = std::move(loans);
}

// f runs without the GIL, so it must not touch Python objects; every caller converts its arguments
// before this point.
template <class F>
void unlocked(F&& f) {
  nb::gil_scoped_release release;
  f();
}

// The native API object as the market-data wrapper's CThostFtdcMdApi; its Release is the
// gateway's.
nb::object native_api(PyMdGateway& g) {
  // The handle is owned by Python (take_ownership). Its owner is the existing Python object of
  // this gateway, and Release is routed to the core's own Release.
  fg::MdGateway* core = &g.get();
  auto* h = new fgpyctp::ApiHandle<CThostFtdcMdApi>(core->CMdApi());
  h->owner = nb::find(&g);
  h->owner_release = [core] { core->Release(); };
  return nb::cast(h, nb::rv_policy::take_ownership);
}

// The core's own handling of each callback (never the relay), without the GIL.
template <class C>
void bind_core_callbacks(C& c) {
  using G = fg::MdGateway;
  // The call qualified with G:: bypasses virtual dispatch, so the core's own handler runs even
  // when a subclass overrides the callback.
  c.def("OnFrontConnected", [](PyMdGateway& g) { unlocked([&] { g.get().G::OnFrontConnected(); }); });
  c.def("OnFrontDisconnected", [](PyMdGateway& g, int r) { unlocked([&] { g.get().G::OnFrontDisconnected(r); }); });
  c.def("OnHeartBeatWarning", [](PyMdGateway& g, int v) { unlocked([&] { g.get().G::OnHeartBeatWarning(v); }); });
  c.def("OnRspError", [](PyMdGateway& g, nb::handle info, int n, bool last) {
    // Python records are converted while the GIL is still held; only the core call runs unlocked.
    // The info record may be None.
    auto i = fgpy::record_in<CThostFtdcRspInfoField>(info);
    unlocked([&] { g.get().G::OnRspError(fgpy::ptr_or_null(i), n, last); });
  }, nb::arg().none(), nb::arg(), nb::arg());
#define FG_CORE_ANSWER(NAME, REC, PNAME)                                                  \
  c.def(#NAME, [](PyMdGateway& g, nb::handle rec, nb::handle info, int n, bool last) {    \
    auto r = fgpy::record_in<REC>(rec);                                                   \
    auto i = fgpy::record_in<CThostFtdcRspInfoField>(info);                               \
    unlocked([&] { g.get().G::NAME(fgpy::ptr_or_null(r), fgpy::ptr_or_null(i), n, last); }); \
  }, nb::arg().none(), nb::arg().none(), nb::arg(), nb::arg());
  // Defines one binding per answer callback from the shared list, each taking the record, the
  // info, the request id and the last flag.
  FG_MD_ANSWER_CALLBACKS(FG_CORE_ANSWER)
#undef FG_CORE_ANSWER
#define FG_CORE_RETURN(NAME, REC, PNAME)                                                  \
  c.def(#NAME, [](PyMdGateway& g, nb::handle rec) {                                       \
    auto r = fgpy::record_in<REC>(rec);                                                   \
    unlocked([&] { g.get().G::NAME(fgpy::ptr_or_null(r)); });                             \
  }, nb::arg().none());
  FG_MD_RETURN_CALLBACKS(FG_CORE_RETURN)
#undef FG_CORE_RETURN
}

// Returns (name, parameter names) pairs, e.g. ("OnFrontDisconnected", ["nReason"]). Because these
// come from the same callback lists as bind_core_callbacks, the two stay in step.
nb::list md_callback_signatures() {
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
// PNAME is stringised, so each answer callback lists its record parameter first, followed by the
// three common ones.
#define FG_SIG_ANSWER(NAME, REC, PNAME) add(#NAME, {#PNAME, "pRspInfo", "nRequestID", "bIsLast"});
  FG_MD_ANSWER_CALLBACKS(FG_SIG_ANSWER)
#undef FG_SIG_ANSWER
#define FG_SIG_RETURN(NAME, REC, PNAME) add(#NAME, {#PNAME});
  FG_MD_RETURN_CALLBACKS(FG_SIG_RETURN)
#undef FG_SIG_RETURN
  return out;
}

nb::object quote_snapshot(PyMdGateway& g) {
  fg::Record r;
  {
    nb::gil_scoped_release unlocked;
    // The snapshot is taken without the GIL and converted to Python objects only after the GIL is
    // held again.
    r = g.get().Quote();
  }
  return fgpy::from_value(fg::Value(std::move(r)));
}

nb::object unsub_snapshot(PyMdGateway& g) {
  std::vector<std::string> ids;
  {
    nb::gil_scoped_release unlocked;
    ids = g.get().UnsubQuote();
  }
  // Returned as a set, so ids repeated in the core's list appear once.
  nb::object out = nb::steal(PySet_New(nullptr));
  for (const auto& id : ids) PySet_Add(out.ptr(), nb::str(id.c_str(), id.size()).ptr());
  return out;
}

// Blanks the quote dict in place (the core works on a copy; the changed prices are written
// back) and returns it.
nb::object volume_zero(nb::dict quote) {
  // The core blanks a converted copy, and only keys whose new value is a NaN float are written
  // back. If BidPrice1 becomes NaN, quote["BidPrice1"] is set to nan; a key that is missing or
  // still numeric is left untouched.
  fg::Value v = fgpy::to_value(quote);
  fg::volume_zero(v.as_map());
  const fg::Record& r = v.as_map();
  auto write_back = [&](std::string_view key) {
    if (const fg::Value* x = r.find(fg::Value(key)))
      if (x->is_float() && std::isnan(x->as_float()))
        quote[nb::str(key.data(), key.size())] = fgpy::from_value(*x);
  };
  for (std::string_view k : fg::kNoTradeFields) write_back(k);
  static const char* const kPrices[] = {"BidPrice1", "AskPrice1", "BidPrice2", "AskPrice2",
                                        "BidPrice3", "AskPrice3", "BidPrice4", "AskPrice4",
                                        "BidPrice5", "AskPrice5"};
  for (const char* k : kPrices) write_back(k);
  // The same dict object is returned, now changed in place.
  return quote;
}

fg::RuntimeSettings::Figure figure(const std::string& name) {
  // find gives kCount for an unknown name, which becomes AttributeError.
  auto f = fg::RuntimeSettings::find(name);
  if (f == fg::RuntimeSettings::kCount) throw nb::attribute_error(("no setting " + name).c_str());
  return f;
}

}  // namespace

// Adds the market-data classes and functions to the private native module that the module frame
// reads.
void fg_bind_md(nb::object& native) {
  fgpy::register_value_error_translator();

  auto m = nb::borrow<nb::module_>(native);

  // The run-time settings, as plain functions: the module keeps no native object alive.
  m.def("settings_names", [] {
    std::vector<std::string> out;
    // Walks every figure from 0 to kCount - 1, so the list always matches the settings enum.
    for (int f = 0; f < fg::RuntimeSettings::kCount; ++f)
      out.emplace_back(fg::RuntimeSettings::name_of(static_cast<fg::RuntimeSettings::Figure>(f)));
    return out;
  });
  m.def("settings_get", [](const std::string& name) { return fg::runtime_settings().get(figure(name)); });
  m.def("settings_set", [](const std::string& name, double seconds) {
    fg::runtime_settings().set(figure(name), seconds);
  });
  m.def("settings_reset", [] { fg::runtime_settings().reset(); });

  fgpy::bind_worker_view<Worker>(m, "MdWorker");

  // Builds a getter from a member function that returns one of the core's work threads. The view
  // holds a pointer into the core, hence keep_alive<0, 1> on each property that uses it.
  auto worker = [](fg::WorkThread& (fg::MdGateway::*get)() const, const char* attr) {
    return [get, attr](PyMdGateway& g) { return Worker{&(g.get().*get)(), attr}; };
  };

  nb::class_<PyMdGateway> md(m, "MdGateway");
  md
      .def("__init__", &make_gateway, "BrokerID"_a, "UserID"_a, "Password"_a, "AppID"_a,
           "AuthCode"_a, "MdFrontAddr"_a, "Subscribequeue"_a.none(), "quote_queue"_a.none(),
           "Notify"_a.none(), "bIsUsingUdp"_a, "bIsMulticast"_a, "FTDmaxsize"_a.none(), "s"_a,
           "flowfile"_a, "ProductionMode"_a.none(), "exception_queue"_a.none(), "outer"_a.none(),
           "overridden"_a, "policy"_a = "live")
      .def_prop_ro("BrokerID", [](PyMdGateway& g) { return g.get().BrokerID(); })
      .def_prop_ro("UserID", [](PyMdGateway& g) { return g.get().UserID(); })
      .def_prop_ro("AppID", [](PyMdGateway& g) { return g.get().AppID(); })
      .def_prop_ro("Password", [](PyMdGateway& g) { return g.get().Password(); })
      .def_prop_ro("AuthCode", [](PyMdGateway& g) { return g.get().AuthCode(); })
      .def_prop_ro("MdFrontAddr", [](PyMdGateway& g) { return g.get().MdFrontAddr(); })
      .def_prop_ro("lat", [](PyMdGateway& g) { return g.get().lat(); })
      .def_prop_ro("nRequestID", [](PyMdGateway& g) { return g.get().nRequestID(); })
      .def_prop_ro("s", [](PyMdGateway& g) { return g.get().s(); })
      .def_prop_ro("is_login", [](PyMdGateway& g) { return g.get().is_login(); })
      .def_prop_ro("closed", [](PyMdGateway& g) { return g.get().closed(); })
      .def_prop_ro("Disconnected", [](PyMdGateway& g) { return g.get().Disconnected(); })
      .def_prop_ro("flowfile", [](PyMdGateway& g) { return g.get().flowfile(); })
      .def_prop_ro("logfile", [](PyMdGateway& g) { return g.get().logfile(); })
      .def_prop_ro("flowTrader", [](PyMdGateway& g) { return g.get().flowTrader(); })
      .def_prop_ro("TradingDay", [](PyMdGateway& g) { return g.get().TradingDay(); })
      .def_prop_ro("Quote", &quote_snapshot)
      .def_prop_ro("UnsubQuote", &unsub_snapshot)
      .def_prop_ro("wanted",
                   [](PyMdGateway& g) {
                     // wanted() is read without the GIL, like the other calls into the core that
                     // may block.
                     nb::gil_scoped_release unlocked;
                     return g.get().wanted();
                   })
      .def_prop_ro("init_queue", worker(&fg::MdGateway::init_queue, "init_queue"), nb::keep_alive<0, 1>())
      .def_prop_ro("exception", worker(&fg::MdGateway::exception, "exception"), nb::keep_alive<0, 1>())
      .def_prop_ro("CheckSubscribeMarketData",
                   worker(&fg::MdGateway::CheckSubscribeMarketData, "CheckSubscribeMarketData"),
                   nb::keep_alive<0, 1>())
      .def_prop_ro("sendreqqry", worker(&fg::MdGateway::sendreqqry, "sendreqqry"), nb::keep_alive<0, 1>())
      .def("SubscribeMarketData",
           [](PyMdGateway& g, nb::handle ids) {
             // Ids are converted while the GIL is held; v is local, so it outlives the release.
             std::vector<std::string> v = id_list(ids, "InstrumentIDList");
             nb::gil_scoped_release unlocked;
             g.get().SubscribeMarketData(v);
           })
      .def("UnSubscribeMarketData",
           [](PyMdGateway& g, nb::handle ids) {
             std::vector<std::string> v = id_list(ids, "InstrumentIDList");
             nb::gil_scoped_release unlocked;
             g.get().UnSubscribeMarketData(v);
           })
      .def("ReqBack",
           [](PyMdGateway& g, nb::handle data, bool rtn) {
             // Converted with the GIL held, before the request leaves Python.
             fg::Value v = fgpy::to_value(data);
             nb::gil_scoped_release unlocked;
             g.get().ReqBack(v, rtn);
           })
      .def("Release",
           [](PyMdGateway& g) {
             nb::gil_scoped_release unlocked;
             g.get().Release();
           })
      .def("Join",
           [](PyMdGateway& g) {
             nb::gil_scoped_release unlocked;
             return g.get().Join();
           })
      .def("close", [](PyMdGateway& g) {
        {
          // close() runs without the GIL so that gateway threads waiting on it (overrides, channel
          // puts) can finish.
          nb::gil_scoped_release unlocked;
          g.get().close();
        }
        // Called on one of the gateway's threads (a channel's put, a callback override), close()
        // only asked for the stop: those threads may still reach the overrides and the channels,
        // which a later close() lets go of.
        if (!g.get().closed()) return;
        // The native API is released: no callback reaches the overrides any more.
        g.outer = nb::object();
        // Channels are let go only after the overrides are dropped and only once the gateway is
        // closed.
        g.loans.let_go();
      });

  // Each read of CMdApi wraps the native API in a new handle.
  md.def_prop_ro("CMdApi", &native_api)
      .def("channel",
           [](PyMdGateway& g, const std::string& name) {
             fg::MdGateway& c = g.get();
             // Only the two names listed here are known; the time-frequency channel is given the
             // rate table, and any other name raises AttributeError.
             if (name == "_TimeFrequency") return fgpy::chan_object(c.TimeFrequency(), nb::cast(c.FTDmaxsize()));
             if (name == "_sendReqQryqueue") return fgpy::chan_object(c.sendReqQryqueue(), nb::none());
             throw nb::attribute_error(("no channel " + name).c_str());
           })
      .def("RegisterFront", [](PyMdGateway& g) { unlocked([&] { g.get().RegisterFront(); }); })
      .def("RegisterSpi", [](PyMdGateway& g) { unlocked([&] { g.get().RegisterSpi(); }); })
      .def("Init", [](PyMdGateway& g) { unlocked([&] { g.get().Init(); }); })
      .def("init_notify", [](PyMdGateway& g) { unlocked([&] { g.get().init_notify(); }); })
      .def("subscribe_loop", [](PyMdGateway& g) { unlocked([&] { g.get().subscribe_loop(); }); })
      .def("send_loop", [](PyMdGateway& g) { unlocked([&] { g.get().send_loop(); }); })
      .def("start", [](PyMdGateway& g) { unlocked([&] { g.get().start(); }); })
      .def("callback_relayed", [](PyMdGateway& g, const std::string& name) { return g.get().callback_relayed(name); })
      .def(
          "sendreq",
          [](PyMdGateway& g, const std::string& name, nb::handle kw) {
            // A kw that is not a dict raises TypeError before any request is sent.
            fg::Value k = fgpy::to_value(kw);
            if (!k.is_map()) throw nb::type_error("kw must be a dict");
            unlocked([&] { g.get().sendreq(name, k.as_map()); });
          },
          "reqfuncname"_a, "kw"_a);
  nb::class_<DepthReplay>(m, "_DepthReplay").def("join", &DepthReplay::join);
  // Calls OnRtnDepthMarketData `n` times from a native thread, cycling through `records` (depth
  // records or dicts by member name); each
  // pass moves LastPrice by half a unit (up on even passes, down on odd ones) and raises Volume
  // by one, so every call is a changed quote.
  md.def(
      "_replay_depth",
      [](nb::handle gateway, nb::list items, size_t n) {
        // Raises if the object is not an MdGateway. The raw core pointer stays valid because
        // r->keep holds the Python object.
        PyMdGateway& g = nb::cast<PyMdGateway&>(gateway);
        fg::MdGateway* core = &g.get();
        std::vector<CThostFtdcDepthMarketDataField> records;
        for (nb::handle h : items)
          if (auto r = fgpy::record_in<CThostFtdcDepthMarketDataField>(h)) records.push_back(*r);
        if (records.empty()) throw nb::value_error("no records to replay");
        auto r = std::make_unique<DepthReplay>();
        r->keep = nb::borrow(gateway);
        // The thread gets its own copy of the records, so changes build up across passes. With two
        // records and n = 5, passes 0, 1 and 2 add +0.5, −0.5 and +0.5: record 0 ends +0.5 with
        // Volume +3, and record 1 ends at 0 with Volume +2.
        r->thread = std::thread([core, book = records, n]() mutable {
          for (size_t k = 0; k < n; ++k) {
            auto& d = book[k % book.size()];
            d.LastPrice += (k / book.size()) % 2 ? -0.5 : 0.5;
            d.Volume += 1;
            core->OnRtnDepthMarketData(&d);
          }
        });
        // nanobind takes ownership of the object; dropping it without calling join() still joins,
        // in the destructor.
        return r;
      },
      "records"_a, "n"_a);
  bind_core_callbacks(md);
  m.def("md_callbacks", &md_callback_signatures);
  // The response item of a callback, as the trader builds it (the market-data gateway routes
  // none: it is returned).
  m.def(
      "response_item",
      [](nb::handle rsp, nb::handle prspinfo, nb::handle nRequestID, nb::handle bIsLast, const std::string& reqfunc,
         nb::handle kw) {
        // rsp and prspinfo may be None; both are passed through record_dict before conversion.
        nb::dict d;
        d["rsp"] = fgpy::from_value(fgpy::record_dict(rsp));
        d["pRspInfo"] = fgpy::from_value(fgpy::record_dict(prspinfo));
        // nRequestID, bIsLast and kw are stored exactly as given, None included.
        d["nRequestID"] = nRequestID;
        d["bIsLast"] = bIsLast;
        d["reqfunc"] = reqfunc;
        d["kw"] = kw;
        return d;
      },
      "rsp"_a.none(), "prspinfo"_a.none(), "nRequestID"_a.none(), "bIsLast"_a.none(), "reqfunc"_a, "kw"_a);

  // Python sees the volume_zero above: the same dict is returned with its blanked prices written
  // back.
  m.def("md_volume_zero", &volume_zero, "quote"_a);


}
