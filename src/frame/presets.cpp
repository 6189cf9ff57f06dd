// The code tables, the settings file and the broker presets read from it.
#include "frame/presets.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/json_reading.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"
#include "frame/daily_log.hpp"

namespace fg {

// ------------------------------------------------------------------ code tables

const std::vector<std::pair<int, std::string>>& disconnected_reasons() {
  // Each table is built once on first call and returned by reference, so every caller shares one
  // copy that lives for the process.
  static const std::vector<std::pair<int, std::string>> t = {
      {0x1001, "网络读失败"},   {0x1002, "网络写失败"},   {0x2001, "接收心跳超时"},
      {0x2002, "发送心跳失败"}, {0x2003, "收到错误报文"},
  };
  return t;
}

const std::vector<std::pair<int, std::string>>& error_codes() {
  static const std::vector<std::pair<int, std::string>> t = {
      {0, "发送成功"},
      {-1, "网络连接失败"},
      {-2, "未处理请求超过许可数"},
      {-3, "表示每秒发送请求数超过许可数"},
  };
  return t;
}

// A linear scan in table order where the first matching code wins: -3 gives the fourth entry's
// text, and a code such as 5 falls through to the fixed unknown text.
std::string error_text(int code) {
  for (const auto& [c, text] : error_codes())
    if (c == code) return text;
  return "未知错误";
}

const std::vector<std::pair<std::string, std::string>>& hedge_flags() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"speculation", "1"}, {"arbitrage", "2"}, {"hedge", "3"}};
  return t;
}

// ------------------------------------------------------------------ settings file

namespace {

// `where` is appended to the key's name in both messages, so a key nested in "simulation" is
// reported with its place, while top-level keys pass an empty `where`.
std::string required_text(const Record& r, std::string_view key, const std::string& where,
                          const std::string& path) {
  const Value* v = r.find(Value(key));
  if (!v)
    throw std::runtime_error("futgate settings file '" + path + "': missing \"" +
                             std::string(key) + "\"" + where);
  if (!v->is_str())
    throw std::runtime_error("futgate settings file '" + path + "': \"" + std::string(key) +
                             "\"" + where + " must be a text");
  return v->as_str();
}

// A missing key and a key holding anything but an object give the same message.
const Record& required_object(const Record& r, std::string_view key, const std::string& path) {
  const Value* v = r.find(Value(key));
  if (!v || !v->is_map())
    throw std::runtime_error("futgate settings file '" + path + "': \"" + std::string(key) +
                             "\" must be an object");
  return v->as_map();
}

std::mutex g_path_mu;
std::string g_default_settings_path;

// Asks the dynamic loader which shared object holds this very function, then climbs two folders up
// from its absolute path. When dladdr gives nothing, a bare settings.json is returned, which
// resolves against the current folder.
std::string library_settings_path() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&library_settings_path), &info) || !info.dli_fname)
    return "settings.json";
  // <package>/libs/libfg_core.so -> <package>/settings.json
  std::filesystem::path lib = std::filesystem::absolute(info.dli_fname);
  return (lib.parent_path().parent_path() / "settings.json").string();
}

}  // namespace

Settings read_settings(const std::string& path) {
  // errno is copied right after the failed open, so building the message below cannot change the
  // code the FileError carries.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int err = errno;
    throw FileError(std::error_code(err, std::generic_category()),
                    "cannot read futgate settings file '" + path +
                        "' (set FUTGATE_SETTINGS to the file to use)",
                    path);
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad)
    throw FileError(std::error_code(EIO, std::generic_category()),
                    "cannot read futgate settings file '" + path + "'", path);
  // A leading UTF-8 byte-order mark is dropped before parsing, so a file saved with one still
  // reads as JSON.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  Value doc;
  try {
    doc = json_loads(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("futgate settings file '" + path + "' is not valid JSON: " + e.what());
  }
  if (!doc.is_map())
    throw std::runtime_error("futgate settings file '" + path + "': the top level must be an object");
  const Record& top = doc.as_map();

  Settings s;
  // Keys are checked in this order, so the first missing or ill-typed one is the one reported:
  // trader_app_id, then the simulation object with its authcode and appid, then broker_auth_codes.
  s.trader_app_id = required_text(top, "trader_app_id", "", path);
  const Record& envs = required_object(top, "simulation", path);
  s.envs_authcode = required_text(envs, "authcode", " in \"simulation\"", path);
  s.envs_appid = required_text(envs, "appid", " in \"simulation\"", path);
  const Record& codes = required_object(top, "broker_auth_codes", path);
  // Pairs keep the object's iteration order; auth_code_for later takes the first pair whose label
  // equals the preset label exactly.
  for (const auto& [k, v] : codes) {
    if (!k.is_str() || !v.is_str())
      throw std::runtime_error("futgate settings file '" + path +
                               "': \"broker_auth_codes\" must map labels to texts");
    s.auth_codes.emplace_back(k.as_str(), v.as_str());
  }
  return s;
}

void set_default_settings_path(std::string path) {
  std::lock_guard<std::mutex> lk(g_path_mu);
  g_default_settings_path = std::move(path);
}

// An environment variable set to the empty text counts as unset; the default path is copied out
// under the lock.
std::string settings_path() {
  const char* env = std::getenv("FUTGATE_SETTINGS");
  if (env && *env) return env;
  {
    std::lock_guard<std::mutex> lk(g_path_mu);
    if (!g_default_settings_path.empty()) return g_default_settings_path;
  }
  return library_settings_path();
}

// ------------------------------------------------------------------ presets

