// Owners' channels as the gateway core sees them (platform/channels/owner_chan.hpp).
//
// A mirachannel ThreadChan or ProcessChan hands the core its own C++ channel: the core puts and
// gets without the GIL. Any other Python object is called through the GIL: `put` for a channel
// the core writes to, `get` (with `timeout`, raising queue.Empty) and `empty` for one it reads.
// So is a ThreadChan or ProcessChan subclass whose `put` is its own, for a channel the core
// writes to.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "common/gil.hpp"
#include "platform/channels/owner_chan.hpp"

namespace fgpy {

class PyObjectChan final : public fg::OwnerChan {
 public:
  explicit PyObjectChan(nanobind::handle obj);  // GIL held
  ~PyObjectChan() override;                      // any thread
  void put(fg::Value v) override;
  // A queue.Queue (or a subclass) is put to in timed slices, the stop looked at between them;
  // any other object as put does.
  bool put_unless_stopped(fg::Value v, const std::stop_token& stop) override;
  // A queue.Queue whose type overrides put: queue.Queue.put, in timed slices as above. A
  // ThreadChan or ProcessChan subclass with a put of its own: the channel's own put, natively
  // (set_standard). Any other object: false.
  bool put_standard(fg::Value v, const std::stop_token& stop) override;
  // The native channel under a mirachannel subclass whose put is its own (any thread may read it
  // after construction).
  void set_standard(std::shared_ptr<fg::OwnerChan> standard) { standard_ = std::move(standard); }
  fg::Value get() override;
  std::optional<fg::Value> get_for(std::chrono::nanoseconds timeout) override;
  bool empty() const override;
  std::string kind() const override { return type_name_; }
  // Lets go of the object (GIL held; see python_loans.hpp): later puts are dropped, gets fail.
  void let_go();

 private:
  void check_held(const char* member) const;  // GIL held

  PyObject* obj_;  // strong reference; null once let go of (read and written with the GIL)
  std::string type_name_;
  bool timed_put_ = false;  // a queue.Queue: put takes a timeout and raises queue.Full
  std::shared_ptr<fg::OwnerChan> standard_;  // set once, before the core sees this channel
};

// What an owner's channel raised (its put, get or empty): the exception of the script's own. It
// leaves the core as any failure does (a core thread logs its text, traceback and all), and
// reaches a Python caller of the gateway as the exception it was (register_owner_error_translator):
// an `except ValueError` of the script catches its channel's ValueError, and sys.exit(3) or
// Ctrl-C in a put ends the script as they would anywhere. The exception is held as wrap_object
// holds objects: dropped by a thread without the GIL, it never waits for it.
struct OwnerError : std::runtime_error {
  OwnerError(const std::string& what, std::shared_ptr<void> exception)
      : std::runtime_error(what), exception(std::move(exception)) {}
  std::shared_ptr<void> exception;  // the Python exception object
};

// Once, at the module's init.
void register_owner_error_translator();

// What the channel must offer the core.
enum class ChanUse { Put, Get };

// The core's view of an owner's channel; None gives nullptr. Raises TypeError (naming `what`)
// for an object that lacks the methods `use` needs. GIL held.
std::shared_ptr<fg::OwnerChan> to_owner_chan(nanobind::handle obj, const char* what, ChanUse use);

}  // namespace fgpy
