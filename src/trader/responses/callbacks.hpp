// Routing of the trader's response items (the callbacks themselves are members of
// TraderGateway, defined in callbacks.cpp; records become dicts through ctp_record_dict of
// frame/record_dicts.hpp).
#pragma once

#include <string_view>

namespace fg {

// Which channel a response item of that callback goes to: order answers and returns to
// `_OnRtnOrderqueue`, trade returns to `_OnRtnTradequeue`, every other item to `_sendOnRspqueue`.
// With order_answers_to_dispatcher (the policy's item) the answers OnRspOrderInsert and
// OnRspOrderAction go to `_sendOnRspqueue` and the status return OnRtnInstrumentStatus to
// `_OnRtnOrderqueue`.
enum class ResponseRoute { Response, Order, Trade };
ResponseRoute response_route(std::string_view reqfunc, bool order_answers_to_dispatcher = false) noexcept;

}  // namespace fg
