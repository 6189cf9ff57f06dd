// Timing of the trading and market-data APIs. Tests shorten these; an API object takes the values
// current when its `Init` runs.
//
// Defaults can also come from the environment (read once, at the first use):
//   FG_CTP_RECONNECT_MS, FG_CTP_HEARTBEAT_MS, FG_CTP_HEARTBEAT_TIMEOUT_MS, FG_CTP_CONNECT_TIMEOUT_MS
#pragma once

struct CtpApiSettings {
  int reconnect_ms = 1000;           // pause between two connection attempts
  int heartbeat_ms = 5000;           // a heartbeat is sent after this much send silence
  int heartbeat_timeout_ms = 30000;  // nothing received for this long: disconnect with 0x2001
  int connect_timeout_ms = 3000;     // one TCP connect attempt
};

CtpApiSettings ctp_api_settings();
void ctp_set_api_settings(const CtpApiSettings& s);
