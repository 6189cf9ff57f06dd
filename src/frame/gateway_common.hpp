// What the live gateways (market data and trading) do alike: the broker preset and identity, the
// checks of outside input that names folders or fills native fields, their folders, the front
// they choose, the owner's notice channels by name, the default rate tables, the stop token and
// the wait for login.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/front_probe.hpp"
#include "frame/presets.hpp"
#include "core/value.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"

namespace fg {

// The owner's notice channels, by name.
using NotifyChans = std::vector<std::pair<std::string, std::shared_ptr<OwnerChan>>>;

// The broker preset a gateway was named by (null for a plain broker id) and the identity it
// resolves to: the preset's broker id and AuthCode unless given, the frame's AppID unless given.
struct GatewayIdentity {
  const BrokerPreset* preset = nullptr;
  std::string BrokerID;
  std::string AppID;
  std::string AuthCode;
};

// Throws KeyError(missing_key) when no AuthCode is given and the broker names no preset.
GatewayIdentity resolve_identity(const std::string& broker, const std::string& app_id,
                                 const std::string& auth_code, const std::string& missing_key);

// A folder segment built from outside input may not leave its folder nor name it oddly: no
// separator, no control character (NUL included), not "." and not "..". Both gateways refuse
// the same segments; std::invalid_argument names the argument and shows the segment.
void check_segment(std::string_view what, std::string_view seg);
// A base folder from outside input reaches the system calls whole or not at all: a NUL in it
// would cut the path there (another folder made, or none). std::invalid_argument names the
// argument.
void check_folder_path(std::string_view what, std::string_view path);
// The older call shape; `reject_dot` no longer changes anything ("." is always refused).
inline void check_segment(std::string_view what, std::string_view seg, bool /*reject_dot*/) {
  check_segment(what, seg);
}

// Overwrites a secret's bytes (its whole buffer) with zeros and empties it, so that no copy of
// it stays in the gateway's memory.
void wipe_secret(std::string& secret) noexcept;

// A text must fit its native field of `cap` bytes (NUL included) and hold no NUL; `field`
// names the field's record in the message, which never shows the text (it may be a secret).
void check_field(std::string_view what, std::string_view text, std::size_t cap,
                 std::string_view field);

// Measures candidate fronts and returns the fastest (select_fastest_front's contract).
using FrontProbe = std::function<FastestFront(const std::vector<std::string>& addresses)>;

// The explicit front when one is given, otherwise the fastest of the preset's `fronts`, as
// `probe` measures them (empty: select_fastest_front); no preset throws KeyError(missing_key);
// when none of them answers, `fail_prefix` + the reason goes to the console and
// NoFrontReachable is thrown on.
FastestFront choose_front(const std::string& explicit_addr, const BrokerPreset* preset,
                          std::vector<std::string> BrokerPreset::*fronts,
                          const std::string& missing_key, std::string_view fail_prefix,
                          const FrontProbe& probe = {});

// The given base folder, or the current one when none is given.
std::string base_folder(const std::string& flowfile);

// root/seg/seg/... with the platform's separator, empty segments skipped; with the last
// segment empty the folder ends in a separator.
std::string join_folder(const std::string& root, std::initializer_list<std::string_view> segs);

// Creates the folder and its parents; FileError when it cannot.
void make_folder(const std::string& path);

// The text of a front's disconnection reason ("未知错误" for an unknown code).
std::string reason_text(int code);

// The named notice channel, or null.
std::shared_ptr<OwnerChan> notify_chan(const NotifyChans& chans, std::string_view name);

// Which gateway a default rate table is for.
enum class RateTableFor { Trading, MarketData };

// A fresh copy of the default per-second limits: Session 6, ReqQry 1, OrderInsert 6,
// OrderAction 6, and for the trader also order_exe 10 and ex_order_exe 10. Each gateway gets its
// own copy, so that one owner's changes never reach another gateway.
std::shared_ptr<RateTable> default_rate_table(RateTableFor who);

// The stop token every worker of both gateways honours: the text "exception".
bool is_exception_token(const Value& v) noexcept;
const Value& exception_token();

// Waits until `is_login` or `stopping` is set; true when logged in and not stopping. Whoever
// sets either flag does so holding `mu` and then notifies `cv`, so no wake-up is missed; the
// wait still re-checks every poll period of the runtime settings (at least 10 ms).
bool wait_login(std::mutex& mu, std::condition_variable& cv, const std::atomic<bool>& is_login,
                const std::atomic<bool>& stopping);

}  // namespace fg
