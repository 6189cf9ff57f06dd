// futgate-simfront: the simulated broker front as a program.
//
//   futgate-simfront --data FILE [--host 127.x.y.z] [--trade-port P] [--md-port Q] [--seed N] [--tick-ms M]
//                    [--trading-day YYYYMMDD] [--grow-instruments N] [--grow-orders M] [--grow-held H]
//                    [--heartbeat-ms MS] [--heartbeat-timeout-ms MS] [--numbering-file FILE] [--renumber-each-day] [--stop-on-eof]
//   futgate-simfront --record FOLDER [--data FILE] [--days N] [--steps S] [--seed K] [--trading-day YYYYMMDD]
//                    [--instruments ID,ID,...]
//
// With --record it opens no port: it runs the world's price process over N trading days (S quotes
// per instrument and day) from the world's trading day on, writes the back-test data set into
// FOLDER, prints one line "recorded <instruments> instruments, <days> trading days, <rows> quotes"
// and ends.
// Listens on a loopback address only, 127.0.0.1 by default (port 0 picks a free port) and prints, once ready, one line:
//   ready trade_port=<P> md_port=<Q>
// It stops cleanly on SIGTERM or SIGINT, and on the end of standard input with --stop-on-eof.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/simfront/sim_front.hpp"
#include "platform/simfront/sim_record_files.hpp"
#include "platform/simfront/sim_recorder.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: futgate-simfront --data FILE [--host 127.x.y.z] [--trade-port P] [--md-port Q] [--seed N]\n"
               "                        [--tick-ms M]\n"
               "                        [--trading-day YYYYMMDD] [--grow-instruments N] [--grow-orders M]\n"
               "                        [--heartbeat-ms MS] [--heartbeat-timeout-ms MS] [--numbering-file FILE] [--renumber-each-day]\n"
               "                        [--stop-on-eof]\n"
               "       futgate-simfront --record FOLDER --data FILE [--days N] [--steps S] [--seed K]\n"
               "                        [--trading-day YYYYMMDD] [--instruments ID,ID,...]\n");
}

bool to_long(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno || !end || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

std::vector<std::string> split_ids(const std::string& list) {
  std::vector<std::string> ids;
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t comma = std::min(list.find(',', from), list.size());
    if (comma > from) ids.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  return ids;
}

// The recording: the world and the price process only, no front and no socket.
int run_recorder(const fgsim::SimFrontOptions& o, const fgsim::RecordOptions& record, const std::string& folder) {
  try {
    fgsim::SimWorld w = fgsim::load_world_file(o.data_file);
    if (!o.trading_day.empty()) w.trading_day = o.trading_day;
    const fgsim::BacktestData data = fgsim::record_backtest_data(w, record);
    fgsim::write_backtest_folder(folder, data, record);
    std::size_t rows = 0;
    for (const auto& q : data.quotes) rows += q.rows.size();
    std::printf("recorded %zu instruments, %zu trading days, %zu quotes\n", data.instruments.size(),
                data.trading_days.size(), rows);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "futgate-simfront: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A standard output whose reader has gone fails a line with EPIPE, never ends the process (the
  // recorder's last line too). A closed one was opened onto /dev/null as the libraries loaded.
  std::signal(SIGPIPE, SIG_IGN);
  fgsim::SimFrontOptions o;
  bool stop_on_eof = false;
  std::string record_folder;
  fgsim::RecordOptions record;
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
      // Numbers, day and books go on across a restart on this file (one front at a time); a later
      // --trading-day settles the day on file first.
      o.numbering_file = argv[++k];
    } else if (a == "--renumber-each-day") {
      // A later --trading-day numbers its orders and trades afresh, the kept day's leave the books.
      o.renumber_each_day = true;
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
    } else if (a == "--record" && k + 1 < argc) {
      record_folder = argv[++k];
    } else if (a == "--days") {
      record.days = static_cast<int>(value(1, 10000));
    } else if (a == "--steps") {
      record.steps = static_cast<int>(value(1, 1000000));
    } else if (a == "--instruments" && k + 1 < argc) {
      record.instruments = split_ids(argv[++k]);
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
  if (!record_folder.empty()) {
    record.seed = o.seed;
    return run_recorder(o, record, record_folder);
  }

  // Signals are taken by this thread alone, with sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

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
