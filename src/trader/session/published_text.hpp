// A short text that one writer at a time changes (under its owner's lock) and any thread reads
// without a lock: the trader's trading day, read by the quote engine on every quote.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace fg {

// A sequence lock over a few words: a reader never waits for the writer's lock and never takes
// half of a write (it reads again when a write came between). A text longer than kInline bytes
// is not held here: read() then says so and the reader takes the owner's own copy under its lock.
class PublishedText {
 public:
  static constexpr std::size_t kInline = 32;

  // The writer, one at a time (under the owner's lock).
  void publish(std::string_view text) noexcept {
    const std::uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const bool fits = text.size() <= kInline;
    size_.store(fits ? static_cast<std::uint32_t>(text.size()) : kTooLong, std::memory_order_relaxed);
    std::array<std::uint64_t, kWords> w{};
    if (fits) std::memcpy(w.data(), text.data(), text.size());
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(w[i], std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }

  // Any thread: the text into `out`, or false when it is too long to be held here.
  bool read(std::string& out) const {
    std::array<std::uint64_t, kWords> w;
    std::uint32_t size;
    for (;;) {
      const std::uint32_t s = seq_.load(std::memory_order_acquire);
      if (s & 1) continue;  // a write is under way
      size = size_.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < kWords; ++i) w[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s) break;
    }
    if (size == kTooLong) return false;
    out.assign(reinterpret_cast<const char*>(w.data()), size);
    return true;
  }

 private:
  static constexpr std::size_t kWords = kInline / 8;
  static constexpr std::uint32_t kTooLong = ~std::uint32_t{0};
  std::atomic<std::uint32_t> seq_{0};  // odd while a write is under way
  std::atomic<std::uint32_t> size_{0};
  std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

}  // namespace fg
