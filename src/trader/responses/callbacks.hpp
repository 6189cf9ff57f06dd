// Routing of the trader's response items (the callbacks themselves are members of
// TraderGateway, defined in callbacks.cpp; records become dicts through ctp_record_dict of
// frame/record_dicts.hpp).
#pragma once

#include <string_view>

namespace fg {

// Which channel a response item of that callback goes to: order answers and returns to
// `_OnRtnOrderqueue`, trade returns to `_OnRtnTradequeue`, every other item to `_sendOnRspqueue`.
enum class ResponseRoute { Response, Order, Trade };
ResponseRoute response_route(std::string_view reqfunc) noexcept;

}  // namespace fg
