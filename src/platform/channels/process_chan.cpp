// The process channel over POSIX shared memory: segments, ring, futex waits, handle registry.
#include "platform/channels/process_chan.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/channels/codec.hpp"
#include "platform/channels/thread_chan.hpp"

namespace fg {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMagic = 0x6667706368616e31ULL;  // "fgpchan1"
constexpr uint64_t kInitialCap = 64 * 1024;
constexpr uint64_t kMaxCap = 1ULL << 30;
constexpr uint64_t kLenBytes = 8;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

[[noreturn]] void sys_fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, Clock::time_point deadline) {
  timespec ts{};
  timespec* pts = nullptr;
  if (deadline != Clock::time_point::max()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    pts = &ts;
  }
  // Absolute CLOCK_MONOTONIC deadline (the steady clock); returns on a wake, a changed word,
  // a signal or the deadline, and the caller looks at the state again in every case.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, pts, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<uint32_t>* word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, n, nullptr, nullptr, 0);
}

struct State {
  uint64_t gen;    // data segment generation (its name is <control name>.<gen>)
  uint64_t cap;    // ring length in bytes
  uint64_t head;   // read position (bytes, taken modulo cap)
  uint64_t tail;   // write position
  uint64_t count;  // messages held
};

std::string data_name(const std::string& base, uint64_t gen) {
  return base + "." + std::to_string(gen);
}

// Maps a shared-memory object; creates and sizes it when `create_size` is non-zero.
void* map_segment(const std::string& name, uint64_t create_size, uint64_t map_size, bool* exists) {
  int fd;
  if (create_size) {
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST && exists) {
      *exists = true;
      return nullptr;
    }
    if (fd < 0) sys_fail("shm_open");
    // Reserve the pages now: a full /dev/shm then fails here instead of faulting on a write.
    int rc = posix_fallocate(fd, 0, static_cast<off_t>(create_size));
    if (rc != 0) {
      close(fd);
      shm_unlink(name.c_str());
      errno = rc;
      return nullptr;
    }
  } else {
    fd = shm_open(name.c_str(), O_RDWR, 0600);
    if (fd < 0) sys_fail("shm_open");
  }
  void* p = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    if (create_size) shm_unlink(name.c_str());
    sys_fail("mmap");
  }
  return p;
}

void ring_write(char* ring, uint64_t cap, uint64_t pos, const char* src, uint64_t n) {
  uint64_t off = pos % cap;
  uint64_t first = std::min(n, cap - off);
  std::memcpy(ring + off, src, first);
  if (n > first) std::memcpy(ring, src + first, n - first);
}

void ring_read(const char* ring, uint64_t cap, uint64_t pos, char* dst, uint64_t n) {
  uint64_t off = pos % cap;
  uint64_t first = std::min(n, cap - off);
  std::memcpy(dst, ring + off, first);
  if (n > first) std::memcpy(dst + first, ring, n - first);
}

}  // namespace

struct ProcessChan::Shared {
  uint64_t magic;
  pthread_mutex_t mu;  // robust, process-shared
  alignas(64) std::atomic<uint32_t> data_seq;  // advanced by every put; readers wait on it
  alignas(64) std::atomic<uint32_t> room_seq;  // advanced by every get; writers at the bound wait
  uint32_t readers_waiting;  // hints under mu: skip the wake call when nobody waits
  uint32_t writers_waiting;  // every wait on room_seq: puts at the bound and wait_empty
  int32_t refs;  // open handles
  // Double-buffered ring state: a change is written to the idle copy, then `cur` flips.
  State st[2];
  std::atomic<uint32_t> cur;
};

struct ProcessChan::Impl {
  Shared* sh = nullptr;
  size_t sh_size = 0;
  char* data = nullptr;
  uint64_t data_gen = ~0ULL;
  uint64_t data_cap = 0;
  pid_t owner = 0;  // the process this handle was created or attached in
  bool creator = false;
  bool closed = false;
  std::string base;

  const State& state() const { return sh->st[sh->cur.load(std::memory_order_acquire)]; }
  void commit(const State& s) {
    uint32_t idle = sh->cur.load(std::memory_order_relaxed) ^ 1u;
    sh->st[idle] = s;
    sh->cur.store(idle, std::memory_order_release);
  }

