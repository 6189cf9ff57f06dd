// Private Python handle on the simulated broker front (stratafold.libs._simfront), for tests and
// examples: run the front in-process on 127.0.0.1, script its answers and faults, push quotes.
// Records cross as dicts of their upper-case members. Every call lets the GIL go, since the front
// may wait for API threads that are themselves waiting to call into Python.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "common/gil.hpp"
#include "common/waiting_threads.hpp"
#include "thosttraderapi/ctp_py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using fgsim::FrontKind;
using fgsim::SimFront;
using fgpy::without_gil;

// A member function of SimFront as a binding that runs it without the GIL.
template <class R, class... A>
auto unlocked(R (SimFront::*fn)(A...)) {
  // Argument types A... are taken from the member's own signature, so Python sees the same
  // parameters; only the call itself runs with the GIL released, and its result is returned by
  // value.
  return [fn](SimFront& f, A... a) -> R { return without_gil([&]() -> R { return (f.*fn)(a...); }); };
}
// The same wrapper for const members such as running() and the port and address getters.
template <class R, class... A>
auto unlocked(R (SimFront::*fn)(A...) const) {
  return [fn](const SimFront& f, A... a) -> R { return without_gil([&]() -> R { return (f.*fn)(a...); }); };
}

// Each record type publishes its member table through record_info(); only the first upper_count
// entries are read, in table order, each keyed by its name.
template <class R>
nb::dict to_dict(const R& rec) {
  // Needs the GIL: builds Python objects, so callers convert only after without_gil has returned.
  const CtpRecordInfo& info = R::record_info();
  nb::dict d;
  for (std::uint32_t i = 0; i < info.upper_count; ++i)
    d[info.members[i].name] = fgpyctp::member_get(&rec, info.members[i]);
  return d;
}

// One dict per record, in the vector's order; an empty vector gives an empty list.
template <class R>
nb::list to_list(const std::vector<R>& v) {
  nb::list l;
  for (const R& r : v) l.append(to_dict(r));
  return l;
}

// Fills `rec` from a mapping of member names to values; an unknown name is a KeyError.
template <class R>
void fill(R& rec, nb::handle mapping) {
  // Members the mapping does not name keep whatever `rec` held, so callers start from a
  // zero-initialised record.
  const CtpRecordInfo& info = R::record_info();
  // A mapping that is not a dict fails this cast before any member is written.
  nb::dict d = nb::cast<nb::dict>(mapping);
  for (auto [k, v] : d) {
    std::string name = nb::cast<std::string>(k);
    // Each name is looked up in the record's member table; a member written twice keeps the dict's
    // later value.
    const CtpMemberInfo* m = info.find(name);
    if (!m) fgpyctp::raise_as(PyExc_KeyError, std::string(info.name) + " has no member " + name);
    fgpyctp::member_set(&rec, info, *m, v);
  }
}

// One flag character: '' and '\x00' both give NUL (a flag some fronts send as such).
char flag_char(nb::handle v, const char* what) {
  // Examples: "0" gives '0', "" gives '\0', "01" is a ValueError and an int is a TypeError.
  std::string_view s;
  if (!fgpyctp::text_bytes(v, s)) fgpyctp::raise_as(PyExc_TypeError, std::string(what) + " takes a str");
  if (s.size() > 1) fgpyctp::raise_as(PyExc_ValueError, std::string(what) + " takes one character");
  return s.empty() ? '\0' : s[0];
}

