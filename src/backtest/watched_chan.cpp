// An owner's channel whose failing put is told to the back-test before it is raised on.
#include "backtest/watched_chan.hpp"

#include <exception>
#include <utility>

#include "core/literal_key.hpp"

namespace fg {

WatchedChan::WatchedChan(std::shared_ptr<OwnerChan> inner, std::function<void(const std::string&)> failed,
                         std::function<void(bool, const std::string&)> end_notice)
    : inner_(std::move(inner)), failed_(std::move(failed)), end_notice_(std::move(end_notice)) {}

template <class Put>
bool WatchedChan::told(const Value& v, const Put& put, const std::stop_token& stop) {
  try {
    return put();
  } catch (const std::exception& e) {
    // Every failure is reported first, whatever was put; only an end notice gets the standard-put
    // retry below.
    failed_(e.what());
    // Anything but a map holding backtestfinished rethrows the original exception unchanged.
    if (!(v.is_map() && v.as_map().contains(literal_key<"backtestfinished">()))) throw;
    bool delivered = false;
    try {
      // The retry reuses the caller's stop token, so it may return false instead of throwing.
      delivered = inner_->put_standard(v, stop);
    } catch (const std::exception&) {
      // the standard put failed as well: the first error goes on
    }
    // Told after failed_, whether or not the retry delivered.
    if (end_notice_) end_notice_(delivered, inner_->kind());
    // Refused or thrown, the retry leaves the first error to be rethrown: the bare throw inside
    // this catch refers to it.
    if (!delivered) throw;
    return true;
  }
}

void WatchedChan::put(Value v) {
  // The plain put has no result, so the lambda reports true; a default stop token never asks to
  // stop.
  told(v, [&] { inner_->put(v); return true; }, std::stop_token());
}

bool WatchedChan::put_unless_stopped(Value v, const std::stop_token& stop) {
  return told(v, [&] { return inner_->put_unless_stopped(v, stop); }, stop);
}

std::shared_ptr<OwnerChan> watched(std::shared_ptr<OwnerChan> chan, const std::function<void(const std::string&)>& failed,
                                   const std::function<void(bool, const std::string&)>& end_notice) {
  if (!chan || dynamic_cast<const ThreadOwnerChan*>(chan.get())) return chan;
  return std::make_shared<WatchedChan>(std::move(chan), failed, end_notice);
}

}  // namespace fg
