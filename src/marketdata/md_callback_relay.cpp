// The relay between the native market-data API and the gateway when an outer object overrides
// some of the gateway's callbacks.
#include "marketdata/md_callback_relay.hpp"

#include "frame/callback_relay_bodies.hpp"
#include "frame/callback_slots.hpp"
#include "marketdata/md_gateway.hpp"

#define FG_RELAY_CLASS MdCallbackRelay
#define FG_RELAY_CORE MdGateway

namespace fg {

namespace {

// Positions of the callbacks in md_callback_names(), in the same order.
enum Slot : unsigned {
  FG_RELAY_EVENT_SLOTS FG_MD_ANSWER_CALLBACKS(FG_RELAY_SLOT) FG_MD_RETURN_CALLBACKS(FG_RELAY_SLOT) kSlotCount
};
static_assert(kSlotCount <= 8);

}  // namespace

const std::vector<std::string>& md_callback_names() {
  static const std::vector<std::string> names = {
      FG_RELAY_EVENT_NAMES FG_MD_ANSWER_CALLBACKS(FG_RELAY_NAME) FG_MD_RETURN_CALLBACKS(FG_RELAY_NAME)};
  return names;
}

MdCallbackRelay::MdCallbackRelay(MdGateway& core, CThostFtdcMdSpi& outer, const std::vector<std::string>& names)
    : core_(core), outer_(outer) {
  mark_callback_slots(relayed_, md_callback_names(), names);
}

bool MdCallbackRelay::relays(std::string_view name) const {
  return has_callback_slot(md_callback_names(), relayed_, name);
}

FG_RELAY_FRONT_EVENTS
FG_MD_ANSWER_CALLBACKS(FG_RELAY_ANSWER)
FG_MD_RETURN_CALLBACKS(FG_RELAY_RETURN)

}  // namespace fg
