// A test process takes only its own clients: at start-up it picks a key of its own, which its
// API objects present at each link's start and its simulated fronts require (ctp_client_key()),
// and which the processes it starts inherit through FG_CTP_CLIENT_KEY. A client that another
// test's process left reconnecting to a port a stopped front freed is ended unanswered by this
// process's fronts, and never counted among its clients.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <sys/socket.h>

#include "platform/ctp/ctp_settings.hpp"
#include "platform/ctp/wire.hpp"

namespace fgtest {

inline const std::string own_client_key = [] {
  std::random_device rd;
  char key[33];
  std::snprintf(key, sizeof key, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  ::setenv("FG_CTP_CLIENT_KEY", key, 1);
  ctp_set_client_key(key);
  return std::string(key);
}();

// Writes the key frame a client of this process starts its link with on a raw socket `fd`
// connected to a front; false when the write fails.
inline bool present_client_key(int fd) {
  fgwire::KeyBody kb;
  const std::string key = ctp_client_key();
  std::memcpy(kb.key, key.data(), std::min(key.size(), sizeof kb.key - 1));
  std::string bytes;
  fgwire::encode(bytes, fgwire::Msg::Key, 0, true, nullptr, &kb, sizeof kb);
  return fgwire::send_all(fd, bytes.data(), bytes.size());
}

}  // namespace fgtest
