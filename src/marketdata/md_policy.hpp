// The market-data gateway's policy: what a gateway built for another host changes, gathered in
// one value given at construction. The live policy is the gateway as it runs against a
// market-data front; a back-test's gateway opens nothing and is ready at once.
#pragma once

#include <string>

namespace fg {

// How the gateway begins. Login: the broker identity (presets, default AppID), the front choice,
// the native API, the four workers and a ready signal after every login. Ready: the identity as
// given, no front, no native API, no worker; start() sends the ready signal (true on
// Notify['ans_queue']) once and the gateway stays passive: it reads no subscription and delivers
// no quote.
enum class MdSessionStart { Login, Ready };

struct MdPolicy {
  // The policy's name as tests and logs show it ("live", "back-test").
  std::string name = "live";
  MdSessionStart start = MdSessionStart::Login;
};

// The back-test gateway's policy ("back-test"): ready at once, nothing opened.
inline MdPolicy backtest_md_policy() { return MdPolicy{"back-test", MdSessionStart::Ready}; }

}  // namespace fg
