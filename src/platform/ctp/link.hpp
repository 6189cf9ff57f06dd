// Client side of the loopback wire: one connection to a front, kept up by the API's own thread.
//
// The thread connects to the registered fronts in turn, reports each connect and each loss to the
// handler, reads frames and hands them over, sends heartbeats when the link is idle and drops the
// link when the front stays silent past the time-out. Requests are written by the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctp/ctp_settings.hpp"
#include "platform/ctp/wire.hpp"

namespace fgwire {

class ClientLink {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void on_connected() = 0;
    virtual void on_disconnected(int reason) = 0;
    virtual void on_heartbeat_warning(int lapse_seconds) = 0;
    // Every frame that is not a control frame of the link itself.
    virtual void on_frame(const Frame& f) = 0;
    // The front's per-second limits, sent at connect.
    virtual void on_hello(int ftd_pkg_freq, int qry_freq) {}
  };

  explicit ClientLink(Handler* handler);
  ~ClientLink();
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  void add_front(const char* address);
  // Starts the link thread (once).
  void start();
  // Stops the link for good. No handler call happens after it returns; when called on the link
  // thread itself (from a handler), none happens after that handler returns.
  void stop();
  // Waits until the link thread has ended; returns at once when it never started. -1 when called
  // on the link thread itself (it would wait for itself).
  int join();

  bool on_link_thread() const { return std::this_thread::get_id() == thread_id_.load(); }
  bool connected() const { return connected_.load(); }
  bool stopping() const { return stopping_.load(); }

  // Sends one request frame. 0 sent; -1 not connected or the write failed; -2/-3 refused by the
  // front's flow-control order for this kind.
  int send_request(Msg type, std::int32_t request_id, const void* body, std::size_t size,
                   std::int32_t aux = 0, std::int32_t aux2 = 0);

 private:
  struct Refusal {
    Msg kind;
    int code;
    int remaining;
  };

  void run();
  int connect_once(const std::string& address);  // fd or -1
  int serve(int fd);                              // returns the disconnect reason
  bool send_frame(const std::string& bytes);       // under send_mu_
  void sleep_interruptible(int ms);

  Handler* handler_;
  std::vector<std::string> fronts_;
  CtpApiSettings settings_{};

  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> write_failed_{false};

  std::mutex send_mu_;  // guards fd_ for writers, refusals_
  int fd_ = -1;
  std::vector<Refusal> refusals_;
  std::atomic<std::int64_t> last_send_ns_{0};

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool thread_done_ = false;
};

}  // namespace fgwire
