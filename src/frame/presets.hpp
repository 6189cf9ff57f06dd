// Broker presets and code tables of the module. Hosts, ports, counts and order live here; the
// codes that identify this software to a broker (AuthCodes, AppIDs) come from the settings file
// shipped with the package, which a user may replace (environment variable FUTGATE_SETTINGS).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fg {

// ---- code tables (fixed)

// Disconnect reason code -> text, in table order.
const std::vector<std::pair<int, std::string>>& disconnected_reasons();
// Return code of a native request call -> text, in table order.
const std::vector<std::pair<int, std::string>>& error_codes();
// The text of a return code; "未知错误" for a code outside the table.
std::string error_text(int code);
// Hedge purpose name -> hedge-flag character, in table order.
const std::vector<std::pair<std::string, std::string>>& hedge_flags();

// ---- settings

struct Settings {
  std::string trader_app_id;   // AppID of a trader built without one
  std::string envs_authcode;   // AuthCode of the public simulation presets
  std::string envs_appid;      // AppID of the public simulation presets
  std::vector<std::pair<std::string, std::string>> auth_codes;  // preset label -> AuthCode
};

// Reads a settings file (JSON object). Throws FileError when it cannot be read and
// std::runtime_error naming the file and the key when it is malformed or lacks a value.
Settings read_settings(const std::string& path);

// The file the process reads: $FUTGATE_SETTINGS when set and not empty, else the default set by
// set_default_settings_path, else settings.json in the package folder above this library.
std::string settings_path();
void set_default_settings_path(std::string path);

// ---- presets

struct EnvPreset {
  std::string name;
  std::string td, md, user_id, password, broker_id, authcode, appid, user_product_info;
};

struct BrokerPreset {
  std::string label;
  std::string broker_id;
  std::string auth_code;
  std::vector<std::string> trade_fronts;
  std::vector<std::string> md_fronts;
};

struct Presets {
  std::vector<EnvPreset> envs;
  std::vector<BrokerPreset> brokers;
  std::string trader_app_id;
};

// Presets from the fixed deployment data and the given settings. Every preset label must have an
// AuthCode in the settings (std::runtime_error otherwise).
Presets build_presets(const Settings& settings);

// The process's presets, read once from settings_path() on first use (thread-safe). A failure is
// thrown to each caller until a read succeeds.
const Presets& presets();

// The preset whose label equals `label` exactly, or nullptr.
const BrokerPreset* find_broker_preset(const Presets& p, std::string_view label);

}  // namespace fg
