// Which gateway's callback relay the calling thread is inside: an outer object's override (Python
// code) runs there, on the native API's thread, and may call the gateway's close(), which must
// not wait for that thread.
#pragma once

namespace fg {

namespace detail {
inline thread_local const void* relaying_for = nullptr;
}  // namespace detail

// Marks the calling thread as inside a callback of `gateway` for the scope's lifetime (nested
// scopes restore the outer mark).
class CallbackScope {
 public:
  explicit CallbackScope(const void* gateway) noexcept : outer_(detail::relaying_for) {
    detail::relaying_for = gateway;
  }
  ~CallbackScope() { detail::relaying_for = outer_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const void* outer_;
};

// True while the calling thread is inside a callback the relay of `gateway` passes on.
inline bool in_callback_of(const void* gateway) noexcept { return gateway && detail::relaying_for == gateway; }

}  // namespace fg