  void lock() {
    int rc = pthread_mutex_lock(&sh->mu);
    if (rc == EOWNERDEAD) {
      // The holder died. Committed state is whole (see commit), so take the mutex over.
      pthread_mutex_consistent(&sh->mu);
    } else if (rc != 0) {
      errno = rc;
      sys_fail("channel lock");
    }
  }
  void unlock() { pthread_mutex_unlock(&sh->mu); }

  void unmap_data() {
    if (data) munmap(data, data_cap);
    data = nullptr;
    data_gen = ~0ULL;
    data_cap = 0;
  }

  // With the lock held: the local mapping follows the current data segment.
  void ensure_mapped() {
    const State& s = state();
    if (s.gen == data_gen) return;
    unmap_data();
    data = static_cast<char*>(map_segment(data_name(base, s.gen), 0, s.cap, nullptr));
    data_gen = s.gen;
    data_cap = s.cap;
  }

  // With the lock held: moves the held bytes into a new segment of `cap` bytes.
  bool grow(uint64_t cap) {
    State s = state();
    std::string name = data_name(base, s.gen + 1);
    bool exists = false;
    void* p = map_segment(name, cap, cap, &exists);
    if (exists) {
      // Left behind by a peer that died while growing the ring.
      shm_unlink(name.c_str());
      p = map_segment(name, cap, cap, nullptr);
    }
    if (!p) return false;
    uint64_t used = s.tail - s.head;
    if (used) ring_read(data, s.cap, s.head, static_cast<char*>(p), used);
    std::string old = data_name(base, s.gen);
    unmap_data();
    data = static_cast<char*>(p);
    data_gen = s.gen + 1;
    data_cap = cap;
    commit(State{s.gen + 1, cap, 0, used, s.count});
    shm_unlink(old.c_str());
    return true;
  }
};

namespace {

// Handles of this process, closed at a normal exit (unlinking the names they own).
struct Registry {
  std::mutex mu;
  std::vector<ProcessChan::Impl*> open;
};
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: used from an atexit handler
    std::atexit([] {
      Registry& g = registry();
      std::vector<ProcessChan::Impl*> left;
      {
        std::lock_guard lk(g.mu);
        left.swap(g.open);
      }
      for (auto* impl : left) {
        if (impl->owner != getpid() || impl->closed) continue;
        impl->closed = true;
        impl->lock();
        bool last = --impl->sh->refs <= 0;
        std::string data = data_name(impl->base, impl->state().gen);
        impl->unlock();
        if (impl->creator || last) shm_unlink(impl->base.c_str());
        // The creating process is ending: the channel ends with it.
        if (impl->creator || last) shm_unlink(data.c_str());
      }
    });
    return reg;
  }();
  return *r;
}

void register_handle(ProcessChan::Impl* impl) {
  Registry& g = registry();
  std::lock_guard lk(g.mu);
  g.open.push_back(impl);
}

void unregister_handle(ProcessChan::Impl* impl) {
  Registry& g = registry();
  std::lock_guard lk(g.mu);
  g.open.erase(std::remove(g.open.begin(), g.open.end(), impl), g.open.end());
}

std::string fresh_name() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char buf[96];
  std::snprintf(buf, sizeof buf, "/fgpc-%d-%llu-%016llx", static_cast<int>(getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(r));
  return buf;
}

size_t shared_size() {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (sizeof(ProcessChan::Shared) + page - 1) / page * page;
}

}  // namespace

std::shared_ptr<ProcessChan> ProcessChan::create() {
  std::shared_ptr<ProcessChan> ch(new ProcessChan);
  auto impl = std::make_unique<Impl>();
  impl->base = fresh_name();
  impl->sh_size = shared_size();
  void* p = map_segment(impl->base, impl->sh_size, impl->sh_size, nullptr);
  if (!p) sys_fail("shared memory for a channel");
  impl->sh = static_cast<Shared*>(p);
  Shared* sh = impl->sh;
  // The segment is zero-filled; set up the mutex and the first ring before publishing the magic.
  pthread_mutexattr_t at;
  pthread_mutexattr_init(&at);
  pthread_mutexattr_setpshared(&at, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&at, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&sh->mu, &at);
  pthread_mutexattr_destroy(&at);
  std::string d = data_name(impl->base, 0);
  void* dp = map_segment(d, kInitialCap, kInitialCap, nullptr);
  if (!dp) {
    int e = errno;
    munmap(p, impl->sh_size);
    shm_unlink(impl->base.c_str());
    errno = e;
    sys_fail("shared memory for a channel");
  }
  impl->data = static_cast<char*>(dp);
  impl->data_gen = 0;
  impl->data_cap = kInitialCap;
  sh->st[0] = State{0, kInitialCap, 0, 0, 0};
  sh->cur.store(0);
  sh->refs = 1;
  std::atomic_thread_fence(std::memory_order_release);
  sh->magic = kMagic;
  impl->owner = getpid();
  impl->creator = true;
  ch->name_ = impl->base;
  ch->impl_ = std::move(impl);
  register_handle(ch->impl_.get());
  return ch;
}

