// Chooses, among candidate front addresses, the one that accepts a plain TCP connection
// fastest. The probe is a connect and close, not a CTP exchange.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fg {

struct FrontAddr {
  std::string host;
  int port = 0;
};

// "tcp://host:port" or "host:port": the prefix is optional, the text is split at its first ':',
// both parts are stripped of white space and the port is read as Python's int() reads a text.
// Throws std::invalid_argument naming the address for a text without a ':' (no port), with
// Python's wording for a port that is not an integer, and for a port outside 0-65535.
FrontAddr parse_front_addr(std::string_view addr);

// Milliseconds from the start of name resolution to an established connection (the socket is
// closed at once); +inf when the connect is refused, times out or fails in the socket layer.
// A negative timeout means no limit.
double measure_latency_ms(const std::string& host, int port, double timeout_sec);

// None of the candidates answered.
class NoFrontReachable : public std::runtime_error {
 public:
  NoFrontReachable();
};

struct FastestFront {
  std::string address;  // as the caller gave it
  double milliseconds = 0.0;
};

// Probes every address with at most `max_workers` connects at once and returns the fastest
// (ties: the probe collected first). A malformed address throws std::invalid_argument after the
// probes of the addresses before it have ended; no later address is probed. Throws
// NoFrontReachable when none answered (an empty list included) and std::invalid_argument for
// max_workers < 1.
FastestFront select_fastest_front(const std::vector<std::string>& front_addresses,
                                  double timeout_sec = 2.0, int max_workers = 10);

}  // namespace fg
