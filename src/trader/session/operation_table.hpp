// The trader's operations, one row each: the name the strategy's channel and the Python object
// use, the argument names, and the component member that does the work.
//
// An operation is written once, in its component; its row here is the only other place it is
// named. The gateway runs an operation by name through this table (TraderGateway::call), the
// operation dispatcher binds a channel request to a row's arguments, and the binding defines one
// Python method per row. Rows are looked up by name; a row's call runs on the caller's thread and
// takes the locks its component takes.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace fg {

class TraderGateway;

struct Operation {
  std::string_view name;
  // Argument names, in call order. An operation on the request record has the one argument "i":
  // the record itself, into which it may write keys.
  std::vector<std::string_view> params;
  bool takes_request = false;
  // Reachable from the strategy's channel by this name (reqfuncname).
  bool on_channel = false;
  // Runs the operation: `args` holds one value per argument; for an operation on the request
  // record args[0] holds the record, and what the operation writes into it stays there. The
  // count and, for a request operation, the record are checked by TraderGateway::call.
  Value (*run)(TraderGateway& trader, std::span<Value> args) = nullptr;
  // For a request operation that answers a request that is no record (insert_order refuses it
  // with a text); null: such a request is a TypeError.
  Value (*refuse)(TraderGateway& trader, const Value& request) = nullptr;
};

// Every operation: the channel's first, in the order the dispatcher tests a request's name.
std::span<const Operation> trader_operations();
// The row named `name`; null when there is none.
const Operation* find_trader_operation(std::string_view name);

}  // namespace fg