std::shared_ptr<ProcessChan> ProcessChan::attach(const std::string& name) {
  if (name.empty() || name[0] != '/' || name.find('/', 1) != std::string::npos ||
      name.size() > 200)
    throw std::invalid_argument("not a channel name: " + name);
  std::shared_ptr<ProcessChan> ch(new ProcessChan);
  auto impl = std::make_unique<Impl>();
  impl->base = name;
  impl->sh_size = shared_size();
  int fd = shm_open(name.c_str(), O_RDWR, 0600);
  if (fd < 0) {
    if (errno == ENOENT)
      throw std::runtime_error("the channel " + name + " no longer exists (its creator has closed it)");
    sys_fail("shm_open");
  }
  struct stat stbuf;
  if (fstat(fd, &stbuf) != 0 || static_cast<size_t>(stbuf.st_size) < impl->sh_size) {
    close(fd);
    throw std::runtime_error("not a channel: " + name);
  }
  void* p = mmap(nullptr, impl->sh_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) sys_fail("mmap");
  impl->sh = static_cast<Shared*>(p);
  if (impl->sh->magic != kMagic) {
    munmap(p, impl->sh_size);
    throw std::runtime_error("not a channel: " + name);
  }
  impl->owner = getpid();
  impl->lock();
  ++impl->sh->refs;
  try {
    impl->ensure_mapped();
  } catch (...) {
    --impl->sh->refs;
    impl->unlock();
    munmap(p, impl->sh_size);
    throw;
  }
  impl->unlock();
  ch->name_ = name;
  ch->impl_ = std::move(impl);
  register_handle(ch->impl_.get());
  return ch;
}

ProcessChan::~ProcessChan() {
  if (!impl_) return;
  Impl& m = *impl_;
  if (m.owner == getpid()) {
    unregister_handle(&m);
    if (!m.closed) {
      m.closed = true;
      m.lock();
      bool last = --m.sh->refs <= 0;
      std::string data = data_name(m.base, m.state().gen);
      m.unlock();
      if (m.creator || last) shm_unlink(m.base.c_str());
      if (last) shm_unlink(data.c_str());
    }
  }
  m.unmap_data();
  munmap(m.sh, m.sh_size);
}

void ProcessChan::put_bytes(std::string_view msg) {
  Impl& m = *impl_;
  const uint64_t need = kLenBytes + msg.size();
  if (need > kMaxCap) throw std::length_error("item too large for a process channel");
  m.lock();
  try {
    m.ensure_mapped();
    for (;;) {
      const State& s = m.state();
      uint64_t used = s.tail - s.head;
      if (s.cap - used >= need) break;
      uint64_t cap = s.cap;
      while (cap - used < need && cap < kMaxCap) cap *= 2;
      if (cap > kMaxCap) cap = kMaxCap;
      if (cap - used >= need && m.grow(cap)) continue;
      if (used == 0) throw std::length_error("no shared memory for an item of this size");
      // At the size bound (or out of shared memory): wait until readers make room.
      uint32_t seq = m.sh->room_seq.load(std::memory_order_acquire);
      ++m.sh->writers_waiting;
      m.unlock();
      futex_wait(&m.sh->room_seq, seq, Clock::time_point::max());
      m.lock();
      --m.sh->writers_waiting;
      m.ensure_mapped();
    }
    State s = m.state();
    uint64_t len = msg.size();
    char hdr[kLenBytes];
    std::memcpy(hdr, &len, kLenBytes);
    ring_write(m.data, s.cap, s.tail, hdr, kLenBytes);
    ring_write(m.data, s.cap, s.tail + kLenBytes, msg.data(), len);
    s.tail += need;
    s.count += 1;
    m.commit(s);
  } catch (...) {
    m.unlock();
    throw;
  }
  m.sh->data_seq.fetch_add(1, std::memory_order_release);
  bool wake = m.sh->readers_waiting > 0;
  m.unlock();
  if (wake) futex_wake(&m.sh->data_seq, 1);
}

