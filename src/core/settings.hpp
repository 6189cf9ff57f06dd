// Run-time timing of the gateways: how long they wait for a connection, an answer or a login.
//
// One process-wide object. Every figure starts at its default, may be replaced by an environment
// variable (read once, at the first use) and may be changed at any time from any thread (tests
// shorten them; the Python module offers them as `futgate._settings`). A wait reads the figure
// when it begins.
//
//   figure                 default  environment variable          used by
//   connect_timeout_s        30     FUTGATE_CONNECT_TIMEOUT_S     connection watchdogs
//   poll_s                    1     FUTGATE_POLL_S                login waits (re-check period)
//   reply_timeout_s          30     FUTGATE_REPLY_TIMEOUT_S       waits for a query or order reply;
//                                                                 least time between two logins
//                                                                 asked for a later trading day
//   depth_timeout_s          60     FUTGATE_DEPTH_TIMEOUT_S       waits for a depth snapshot
//   answer_timeout_s        120     FUTGATE_ANSWER_TIMEOUT_S      wait for each packet of a query's
//                                                                 answer (an account or depth
//                                                                 query: its caller's wait at most)
//   funds_query_interval_s   10     FUTGATE_FUNDS_QUERY_INTERVAL_S least time between the quote
//                                                                 engine's funds queries
//   exit_grace_s             10     FUTGATE_EXIT_GRACE_S          wait of a refused login's exit
//                                                                 for Python's main thread
//   report_wait_s            60     FUTGATE_REPORT_WAIT_S         wait of close() and of the
//                                                                 process's exit for a back-test's
//                                                                 report (its file, metrics, chart)
//   login_query_timeout_s    30     FUTGATE_LOGIN_QUERY_TIMEOUT_S longest silence of the front in
//                                                                 an answer to a query of the login:
//                                                                 then it is asked again (3 asks in
//                                                                 all) before the login fails
//   account_watch_s          10     FUTGATE_ACCOUNT_WATCH_S       longest a trader logged in leaves
//                                                                 its account unasked: then the
//                                                                 query road asks it (its answer's
//                                                                 TradingDay shows a new day to a
//                                                                 trader that sends nothing); 0: never
//
// A value that is not a finite number >= 0 is refused (std::invalid_argument); an environment
// variable that does not read as one is ignored with a line on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

namespace fg {

class RuntimeSettings {
 public:
  enum Figure : int {
    ConnectTimeout,
    Poll,
    ReplyTimeout,
    DepthTimeout,
    AnswerTimeout,
    FundsQueryInterval,
    ExitGrace,
    ReportWait,
    LoginQueryTimeout,
    AccountWatch,
    kCount
  };

  RuntimeSettings();  // defaults, then the environment

  double get(Figure f) const noexcept { return v_[f].load(std::memory_order_relaxed); }
  void set(Figure f, double seconds);
  // The figure as a duration (whole nanoseconds).
  std::chrono::nanoseconds duration(Figure f) const noexcept;

  static double default_of(Figure f) noexcept;
  static std::string_view name_of(Figure f) noexcept;      // "connect_timeout_s", ...
  static std::string_view env_name_of(Figure f) noexcept;  // "FUTGATE_CONNECT_TIMEOUT_S", ...
  // Figure of that name, or kCount.
  static Figure find(std::string_view name) noexcept;

  // Back to the defaults (the environment is not read again).
  void reset() noexcept;

 private:
  std::atomic<double> v_[kCount];
};

// The process's settings.
RuntimeSettings& runtime_settings();

}  // namespace fg
