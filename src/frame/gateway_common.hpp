// What the live gateways (market data and trading) do alike when they are built: the broker
// preset and identity, the checks of outside input that names folders or fills native fields,
// their folders, the front they choose, and the owner's notice channels by name.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/front_probe.hpp"
#include "frame/presets.hpp"
#include "platform/channels/owner_chan.hpp"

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

// The explicit front when one is given, otherwise the fastest of the preset's `fronts`; no
// preset throws KeyError(missing_key); when none of them answers, `fail_prefix` + the reason
// goes to the console and NoFrontReachable is thrown on.
FastestFront choose_front(const std::string& explicit_addr, const BrokerPreset* preset,
                          std::vector<std::string> BrokerPreset::*fronts,
                          const std::string& missing_key, std::string_view fail_prefix);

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

}  // namespace fg