std::optional<std::string> ProcessChan::get_bytes_until(Clock::time_point deadline) {
  Impl& m = *impl_;
  std::optional<std::string> out;
  m.lock();
  try {
    while (m.state().count == 0) {
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
        m.unlock();
        return std::nullopt;
      }
      uint32_t seq = m.sh->data_seq.load(std::memory_order_acquire);
      ++m.sh->readers_waiting;
      m.unlock();
      futex_wait(&m.sh->data_seq, seq, deadline);
      m.lock();
      --m.sh->readers_waiting;
    }
    m.ensure_mapped();
    State s = m.state();
    uint64_t len;
    char hdr[kLenBytes];
    ring_read(m.data, s.cap, s.head, hdr, kLenBytes);
    std::memcpy(&len, hdr, kLenBytes);
    if (len > s.tail - s.head - kLenBytes) throw std::runtime_error("process channel corrupted");
    out.emplace();
    out->resize(len);
    ring_read(m.data, s.cap, s.head + kLenBytes, out->data(), len);
    s.head += kLenBytes + len;
    s.count -= 1;
    if (s.count == 0) s.head = s.tail = 0;
    m.commit(s);
  } catch (...) {
    m.unlock();
    throw;
  }
  m.sh->room_seq.fetch_add(1, std::memory_order_release);
  bool wake = m.sh->writers_waiting > 0;
  m.unlock();
  if (wake) futex_wake(&m.sh->room_seq, INT_MAX);
  return out;
}

void ProcessChan::put(const Value& v) {
  thread_local std::string buf;
  buf.clear();
  encode(v, buf);
  put_bytes(buf);
  if (buf.capacity() > (1u << 20)) std::string().swap(buf);
}

Value ProcessChan::get() { return decode(*get_bytes_until(Clock::time_point::max())); }

Value ProcessChan::get(std::chrono::nanoseconds timeout) {
  auto deadline = timeout >= std::chrono::hours(24 * 365 * 100)
                      ? Clock::time_point::max()
                      : Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto b = get_bytes_until(deadline);
  if (!b) throw ChanEmpty();
  return decode(*b);
}

Value ProcessChan::get_nowait() {
  auto b = get_bytes_until(Clock::time_point::min());
  if (!b) throw ChanEmpty();
  return decode(*b);
}

bool ProcessChan::empty() const { return size() == 0; }

bool ProcessChan::wait_empty(Clock::time_point deadline, std::stop_token stop) {
  Impl& m = *impl_;
  // A stop request moves the word the wait sleeps on, so a request made after the last look
  // below still ends the sleep (peers waiting on the word look again and sleep on).
  std::stop_callback wake(stop, [&m] {
    m.sh->room_seq.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(&m.sh->room_seq, INT_MAX);
  });
  m.lock();
  for (;;) {
    if (m.state().count == 0) {
      m.unlock();
      return true;
    }
    if (stop.stop_requested() || (deadline != Clock::time_point::max() && Clock::now() >= deadline)) {
      m.unlock();
      return false;
    }
    uint32_t seq = m.sh->room_seq.load(std::memory_order_seq_cst);
    if (stop.stop_requested()) continue;
    ++m.sh->writers_waiting;
    m.unlock();
    futex_wait(&m.sh->room_seq, seq, deadline);
    m.lock();
    --m.sh->writers_waiting;
  }
}

size_t ProcessChan::size() const {
  Impl& m = *impl_;
  m.lock();
  size_t n = static_cast<size_t>(m.state().count);
  m.unlock();
  return n;
}

size_t ProcessChan::capacity() const {
  Impl& m = *impl_;
  m.lock();
  size_t n = static_cast<size_t>(m.state().cap);
  m.unlock();
  return n;
}

void ProcessChan::lock_and_abandon_for_test() { impl_->lock(); }

}  // namespace fg
