// Timing of the trading and market-data APIs. Tests shorten these; an API object takes the values
// current when its `Init` runs.
//
// Defaults can also come from the environment (read once, at the first use):
//   FG_CTP_RECONNECT_MS, FG_CTP_HEARTBEAT_MS, FG_CTP_HEARTBEAT_TIMEOUT_MS, FG_CTP_CONNECT_TIMEOUT_MS
#pragma once

#include <string>

struct CtpApiSettings {
  int reconnect_ms = 1000;           // pause between two connection attempts
  int heartbeat_ms = 5000;           // a heartbeat is sent after this much send silence
  int heartbeat_timeout_ms = 30000;  // nothing received for this long: disconnect with 0x2001
  int connect_timeout_ms = 3000;     // one TCP connect attempt
};

CtpApiSettings ctp_api_settings();
void ctp_set_api_settings(const CtpApiSettings& s);

// The key this process's API objects present at the start of each link (a frame of its own,
// before anything else), and the key a simulated front made in this process requires unless
// told otherwise. A front that requires a key takes only the links that present it and ends
// any other at once, unanswered and uncounted: a client that another process (or an earlier
// test) left reconnecting to a port a stopped front freed never joins the next front there.
// Empty (the default, unless FG_CTP_CLIENT_KEY is set): nothing is presented, and a front takes
// every client. An API object takes the key current when its `Init` runs; a key is cut to 63
// bytes.
std::string ctp_client_key();
void ctp_set_client_key(const std::string& key);
