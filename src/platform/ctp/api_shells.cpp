// Keeper of released API objects.
#include "platform/ctp/api_shells.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace fgctp {

namespace {

struct Shells {
  std::mutex mu;
  std::vector<std::pair<void*, void (*)(void*)>> items;
  // Runs at static destruction when the process exits, calling each kept destroy on its object in
  // the order the objects were kept.
  ~Shells() {
    for (auto& [p, destroy] : items) destroy(p);
  }
};

Shells& shells() {
  static Shells s;
  return s;
}

}  // namespace

void keep_released_shell(void* object, void (*destroy)(void*)) {
  Shells& s = shells();
  std::lock_guard<std::mutex> lk(s.mu);
  s.items.emplace_back(object, destroy);
}

}  // namespace fgctp
