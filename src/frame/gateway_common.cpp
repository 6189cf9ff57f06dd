// What both live gateways share: identity, checks of outside input, folders, front choice,
// notice channels, default rate tables, the stop token and the login wait.
#include "frame/gateway_common.hpp"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"
#include "frame/daily_log.hpp"

namespace fg {

// Uses the broker preset found under `broker` for BrokerID, and for AuthCode when no auth code is
// given. A broker with no preset keeps its own text as BrokerID. An empty app_id takes the
// presets' trader_app_id. With neither an auth code nor a preset, there is nothing to authenticate
// with, so KeyError(missing_key) is thrown.
GatewayIdentity resolve_identity(const std::string& broker, const std::string& app_id,
                                 const std::string& auth_code, const std::string& missing_key) {
  const Presets& p = presets();
  GatewayIdentity id;
  id.preset = find_broker_preset(p, broker);
  id.BrokerID = id.preset ? id.preset->broker_id : broker;
  id.AppID = app_id.empty() ? p.trader_app_id : app_id;
  if (!auth_code.empty())
    id.AuthCode = auth_code;
  else if (id.preset)
    id.AuthCode = id.preset->auth_code;
  else
    throw KeyError(missing_key);
  return id;
}

void check_segment(std::string_view what, std::string_view seg) {
  bool bad = seg == "." || seg == "..";
  // The check is per byte, so multi-byte UTF-8 text (bytes 0x80 and up) passes while every ASCII
  // control byte, 0x7f and both separators fail; an empty segment passes.
  for (unsigned char ch : seg) bad = bad || ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7f;
  if (bad)
    throw std::invalid_argument(std::string(what) +
                                " may not hold a path separator or a control character, nor be "
                                "\".\" or \"..\" (it names a folder): " +
                                repr_str(seg));
}

// The value is a whole path, so separators are allowed; only a NUL, which would cut the path short
// at the system call, is refused.
void check_folder_path(std::string_view what, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    throw std::invalid_argument(std::string(what) + " may not hold a NUL character (it names a folder)");
}

void wipe_secret(std::string& secret) noexcept {
  // Filling up to the capacity first reaches bytes a shorter value left behind.
  secret.resize(secret.capacity(), '\0');
  // explicit_bzero is used so the compiler cannot drop the fill of a string about to be cleared.
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

void check_field(std::string_view what, std::string_view text, std::size_t cap,
                 std::string_view field) {
  // One byte of the fixed field is kept for the terminating NUL, so a cap of 16 takes at most 15
  // bytes.
  if (text.size() >= cap || text.find('\0') != std::string_view::npos)
    throw std::invalid_argument(std::string(what) + " does not fit " + std::string(field) +
                                " (at most " + std::to_string(cap - 1) + " bytes, no NUL)");
}

// An explicit address is still probed alone, so it must answer too; otherwise the preset's list
// chosen by the member pointer `fronts` is probed. A non-empty `probe` replaces
// select_fastest_front.
FastestFront choose_front(const std::string& explicit_addr, const BrokerPreset* preset,
                          std::vector<std::string> BrokerPreset::*fronts,
                          const std::string& missing_key, std::string_view fail_prefix,
                          const FrontProbe& probe) {
  auto measure = [&probe](const std::vector<std::string>& addresses) {
    return probe ? probe(addresses) : select_fastest_front(addresses);
  };
  if (!explicit_addr.empty()) return measure({explicit_addr});
  if (!preset) throw KeyError(missing_key);
  try {
    return measure(preset->*fronts);
  } catch (const NoFrontReachable& e) {
    // Only an unreachable list is echoed to the console before rethrowing; a malformed address
    // propagates silently.
    console_line(std::string(fail_prefix) + e.what());
    throw;
  }
}

std::string base_folder(const std::string& flowfile) {
  if (!flowfile.empty()) return flowfile;
  std::error_code ec;
  // The error_code overload turns a failed lookup into an empty path instead of an exception.
  return std::filesystem::current_path(ec).string();
}

std::string join_folder(const std::string& root, std::initializer_list<std::string_view> segs) {
  std::filesystem::path p(root);
  std::string_view last;
  for (std::string_view s : segs) {
    last = s;
    // Empty segments add nothing. An empty last segment instead asks for a trailing separator,
    // e.g. root "a" with {"b", ""} gives "a/b/".
    if (!s.empty()) p /= std::filesystem::path(std::string(s));
  }
  std::string out = p.string();
  if (last.empty() && (out.empty() || out.back() != std::filesystem::path::preferred_separator))
    out += std::filesystem::path::preferred_separator;
  return out;
}

void make_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw FileError(ec, "cannot create folder " + path, path);
}

std::string reason_text(int code) {
  // The first entry with the code wins.
  for (const auto& [c, text] : disconnected_reasons())
    if (c == code) return text;
  return "未知错误";
}

std::shared_ptr<OwnerChan> notify_chan(const NotifyChans& chans, std::string_view name) {
  for (const auto& [k, ch] : chans)
    if (k == name) return ch;
  return nullptr;
}

std::shared_ptr<RateTable> default_rate_table(RateTableFor who) {
  // A new table on every call, so one gateway's changes never reach another's.
  auto t = std::make_shared<RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
      {"Session", 6}, {"ReqQry", 1}, {"OrderInsert", 6}, {"OrderAction", 6}});
  if (who == RateTableFor::Trading) {
    t->set("order_exe", 10);
    t->set("ex_order_exe", 10);
  }
  return t;
}

const Value& exception_token() {
  static const Value token("exception");
  return token;
}

// Matches by content, so any string Value "exception" counts, not only the shared token.
bool is_exception_token(const Value& v) noexcept { return v.is_str() && v.as_str() == "exception"; }

bool wait_login(std::mutex& mu, std::condition_variable& cv, const std::atomic<bool>& is_login,
                const std::atomic<bool>& stopping) {
  std::unique_lock lk(mu);
  while (!is_login.load() && !stopping.load()) {
    // The poll period only bounds a missed wake-up; login and stop both notify.
    auto poll = std::max<std::chrono::nanoseconds>(runtime_settings().duration(RuntimeSettings::Poll),
                                                   std::chrono::milliseconds(10));
    cv.wait_for(lk, poll);
  }
  // Read again after the loop: a stop that arrives together with login returns false.
  return is_login.load() && !stopping.load();
}

}  // namespace fg
