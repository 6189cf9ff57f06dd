// The request record's accessors, each under the record's own lock.
#include "trader/common/request_record.hpp"

namespace fg {

Record with_room(Record kw, std::size_t extra) {
  // Room for the current keys plus `extra`.
  kw.reserve_own(kw.size() + extra);
  return kw;
}

Record RequestRecord::snapshot() const {
  std::lock_guard lk(mu_);
  // A copy made under the lock, so the caller reads it without holding the lock.
  return kw_;
}

Value RequestRecord::get(std::string_view key, Value dflt) const {
  std::lock_guard lk(mu_);
  const Value* v = kw_.find(Value::key(key));
  // The found value is copied while the lock is held; `dflt` is moved out only when the key is
  // absent.
  return v ? *v : std::move(dflt);
}

Value RequestRecord::at(std::string_view key) const {
  std::lock_guard lk(mu_);
  // Throws when absent; the lock guard releases the lock on the way out.
  return kw_.at(Value::key(key));
}

bool RequestRecord::has(std::string_view key) const {
  std::lock_guard lk(mu_);
  return kw_.contains(Value::key(key));
}

bool RequestRecord::flag(std::string_view key) const {
  std::lock_guard lk(mu_);
  const Value* v = kw_.find(Value::key(key));
  // An absent key and a key with a false value both give false.
  return v && v->truthy();
}

void RequestRecord::set(std::string_view key, Value v) {
  std::lock_guard lk(mu_);
  kw_.set(Value::key(key), std::move(v));
}

bool RequestRecord::erase(std::string_view key) {
  std::lock_guard lk(mu_);
  return kw_.erase(Value::key(key));
}

// The overloads below match the text ones but use the caller's key as it is, with no Value::key
// built.
Value RequestRecord::get(const Value& key, Value dflt) const {
  std::lock_guard lk(mu_);
  const Value* v = kw_.find(key);
  return v ? *v : std::move(dflt);
}

bool RequestRecord::has(const Value& key) const {
  std::lock_guard lk(mu_);
  return kw_.contains(key);
}

Value RequestRecord::at(const Value& key) const {
  std::lock_guard lk(mu_);
  return kw_.at(key);
}

bool RequestRecord::flag(const Value& key) const {
  std::lock_guard lk(mu_);
  const Value* v = kw_.find(key);
  return v && v->truthy();
}

void RequestRecord::set(const Value& key, Value v) {
  std::lock_guard lk(mu_);
  kw_.set(key, std::move(v));
}

}  // namespace fg
