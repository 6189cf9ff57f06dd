// The Python-side owner of a core trader, shared by the bindings of both trader classes: the live
// TraderCore and the back-test core that derives from it.
#pragma once

#include "gateway_bind.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fgpy {

inline constexpr char kTraderGone[] = "the trader is gone";
using PyTrader = OwnedGateway<fg::TraderGateway, kTraderGone>;
using TraderWorker = WorkerView<fg::TraderGateway>;

// A request item put on a send channel from Python, (native method or kind name, field record or
// dict, request text, kw dict), in the plain form the send threads take; empty when it is none.
// Takes the GIL; called by a send thread, which holds no lock of the trader.
fg::Value read_outer_item(const fg::Value& v);

// The owner's channels a trader's constructor takes, converted into `a` (either trader's
// arguments); the GIL held. TypeError for an object that is no channel, ValueError for a Notify
// key the trader does not feed (`gateway` names the trader's class).
template <class Args>
void take_owner_channels(Args& a, const char* gateway, nanobind::handle Reqqueue, nanobind::handle Notify,
                         nanobind::handle MarketDataqueue, nanobind::handle Subscribequeue,
                         nanobind::handle quote_queue, nanobind::handle QVexception_queue) {
  a.Reqqueue = to_owner_chan(Reqqueue, "Reqqueue", ChanUse::Get);
  a.Notify = notify_chans(Notify, gateway, {"ans_queue", "rtn_queue", "quote_queue"});
  if (!MarketDataqueue.is_none())
    for (nanobind::handle ch : MarketDataqueue)
      a.MarketDataqueue.push_back(to_owner_chan(ch, "MarketDataqueue", ChanUse::Put));
  a.Subscribequeue = to_owner_chan(Subscribequeue, "Subscribequeue", ChanUse::Put);
  a.quote_queue = to_owner_chan(quote_queue, "quote_queue", ChanUse::Get);
  a.QVexception_queue = to_owner_chan(QVexception_queue, "QVexception_queue", ChanUse::Put);
}

// The channels among `a`'s that are Python objects, which close() lets go of.
template <class Args>
PythonLoans owner_channel_loans(const Args& a) {
  PythonLoans loans;
  for (const auto& c : {a.Reqqueue, a.Subscribequeue, a.quote_queue, a.QVexception_queue}) loans.add(c);
  for (const auto& [name, c] : a.Notify) loans.add(c);
  for (const auto& c : a.MarketDataqueue) loans.add(c);
  return loans;
}

}  // namespace fgpy
