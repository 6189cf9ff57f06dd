// futgate-simfront: the simulated broker front as a program.
//
//   futgate-simfront --data FILE [--host 127.x.y.z] [--trade-port P] [--md-port Q] [--seed N] [--tick-ms M]
//                    [--trading-day YYYYMMDD] [--grow-instruments N] [--grow-orders M] [--grow-held H]
//                    [--heartbeat-ms MS] [--heartbeat-timeout-ms MS] [--numbering-file FILE] [--stop-on-eof]
//
// Listens on a loopback address only, 127.0.0.1 by default (port 0 picks a free port) and prints, once ready, one line:
//   ready trade_port=<P> md_port=<Q>
// It stops cleanly on SIGTERM or SIGINT, and on the end of standard input with --stop-on-eof.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/simfront/sim_front.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: futgate-simfront --data FILE [--host 127.x.y.z] [--trade-port P] [--md-port Q] [--seed N]\n"
               "                        [--tick-ms M]\n"
               "                        [--trading-day YYYYMMDD] [--grow-instruments N] [--grow-orders M]\n"
               "                        [--heartbeat-ms MS] [--heartbeat-timeout-ms MS] [--numbering-file FILE]\n"
               "                        [--stop-on-eof]\n");
}

bool to_long(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno || !end || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fgsim::SimFrontOptions o;
  bool stop_on_eof = false;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    auto value = [&](long lo, long hi) -> long {
      long v = 0;
      if (k + 1 >= argc || !to_long(argv[k + 1], lo, hi, v)) {
        std::fprintf(stderr, "futgate-simfront: bad value for %s\n", a.c_str());
        std::exit(2);
      }
      ++k;
      return v;
    };
    if (a == "--data" && k + 1 < argc) {
      o.data_file = argv[++k];
    } else if (a == "--host" && k + 1 < argc) {
      o.host = argv[++k];
    } else if (a == "--numbering-file" && k + 1 < argc) {
      o.numbering_file = argv[++k];  // order and trade numbers go on across a restart on this file
    } else if (a == "--trading-day" && k + 1 < argc) {
      o.trading_day = argv[++k];
    } else if (a == "--trade-port") {
      o.trade_port = static_cast<int>(value(0, 65535));
    } else if (a == "--md-port") {
      o.md_port = static_cast<int>(value(0, 65535));
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint64_t>(value(0, 0x7fffffffffffffffL));
    } else if (a == "--tick-ms") {
      o.tick_ms = static_cast<int>(value(0, 3600 * 1000));
    } else if (a == "--grow-instruments") {
      o.grow_instruments = static_cast<int>(value(0, 10000000));
    } else if (a == "--grow-orders") {
      o.grow_orders = static_cast<int>(value(0, 10000000));
    } else if (a == "--grow-held") {
      o.grow_held = static_cast<int>(value(0, 10000000));
    } else if (a == "--heartbeat-ms") {
      o.heartbeat_ms = static_cast<int>(value(1, 3600 * 1000));
    } else if (a == "--heartbeat-timeout-ms") {
      o.heartbeat_timeout_ms = static_cast<int>(value(1, 3600 * 1000));
    } else if (a == "--stop-on-eof") {
      stop_on_eof = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "futgate-simfront: unknown argument %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (o.data_file.empty()) {
    usage();
    return 2;
  }

  // Signals are taken by this thread alone, with sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    fgsim::SimFront front(o);
    front.start();
    std::printf("ready trade_port=%d md_port=%d\n", front.trade_port(), front.md_port());
    std::fflush(stdout);
    if (stop_on_eof) {
      std::thread([] {
        char buf[256];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
      }).detach();
    }
    int sig = 0;
    sigwait(&set, &sig);
    front.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "futgate-simfront: %s\n", e.what());
    return 1;
  }
  return 0;
}
