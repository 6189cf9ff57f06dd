// Silent refresh queries that coalesce.
#include "trader/session/silent_queries.hpp"

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"

namespace fg {

bool SilentQueries::waiting_unsent(const RequestRecord& r) {
  return r.number() != 0 && !r.has(literal_key<"on_road">()) && !r.dropped_unsent();
}

bool SilentQueries::send(std::string_view kind, Record kw) {
  std::string key(kind);
  if (const Value* id = kw.find(literal_key<"InstrumentID">())) key += '\x1f' + books::plain(*id);
  // Held across the send, so two threads asking at once queue one query, not two.
  std::lock_guard lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && it->second && waiting_unsent(*it->second)) return false;
  RequestRef ref = send_(kind, std::move(kw));
  const bool queued = ref && ref->number() != 0;
  if (queued)
    last_[key] = std::move(ref);
  else
    last_.erase(key);
  return queued;
}

}  // namespace fg
