// What every test and benchmark of a trader over the in-process API sets up the same way: the
// trader's policy over that API and the wait for the trader's ready signal (with the settings
// file of source_settings.hpp, the whole in-process rig).
#pragma once

#include <chrono>
#include <functional>

#include "core/settings.hpp"
#include "inproc_trader_api.hpp"
#include "platform/channels/thread_chan.hpp"
#include "trader/common/trader_policy.hpp"

namespace fgtest {

// The in-process policy ("in-process"), the one policy of every trader a test or benchmark builds
// over the in-process API: requests leave through `api` (which must outlive the trader's native
// API); the factory hands out `api` and notes on it the flow path and production flag it
// was asked with; the trading front is the first address as given (no TCP probe, so nothing
// needs to listen there); a refused authentication or login calls `on_exit` with the exit code
// instead of ending the test process (empty: nothing happens). Everything else keeps its live
// default; a rig changes what its test is about (inline_order_sends, the workers, the clock).
fg::TraderPolicy inproc_policy(fg::InprocTraderApi& api, std::function<void(int)> on_exit = {});

// Takes the next item of the owner's answer channel, waiting up to `limit`; true when it is the
// ready signal (True) of an initialisation.
bool wait_ready(fg::ThreadChan& ans, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Puts the runtime settings (the time-outs tests shorten) back to their defaults at the end of
// a scope, also when a test fails half-way.
struct SettingsGuard {
  SettingsGuard() = default;
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;
  ~SettingsGuard() { fg::runtime_settings().reset(); }
};

}  // namespace fgtest