// A record of members as a test gives them (texts and numbers), for a canned answer or an
// injected frame; `who` names the call in the error of a member of another type.
fgsim::CannedRecord canned_record(const nb::dict& members, const char* who) {
  // Members are kept in the dict's order and typed by the Python value alone, so the record
  // carries no knowledge of the field's real type.
  fgsim::CannedRecord cr;
  for (auto [k, v] : members) {
    const std::string name = nb::cast<std::string>(k);
    // bool is tested together with int, so True and False go in as 1 and 0; an int outside the
    // range of int fails the cast.
    if (nb::isinstance<nb::str>(v))
      cr.emplace_back(name, CtpValue(nb::cast<std::string>(v)));
    else if (nb::isinstance<nb::bool_>(v) || nb::isinstance<nb::int_>(v))
      cr.emplace_back(name, CtpValue(nb::cast<int>(v)));
    else if (nb::isinstance<nb::float_>(v))
      cr.emplace_back(name, CtpValue(nb::cast<double>(v)));
    else
      throw nb::type_error((std::string(who) + ": " + name + " must be a text or a number").c_str());
  }
  // Anything that is neither text nor number has already raised, so the record is only returned
  // when every member was accepted.
  return cr;
}

// Flattens a world snapshot into plain Python data; record lists go through to_list, and the
// account is a single dict.
nb::dict world_dict(const fgsim::SimWorld& w) {
  nb::dict d;
  d["trading_day"] = w.trading_day;
  d["broker_id"] = w.broker_id;
  d["front_id"] = w.front_id;
  d["settlement_id"] = w.settlement_id;
  d["app_id"] = w.app_id;
  d["auth_code"] = w.auth_code;
  d["investor_id"] = w.investor_id;
  nb::dict pw;
  // Passwords become a nested dict keyed by user name; the key is built from pointer and size, so
  // the whole std::string is kept.
  for (const auto& [user, password] : w.passwords) pw[nb::str(user.c_str(), user.size())] = password;
  d["passwords"] = pw;
  d["ftd_pkg_freq"] = w.ftd_pkg_freq;
  d["qry_freq"] = w.qry_freq;
  d["instruments"] = to_list(w.instruments);
  d["margin_rates"] = to_list(w.margin_rates);
  d["commission_rates"] = to_list(w.commission_rates);
  d["option_comm_rates"] = to_list(w.option_comm_rates);
  d["account"] = to_dict(w.account);
  d["position_details"] = to_list(w.details);
  d["combine_details"] = to_list(w.combine_details);
  d["orders"] = to_list(w.orders);
  d["trades"] = to_list(w.trades);
  return d;
}

}  // namespace

