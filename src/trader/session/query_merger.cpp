// The query merger: follow-up queries merged by key in a lane behind the callers' queries.
#include "trader/session/query_merger.hpp"

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"

namespace fg {

std::string QueryMerger::key_of(std::string_view kind, const Value* instrument_id) {
  std::string key(kind);
  if (instrument_id && !instrument_id->is_none()) key += '\x1f' + books::plain(*instrument_id);
  return key;
}

bool QueryMerger::ask(std::string_view kind, Record kw) {
  const std::string key = key_of(kind, kw.find(literal_key<"InstrumentID">()));
  std::uint64_t mine;
  {
    std::lock_guard lk(mu_);
    if (slots_.contains(key)) return false;  // rides on the one waiting (or being numbered)
    mine = ++asks_;
    slots_.emplace(key, Slot{mine, false});
  }
  // Numbered outside the lock: the numbering calls hold(), and may answer the request at once.
  // An ask of the same key meanwhile finds the slot open and rides: the request is not in the
  // lane yet, so it still leaves after that ask.
  auto unheld = [&] {
    std::lock_guard lk(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || it->second.ask != mine) return false;  // held, then taken or drained
    if (it->second.held) return false;
    slots_.erase(it);
    return true;
  };
  try {
    send_(kind, std::move(kw));
  } catch (...) {
    unheld();
    throw;
  }
  // Not held: the road could not take it (rule 5), and the key is free again.
  return !unheld();
}

void QueryMerger::hold(const std::string& kind, const RequestRecord& record, std::shared_ptr<RequestItem> item) {
  const Value id = record.get(literal_key<"InstrumentID">());
  std::string key = key_of(kind, &id);
  std::lock_guard lk(mu_);
  slots_[key].held = true;
  lane_.push_back(Waiting{std::move(key), std::move(item)});
}

std::shared_ptr<RequestItem> QueryMerger::take_if(const std::function<bool(const RequestItem&)>& ready) {
  std::lock_guard lk(mu_);
  if (lane_.empty() || !ready(*lane_.front().item)) return nullptr;
  Waiting w = std::move(lane_.front());
  lane_.pop_front();
  // From here an ask of its key queues a new query: this one may already be on its way.
  if (auto it = slots_.find(w.key); it != slots_.end() && it->second.held) slots_.erase(it);
  return std::move(w.item);
}

bool QueryMerger::waiting() const {
  std::lock_guard lk(mu_);
  return !lane_.empty();
}

std::vector<std::shared_ptr<RequestItem>> QueryMerger::drain() {
  std::vector<std::shared_ptr<RequestItem>> out;
  std::lock_guard lk(mu_);
  out.reserve(lane_.size());
  for (Waiting& w : lane_) {
    if (auto it = slots_.find(w.key); it != slots_.end() && it->second.held) slots_.erase(it);
    out.push_back(std::move(w.item));
  }
  lane_.clear();
  return out;
}

}  // namespace fg
