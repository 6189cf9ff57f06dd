// The relay between the native trading API and the trader when an outer object overrides some
// of the trader's callbacks.
#include "trader/session/callback_relay.hpp"

#include "frame/callback_relay_bodies.hpp"
#include "frame/callback_slots.hpp"
#include "trader/session/trader_gateway.hpp"

#define FG_RELAY_CLASS TraderCallbackRelay
#define FG_RELAY_CORE TraderGateway

namespace fg {

namespace {

// Positions of the callbacks in trader_callback_names(), in the same order.
enum Slot : unsigned {
  FG_RELAY_EVENT_SLOTS FG_TRADER_ANSWER_CALLBACKS(FG_RELAY_SLOT) FG_TRADER_ERR_RETURN_CALLBACKS(FG_RELAY_SLOT)
      FG_TRADER_RETURN_CALLBACKS(FG_RELAY_SLOT) kSlotCount
};
static_assert(kSlotCount <= 64);

}  // namespace

const std::vector<std::string>& trader_callback_names() {
  static const std::vector<std::string> names = {
      FG_RELAY_EVENT_NAMES FG_TRADER_ANSWER_CALLBACKS(FG_RELAY_NAME) FG_TRADER_ERR_RETURN_CALLBACKS(FG_RELAY_NAME)
          FG_TRADER_RETURN_CALLBACKS(FG_RELAY_NAME)};
  return names;
}

TraderCallbackRelay::TraderCallbackRelay(TraderGateway& core, CThostFtdcTraderSpi& outer,
                                         const std::vector<std::string>& names)
    : core_(core), outer_(outer) {
  mark_callback_slots(relayed_, trader_callback_names(), names);
}

bool TraderCallbackRelay::relays(std::string_view name) const {
  return has_callback_slot(trader_callback_names(), relayed_, name);
}

FG_RELAY_FRONT_EVENTS
FG_TRADER_ANSWER_CALLBACKS(FG_RELAY_ANSWER)
FG_TRADER_ERR_RETURN_CALLBACKS(FG_RELAY_ERR_RETURN)
FG_TRADER_RETURN_CALLBACKS(FG_RELAY_RETURN)

}  // namespace fg