// Every method below releases the GIL around its call into the front, and builds any Python result
// only after the GIL is back.
NB_MODULE(_simfront, m) {
  fgpy::quiet_exit_with_waiting_threads();
  m.doc() = "In-process simulated broker front (trade and market-data fronts on 127.0.0.1).";

  nb::enum_<FrontKind>(m, "FrontKind")
      .value("Trade", FrontKind::Trade)
      .value("Md", FrontKind::Md)
      .value("Both", FrontKind::Both);
  nb::enum_<fgsim::AnswerMode>(m, "AnswerMode")
      .value("Normal", fgsim::AnswerMode::Normal)
      .value("Error", fgsim::AnswerMode::Error)
      .value("Empty", fgsim::AnswerMode::Empty)
      .value("Late", fgsim::AnswerMode::Late)
      .value("Never", fgsim::AnswerMode::Never)
      .value("Split", fgsim::AnswerMode::Split)
      .value("Unended", fgsim::AnswerMode::Unended)
      .value("KeepLink", fgsim::AnswerMode::KeepLink);

  // Only the keyword defaults below make the front's options optional; data_file is the one
  // required argument.
  nb::class_<SimFront>(m, "SimFront")
      .def(
          "__init__",
          [](SimFront* self, std::string data_file, std::uint64_t seed, int trade_port, int md_port, int tick_ms,
             int heartbeat_ms, int heartbeat_timeout_ms, std::string trading_day, int grow_instruments,
             int grow_orders, std::string host, int grow_held, std::string numbering_file, bool renumber_each_day,
             std::size_t max_output_bytes) {
            // Options are collected with the GIL held and moved into the front's constructor.
            fgsim::SimFrontOptions o;
            o.host = std::move(host);
            o.data_file = std::move(data_file);
            o.seed = seed;
            o.trade_port = trade_port;
            o.md_port = md_port;
            o.tick_ms = tick_ms;
            o.heartbeat_ms = heartbeat_ms;
            o.heartbeat_timeout_ms = heartbeat_timeout_ms;
            o.trading_day = std::move(trading_day);
            o.grow_instruments = grow_instruments;
            o.grow_orders = grow_orders;
            o.grow_held = grow_held;
            o.numbering_file = std::move(numbering_file);
            o.renumber_each_day = renumber_each_day;
            o.max_output_bytes = max_output_bytes;
            // nanobind hands __init__ uninitialised storage, so the front is built in place there;
            // the constructor runs without the GIL.
            without_gil([&] { new (self) SimFront(std::move(o)); });
          },
          "data_file"_a, "seed"_a = 1, "trade_port"_a = 0, "md_port"_a = 0, "tick_ms"_a = 500,
          "heartbeat_ms"_a = 5000, "heartbeat_timeout_ms"_a = 30000, "trading_day"_a = "",
          "grow_instruments"_a = 0, "grow_orders"_a = 0, "host"_a = "127.0.0.1", "grow_held"_a = 0,
          "numbering_file"_a = "", "renumber_each_day"_a = false, "max_output_bytes"_a = std::size_t(64) << 20)
      .def("start", unlocked(&SimFront::start))
      .def("stop", unlocked(&SimFront::stop))
      .def("running", unlocked(&SimFront::running))
      .def("trade_port", unlocked(&SimFront::trade_port))
      .def("md_port", unlocked(&SimFront::md_port))
      .def("trade_address", unlocked(&SimFront::trade_address))
      .def("md_address", unlocked(&SimFront::md_address))
      .def(
          "script",
          [](SimFront& f, const std::string& kind, fgsim::AnswerMode mode, int error_id, const std::string& error_msg,
             int delay_ms, int count) {
            // The script is built from the Python arguments before the GIL is released; count
            // defaults to -1 and is passed on unchanged.
            fgsim::Script s;
            s.mode = mode;
            s.error_id = error_id;
            s.error_msg = error_msg;
            s.delay_ms = delay_ms;
            s.count = count;
            without_gil([&] { f.script(kind, s); });
          },
          "kind"_a, "mode"_a, "error_id"_a = 0, "error_msg"_a = "", "delay_ms"_a = 0, "count"_a = -1)
      .def(
          "answer_with",
          [](SimFront& f, const std::string& kind, nb::list records, int count) {
            // Every record is converted while the GIL is held, before anything reaches the front.
            std::vector<fgsim::CannedRecord> canned;
            for (nb::handle r : records) {
              // A non-dict anywhere in the list raises before the front is touched, so a bad list
              // scripts nothing.
              if (!nb::isinstance<nb::dict>(r)) throw nb::type_error("answer_with: every record must be a dict");
              canned.push_back(canned_record(nb::borrow<nb::dict>(r), "answer_with"));
            }
            // The canned records are moved into the front; count defaults to 1.
            without_gil([&] { f.answer_with(kind, std::move(canned), count); });
          },
          "kind"_a, "records"_a, "count"_a = 1)
      .def("clear_scripts", unlocked(&SimFront::clear_scripts))
      .def("refuse_sends", unlocked(&SimFront::refuse_sends), "kind"_a, "code"_a, "count"_a,
           "front"_a = FrontKind::Trade, "timeout_ms"_a = 5000)
      .def("hold_sends", unlocked(&SimFront::hold_sends), "kind"_a, "delay_ms"_a, "count"_a = 1,
           "front"_a = FrontKind::Trade, "timeout_ms"_a = 5000)
      .def("drop_connections", unlocked(&SimFront::drop_connections), "reason"_a, "front"_a = FrontKind::Both)
      .def("set_pad_ids", unlocked(&SimFront::set_pad_ids), "on"_a)
      .def(
          "set_trade_type",
          [](SimFront& f, nb::handle t) {
            // The flag is read from the Python object while the GIL is still held; only the front
            // call runs without it.
            const char c = flag_char(t, "set_trade_type()");
            without_gil([&] { f.set_trade_type(c); });
          },
          "trade_type"_a)
      .def("clear_trade_type", unlocked(&SimFront::clear_trade_type))
      .def("set_trade_before_order", unlocked(&SimFront::set_trade_before_order), "on"_a)
      .def("overcount_lots", unlocked(&SimFront::overcount_lots), "instrument_id"_a, "extra"_a, "count"_a = 1)
      .def(
          "inject_external_order",
          [](SimFront& f, const std::string& instrument_id, nb::handle direction, nb::handle offset, double price,
             int volume, bool fill_now) {
            // The flags default to "0" and the volume to 1; fill_now is passed on as o.fill.
            fgsim::ExternalOrder o;
            o.instrument_id = instrument_id;
            o.direction = flag_char(direction, "direction");
            o.offset = flag_char(offset, "offset");
            o.price = price;
            o.volume = volume;
            o.fill = fill_now;
            // The front's result is returned to Python, converted by nanobind once the GIL is
            // back.
            return without_gil([&] { return f.inject_external_order(o); });
          },
          "instrument_id"_a, "direction"_a = "0", "offset"_a = "0", "price"_a = 0.0, "volume"_a = 1,
          "fill"_a = true)
      .def(
          "inject_fill",
          [](SimFront& f, const std::string& instrument_id, nb::handle direction, nb::handle offset,
             const std::vector<std::pair<int, double>>& fills, nb::handle trade_type, bool withhold_orders) {
            // fills is a list of (int, float) pairs, converted by nanobind before this body runs.
            fgsim::InjectedFill x;
            x.instrument_id = instrument_id;
            x.direction = flag_char(direction, "direction");
            x.offset = flag_char(offset, "offset");
            x.fills = fills;
            // When trade_type is None, x.trade_type is left as InjectedFill builds it.
            if (!trade_type.is_none()) x.trade_type = static_cast<unsigned char>(flag_char(trade_type, "trade_type"));
            x.withhold_orders = withhold_orders;
            return without_gil([&] { return f.inject_fill(x); });
          },
          "instrument_id"_a, "direction"_a, "offset"_a, "fills"_a, "trade_type"_a = nb::none(),
          "withhold_orders"_a = false)
      .def("release_order_returns", unlocked(&SimFront::release_order_returns))
      .def("drop_after_returns", unlocked(&SimFront::drop_after_returns), "k"_a, "reason"_a)
      .def("push_trading_notice", unlocked(&SimFront::push_trading_notice), "text"_a)
      .def("next_trading_day", unlocked(&SimFront::next_trading_day), "day"_a)
      .def(
          "inject_frame",
          [](SimFront& f, const std::string& kind, nb::dict members, int request_id) {
            // The members are turned into a canned record with the GIL held; "inject_frame" names
            // this call in any type error.
            fgsim::CannedRecord cr = canned_record(members, "inject_frame");
            // request_id defaults to 0 and is passed to the front unchanged.
            return without_gil([&] { return f.inject_frame(kind, cr, request_id); });
          },
          "kind"_a, "members"_a, "request_id"_a = 0)
      .def("received", unlocked(&SimFront::received), "kind"_a)
      .def("reset_counts", unlocked(&SimFront::reset_counts))
      .def(
          "last_request",
          [](const SimFront& f, const std::string& kind) -> nb::object {
            // The request is copied out without the GIL; its members are decoded afterwards.
            SimFront::ReceivedRequest r = without_gil([&] { return f.last_request(kind); });
            // None when nothing is recorded, the kind has no record info, or the body is shorter
            // than the record; member_get reads at member offsets, so a short body would be read
            // past its end.
            if (r.body.empty() || !r.info || r.body.size() < r.info->size) return nb::none();
            nb::dict d;
            // Same upper-case members as to_dict, but read from the raw bytes of the received
            // body.
            for (std::uint32_t i = 0; i < r.info->upper_count; ++i)
              d[r.info->members[i].name] = fgpyctp::member_get(r.body.data(), r.info->members[i]);
            return d;
          },
          "kind"_a)
      .def(
          "push_depth",
          [](SimFront& f, nb::handle members) {
            // Zero-initialised, so every member the dict does not name is zero or empty text in
            // the pushed quote.
            CThostFtdcDepthMarketDataField d{};
            fill(d, members);
            without_gil([&] { f.push_depth(d); });
          },
          "members"_a)
      .def("tick", unlocked(&SimFront::tick), "steps"_a = 1)
      .def(
          "quote",
          [](SimFront& f, const std::string& id) {
            // The quote record is copied out without the GIL, then turned into a dict once the GIL
            // is back.
            return to_dict(without_gil([&] { return f.quote(id); }));
          },
          "instrument_id"_a)
      .def("connection_count", unlocked(&SimFront::connection_count), "front"_a)
      .def("logged_in_count", unlocked(&SimFront::logged_in_count), "front"_a)
      .def("wait_logged_in", unlocked(&SimFront::wait_logged_in), "front"_a, "n"_a, "timeout_ms"_a)
      .def("world", [](SimFront& f) {
        // The whole world is copied into a heap object while the GIL is released; the dict is
        // built from that copy afterwards.
        auto w = without_gil([&] { return std::make_unique<fgsim::SimWorld>(f.world()); });
        return world_dict(*w);
      })
      // The account as the front answers it now (margins, frozen funds, profits, balance).
      .def("account", [](SimFront& f) {
        // The account record is copied out without the GIL and converted afterwards.
        const CThostFtdcTradingAccountField a = without_gil([&] { return f.account(); });
        return to_dict(a);
      });

  // Timing of the trading and market-data APIs of this process (reconnect pause, heartbeats),
  // taken by each API object when its Init runs. Tests shorten them.
  m.def("api_settings", []() {
    // A copy of the settings at the moment of the call, returned as four named integers.
    const CtpApiSettings s = ctp_api_settings();
    nb::dict d;
    d["reconnect_ms"] = s.reconnect_ms;
    d["heartbeat_ms"] = s.heartbeat_ms;
    d["heartbeat_timeout_ms"] = s.heartbeat_timeout_ms;
    d["connect_timeout_ms"] = s.connect_timeout_ms;
    return d;
  });
  m.def(
      "set_api_settings",
      [](nb::handle reconnect_ms, nb::handle heartbeat_ms, nb::handle heartbeat_timeout_ms,
         nb::handle connect_timeout_ms) {
        // Starts from the current settings, so an argument left as None keeps its value; for
        // example set_api_settings(heartbeat_ms=100) changes the heartbeat alone.
        CtpApiSettings s = ctp_api_settings();
        auto take = [](nb::handle v, int& out) {
          // A value that does not fit an int fails the cast and raises before anything is stored.
          if (!v.is_none()) out = nb::cast<int>(v);
        };
        take(reconnect_ms, s.reconnect_ms);
        take(heartbeat_ms, s.heartbeat_ms);
        take(heartbeat_timeout_ms, s.heartbeat_timeout_ms);
        take(connect_timeout_ms, s.connect_timeout_ms);
        // All four values are written back together; nothing is changed when any argument failed
        // to convert.
        ctp_set_api_settings(s);
      },
      "reconnect_ms"_a = nb::none(), "heartbeat_ms"_a = nb::none(), "heartbeat_timeout_ms"_a = nb::none(),
      "connect_timeout_ms"_a = nb::none());
  // The key this process's APIs present at each link's start, and its fronts require by default.
  m.def("client_key", []() { return ctp_client_key(); });
  // The key replaces the process-wide one that client_key() returns.
  m.def("set_client_key", [](const std::string& key) { ctp_set_client_key(key); }, "key"_a);
}
