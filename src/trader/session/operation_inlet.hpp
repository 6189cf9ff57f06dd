// The operation dispatcher's inlet: an order or a cancel put on the owner's operation channel
// runs on the putting thread when the dispatcher is idle, so the road from the owner's put to the
// native send crosses no parked thread.
//
// The inlet is a taker attached to the channel (ThreadChan::attach_taker), so every put reaches
// it first. An item runs on its putter only when the gateway says it may (an order or a cancel,
// the session logged in), nothing is queued ahead of it, no operation runs (on the dispatcher or
// on another putter) and no operation handed back waits for the dispatcher; anything else is
// queued and taken by the dispatcher in order, as before. One operation runs at a time, whoever
// runs it, and in the order the items arrived: the dispatcher takes its next item only once the
// operation on a putter is done, and a putter runs nothing while the dispatcher holds an item.
// (Puts made at the same moment by several threads have no order between them: the one whose
// item the channel holds first goes first.) An order or a cancel of the dispatcher's whose reply
// is left to the later-answers thread (later_answers.hpp) counts as done once its request is on
// the order road: what is left of it only waits for that reply and answers it.
//
// An operation on a putter never waits there: where it would (a query whose answer it needs,
// an order road that cannot send at once) the request road throws HandToDispatcher before it
// numbers anything, and the item goes to the dispatcher, which runs it from the start ahead of
// everything queued after it. What the operation did before that point (look-ups, a closing
// order's frozen volumes written into the position record) it does again there with the books as
// they then are, as it would have done had the dispatcher taken it first.
//
// Threads and locks: take() runs on the putting thread, which holds no lock of the trader (a
// Python owner's put gives up the GIL first, as the channel has a taker). next() and done() are
// the dispatcher's; close() the dispatcher's as it ends, and the gateway's close() after it. The
// inlet's mutex is never held while an operation runs, and the gateway is never asked once the
// inlet is closed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "core/value.hpp"
#include "platform/channels/thread_chan.hpp"

namespace fg {

// Thrown by the request road when an operation running on its putter's thread would wait. Not a
// std::exception: the operations' own handlers of failures let it through to the inlet.
struct HandToDispatcher {};

// Whether the calling thread runs an operation for the inlet (and so must not wait).
bool running_on_putter() noexcept;

class OperationInlet final : public ChanTaker {
 public:
  struct Hooks {
    // Whether the item may run on its putter now (its kind, the session's state). Cheap.
    std::function<bool(const Value& item)> runs_on_putter;
    // Runs the operation of the item and answers it, as the dispatcher does.
    std::function<void(const Value& item)> operate;
  };
  OperationInlet(ThreadChan& chan, Hooks hooks);

  // On the putting thread: runs the item (true), or leaves it to the queue (false).
  bool take(Value& v) override;

  // The dispatcher's next item, in arrival order: an item handed back first, else the oldest in
  // the channel; waits for one, and for an operation running on a putter to end. From then on the
  // dispatcher counts as running until done().
  Value next();
  void done();
  // Ends the inlet: later puts queue (nobody takes them). Waits for an operation running on a
  // putter; gives back an item handed back that the dispatcher did not take. Idempotent.
  std::optional<Value> close();

 private:
  enum class Runner { None, Dispatcher, Putter };
  ThreadChan& chan_;
  Hooks hooks_;
  std::mutex mu_;
  std::condition_variable idle_;  // runner_ went back to None
  Runner runner_ = Runner::None;
  std::optional<Value> handed_;  // handed back by a putter, first for the dispatcher
  bool closed_ = false;
};

}  // namespace fg