namespace {

// Deployment data of the presets. Every host is on the loopback network, so each preset can be
// served and probed on this machine.
constexpr const char* kEnvHost1 = "127.0.0.1";
constexpr const char* kEnvHost2 = "127.0.0.2";

struct EnvRow {
  const char* name;
  int td_port;
  int md_port;
  const char* host;
};
// Each row yields one environment preset with a trade and a market-data front on its host, all
// under broker id kEnvBrokerId.
const EnvRow kEnvRows[] = {
    {"7x24", 10130, 10131, kEnvHost1},
    {"电信1", 10201, 10211, kEnvHost1},
    {"电信2", 10202, 10212, kEnvHost1},
    {"移动", 10203, 10213, kEnvHost2},
};
constexpr const char* kEnvBrokerId = "9999";

constexpr const char* kBroker1Name = "H衡舟期货";
constexpr const char* kBroker1SimId = "6601";
constexpr const char* kBroker1SimHost = "127.0.0.3";
constexpr int kBroker1SimTradePort = 33205;
constexpr int kBroker1SimMdPort = 33213;

constexpr const char* kBroker1MainId = "6600";
constexpr int kBroker1MainTradePort = 42205;
constexpr int kBroker1MainMdPort = 42213;
constexpr int kBroker1MainHosts = 16;   // 127.0.0.11 .. 127.0.0.26
constexpr int kBroker1MainFirstHost = 11;

constexpr const char* kBroker2Name = "H鸿屿期货";
constexpr const char* kBroker2MainId = "7310";
constexpr int kBroker2TradePort = 41207;
constexpr int kBroker2MdPort = 41215;
constexpr int kBroker2Hosts = 8;        // 127.0.0.31 .. 127.0.0.38
constexpr int kBroker2FirstHost = 31;
constexpr int kBroker2MdHosts = 7;      // the first seven of them

std::string addr(const std::string& host, int port) {
  return "tcp://" + host + ":" + std::to_string(port);
}

std::vector<std::string> loopback_hosts(int first, int count) {
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) out.push_back("127.0.0." + std::to_string(first + k));
  return out;
}

std::vector<std::string> front_list(const std::vector<std::string>& hosts, int port) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(addr(h, port));
  return out;
}

// A label with no entry throws, so build_presets fails as a whole instead of yielding a preset
// without an AuthCode.
std::string auth_code_for(const Settings& s, const std::string& label) {
  for (const auto& [l, code] : s.auth_codes)
    if (l == label) return code;
  throw std::runtime_error("futgate settings: no AuthCode for the broker preset \"" + label +
                           "\" in \"broker_auth_codes\"");
}

}  // namespace

Presets build_presets(const Settings& settings) {
  Presets p;
  p.trader_app_id = settings.trader_app_id;
  // Every environment preset gets the same AuthCode and AppID from the simulation section; user
  // id, password and product info stay empty.
  for (const auto& row : kEnvRows) {
    EnvPreset e;
    e.name = row.name;
    e.td = addr(row.host, row.td_port);
    e.md = addr(row.host, row.md_port);
    e.broker_id = kEnvBrokerId;
    e.authcode = settings.envs_authcode;
    e.appid = settings.envs_appid;
    p.envs.push_back(std::move(e));
  }

  BrokerPreset sim;
  sim.label = std::string(kBroker1Name) + "_仿真";
  sim.broker_id = kBroker1SimId;
  sim.trade_fronts = {addr(kBroker1SimHost, kBroker1SimTradePort)};
  sim.md_fronts = {addr(kBroker1SimHost, kBroker1SimMdPort)};

  BrokerPreset main1;
  main1.label = std::string(kBroker1Name) + "_主席";
  main1.broker_id = kBroker1MainId;
  // Both lists come from one host list with different ports, so trade and market-data fronts line
  // up host by host.
  auto hosts1 = loopback_hosts(kBroker1MainFirstHost, kBroker1MainHosts);
  main1.trade_fronts = front_list(hosts1, kBroker1MainTradePort);
  main1.md_fronts = front_list(hosts1, kBroker1MainMdPort);

  BrokerPreset main2;
  main2.label = std::string(kBroker2Name) + "_主席";
  main2.broker_id = kBroker2MainId;
  auto hosts2 = loopback_hosts(kBroker2FirstHost, kBroker2Hosts);
  auto md_hosts2 = std::vector<std::string>(hosts2.begin(), hosts2.begin() + kBroker2MdHosts);
  main2.trade_fronts = front_list(hosts2, kBroker2TradePort);
  main2.md_fronts = front_list(md_hosts2, kBroker2MdPort);

  // The AuthCode is looked up before each preset is moved into the list. Presets land in the order
  // simulation, first main, second main.
  for (BrokerPreset* b : {&sim, &main1, &main2}) {
    b->auth_code = auth_code_for(settings, b->label);
    p.brokers.push_back(std::move(*b));
  }
  return p;
}

// The mutex serializes first use. `loaded` is set only after reading and building both succeed, so
// a thrown failure leaves it null and the next caller tries again. Once set, the reference stays
// valid for the process.
const Presets& presets() {
  static std::mutex mu;
  static std::unique_ptr<const Presets> loaded;
  std::lock_guard<std::mutex> lk(mu);
  if (!loaded) loaded = std::make_unique<const Presets>(build_presets(read_settings(settings_path())));
  return *loaded;
}

// Exact comparison in list order; the result points into p.brokers and is valid only while that
// vector is unchanged.
const BrokerPreset* find_broker_preset(const Presets& p, std::string_view label) {
  for (const auto& b : p.brokers)
    if (b.label == label) return &b;
  return nullptr;
}

}  // namespace fg
