// The trader's operation table: one row per name, the channel's rows first in the dispatcher's
// order, request operations taking the request alone.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "trader/session/operation_table.hpp"
#include "trader/session/trader_gateway.hpp"

namespace {

TEST(OperationTable, EachNameHasOneRowAndTheChannelsRowsComeFirst) {
  std::set<std::string_view> seen;
  bool past_channel = false;
  std::vector<std::string> channel;
  for (const fg::Operation& op : fg::trader_operations()) {
    SCOPED_TRACE(std::string(op.name));
    // A second row of a name would never be found: the first shadows it.
    EXPECT_TRUE(seen.insert(op.name).second);
    EXPECT_EQ(fg::find_trader_operation(op.name), &op);
    if (!op.on_channel) past_channel = true;
    else {
      EXPECT_FALSE(past_channel) << "a channel row after a direct one";
      channel.emplace_back(op.name);
    }
    // Only the request itself: whatever else such an operation needs it reads from the request.
    if (op.takes_request) EXPECT_EQ(op.params, std::vector<std::string_view>{"i"});
    // Arguments are read from a channel request by name, so no name may stand twice.
    EXPECT_EQ(std::set<std::string_view>(op.params.begin(), op.params.end()).size(), op.params.size());
  }
  EXPECT_EQ(channel, fg::TraderGateway::operation_names());
  EXPECT_EQ(fg::find_trader_operation("no_such_operation"), nullptr);
}

}  // namespace
