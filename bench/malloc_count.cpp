// A heap-allocation counter for the benchmarks, preloaded into a benchmark program
// (LD_PRELOAD=build/dev/bench/libfg_malloc_count.so): every malloc, calloc, realloc and aligned
// allocation is counted, per thread and in all, before glibc's own allocator serves it.
//
// The value bodies (records, lists, their key indexes) come from mimalloc's heaps through
// mi_malloc, which glibc's counter never sees: those calls are counted apart (fg_body_total), in
// front of mimalloc's own mi_malloc.
//
// A benchmark finds fg_malloc_total() through dlsym and reports allocations per item when it is
// there; at exit the counts per thread name go to standard error (threads of one name summed),
// so the thread that does an item's work shows how many allocations the item costs it.
//
// Nothing here allocates: the per-thread table is a fixed array, thread names are read with
// prctl, and the report is written with write(2).
#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

struct ThreadSlot {
  std::atomic<std::uint64_t> count{0};
  char name[16] = {};
};

constexpr int kSlots = 512;
ThreadSlot g_slots[kSlots];
std::atomic<int> g_next_slot{0};
std::atomic<std::uint64_t> g_total{0};
std::atomic<std::uint64_t> g_bodies{0};

// Initial-exec: a TLS read that never asks the allocator for a thread's block.
__attribute__((tls_model("initial-exec"))) thread_local int t_slot = -1;

void count_one() {
  g_total.fetch_add(1, std::memory_order_relaxed);
  if (t_slot < 0) {
    const int s = g_next_slot.fetch_add(1, std::memory_order_relaxed);
    t_slot = s < kSlots ? s : kSlots - 1;  // the last slot takes every thread past the table
  }
  ThreadSlot& slot = g_slots[t_slot];
  // The name is read again now and then: a thread names itself after its first allocations.
  if ((slot.count.fetch_add(1, std::memory_order_relaxed) & 1023) == 0) prctl(PR_GET_NAME, slot.name, 0, 0, 0);
}

void put(const char* s) { (void)!::write(2, s, std::strlen(s)); }

__attribute__((destructor)) void report() {
  const int used = g_next_slot.load() < kSlots ? g_next_slot.load() : kSlots;
  put("malloc_count: allocations per thread name\n");
  bool done[kSlots] = {};
  for (int i = 0; i < used; ++i) {
    if (done[i]) continue;
    std::uint64_t sum = 0;
    for (int j = i; j < used; ++j)
      if (!done[j] && std::strncmp(g_slots[i].name, g_slots[j].name, 16) == 0) {
        sum += g_slots[j].count.load();
        done[j] = true;
      }
    char line[96];
    std::snprintf(line, sizeof line, "  %-16.16s %llu\n", g_slots[i].name, static_cast<unsigned long long>(sum));
    put(line);
  }
}

}  // namespace

extern "C" {

// Allocations of the whole process so far.
__attribute__((visibility("default"))) std::uint64_t fg_malloc_total() { return g_total.load(); }
// Value bodies taken from mimalloc so far (0 in a build without it).
__attribute__((visibility("default"))) std::uint64_t fg_body_total() { return g_bodies.load(); }

__attribute__((visibility("default"))) void* mi_malloc(std::size_t n) {
  using Fn = void* (*)(std::size_t);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mi_malloc"));
  g_bodies.fetch_add(1, std::memory_order_relaxed);
  return next ? next(n) : nullptr;
}

__attribute__((visibility("default"))) void* malloc(std::size_t n) {
  count_one();
  return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(std::size_t a, std::size_t b) {
  count_one();
  return __libc_calloc(a, b);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) {
  count_one();
  return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(std::size_t a, std::size_t n) {
  count_one();
  return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t a, std::size_t n) {
  count_one();
  return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t a, std::size_t n) {
  count_one();
  void* p = __libc_memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
