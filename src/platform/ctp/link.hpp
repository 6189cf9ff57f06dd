// Client side of the loopback wire: one connection to a front, kept up by the API's own thread.
//
// The thread connects to the registered fronts in turn, reports each connect and each loss to the
// handler, reads frames and hands them over, sends heartbeats when the link is idle and drops the
// link when the front stays silent past the time-out. Requests are written by the caller's thread.
//
// Nothing waits on the front without bound. The socket is non-blocking: a write waits for room
// only until its deadline (the heartbeat time-out), and a write that misses it ends the link as a
// write failure. The link thread never waits for a writer: it skips a heartbeat while one is
// writing and judges the front's silence all the same; stop() shuts the socket, which wakes a
// waiting writer at once, and never takes the writers' lock.
//
// The front's flow-control orders (refuse or hold the next sends of a kind) are bounded as
// anything else it sends: one hold order delays its sends by one send deadline (the heartbeat
// time-out) in all, not each, and ends at once on stop() or at the loss of the link it came on;
// a hold whose allowance is spent before its sends are is cut, and the handler is told
// (on_note); one order covers at most kMaxOrderSends sends; a front with more than kMaxOrders
// orders pending or acknowledgements owed has lost its way, and the link ends as for a
// malformed frame (0x2003).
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
  static constexpr int kMaxOrders = 64;
  static constexpr int kMaxOrderSends = 1000;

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
    // Something the API's own log should say (one line, no line break). Called on the thread
    // of the send it concerns, holding no lock of the link.
    virtual void on_note(const std::string& text) {}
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

  // Sends one request frame. 0 sent; -1 not connected, stopping, the link lost while the send
  // was held, or the write failed or missed its deadline (the link then goes down); -2/-3 refused
  // by the front's flow-control order for this kind.
  int send_request(Msg type, std::int32_t request_id, const void* body, std::size_t size,
                   std::int32_t aux = 0, std::int32_t aux2 = 0);
  // The same for frames of kind `type` already encoded (several frames of one call go out in one
  // write, under one flow-control count).
  int send_encoded(Msg type, const std::string& frames);

 private:
  struct Refusal {
    Msg kind;
    int code;
    int remaining;
  };
  struct Hold {
    Msg kind;
    int delay_ms;
    int remaining;
    std::int64_t allowance_ns;  // what it may still delay its sends, in all
    int held = 0;               // sends it delayed so far
  };

  void run();
  int connect_once(const std::string& address);  // fd or -1
  int serve(int fd);                              // returns the disconnect reason
  // Writes all of `bytes` by `deadline_ns` (steady clock), which each bit of progress moves to
  // at least `progress_ns` from then (0: never moved); false and the link shut when it cannot.
  // The caller holds send_mu_.
  bool send_frame(const std::string& bytes, std::int64_t deadline_ns, std::int64_t progress_ns = 0);
  // Whether the socket takes bytes now (a heartbeat's worth at least). The caller holds send_mu_.
  bool has_room();
  // Shuts the socket down (both ways); any thread, never waits for a writer.
  void shut_socket();
  // Writes the flow-control acknowledgements owed, unless a writer holds the line (then later).
  // False when a write failed.
  bool send_owed_acks(std::int64_t deadline_ns);
  void sleep_interruptible(int ms);
  // Waits until `until_ns` (steady clock) for a held send; false when stop() came or the link
  // `link` went down meanwhile.
  bool hold_until(std::int64_t until_ns, std::uint64_t link);
  // Wakes the waits on state_cv_ after a change of stopping_ or link_.
  void wake_waiters();
  // Takes a Refuse or Hold order of the front (its body already checked); false when the front
  // has more pending than a link may carry.
  bool take_refusal(const RefuseBody& rb);
  bool take_hold(const HoldBody& hb);
  // The note that hold `h` was cut (its allowance spent, `h.remaining` sends still named).
  std::string hold_cut_text(const Hold& h) const;
  // Joins the link thread once it is joinable (not from the link thread itself).
  void join_thread();

  Handler* handler_;
  std::vector<std::string> fronts_;
  CtpApiSettings settings_{};
  std::string key_;  // presented as each link's first frame when not empty (ctp_client_key())
  std::atomic<std::int64_t> send_timeout_ns_{0};

  std::mutex join_mu_;  // guards joining thread_ (stop, join and the destructor may race)
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> write_failed_{false};

  // Lock order: send_mu_, then fd_mu_. fd_ changes under both, so a holder of either reads it
  // steady; writers hold send_mu_ while they write, fd_mu_ is only ever held for a moment.
  std::mutex send_mu_;
  std::mutex fd_mu_;
  int fd_ = -1;
  std::atomic<std::int64_t> last_send_ns_{0};

  std::mutex refuse_mu_;  // guards refusals_, holds_, owed_acks_
  std::vector<Refusal> refusals_;
  std::vector<Hold> holds_;
  std::vector<std::int32_t> owed_acks_;

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool thread_done_ = false;
  // Counts the links that went down; changed under state_mu_ once the lost link's orders are
  // cleared and the handler was told. A send reads it where it takes a hold (under refuse_mu_),
  // so it sees the loss of the link its hold came on.
  std::atomic<std::uint64_t> link_{0};
};

}  // namespace fgwire
