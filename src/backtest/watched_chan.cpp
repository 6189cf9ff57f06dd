// An owner's channel whose failing put is told to the back-test before it is raised on.
#include "backtest/watched_chan.hpp"

#include <exception>
#include <utility>

namespace fg {

WatchedChan::WatchedChan(std::shared_ptr<OwnerChan> inner, std::function<void(const std::string&)> failed)
    : inner_(std::move(inner)), failed_(std::move(failed)) {}

template <class Put>
auto WatchedChan::told(const Put& put) {
  try {
    return put();
  } catch (const std::exception& e) {
    failed_(e.what());
    throw;
  }
}

void WatchedChan::put(Value v) {
  told([&] { inner_->put(std::move(v)); });
}

bool WatchedChan::put_unless_stopped(Value v, const std::stop_token& stop) {
  return told([&] { return inner_->put_unless_stopped(std::move(v), stop); });
}

std::shared_ptr<OwnerChan> watched(std::shared_ptr<OwnerChan> chan, const std::function<void(const std::string&)>& failed) {
  if (!chan || dynamic_cast<const ThreadOwnerChan*>(chan.get())) return chan;
  return std::make_shared<WatchedChan>(std::move(chan), failed);
}

}  // namespace fg
