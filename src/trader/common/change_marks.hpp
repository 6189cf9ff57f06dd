// Change marks of one book for a reader that follows it by parts (the snapshot writer): which
// records were added, written or removed since the reader last took the marks.
//
// Threads and locks: the book's writers set marks and the reader takes them, all holding
// data_lock. A mark names a record by its key, or a group of records (the lots of one
// instrument) by the group's name, or says that anything may have changed (a book cleared or
// reloaded, a writer that cannot say what it touched). A fresh set says the latter, so a reader's
// first look takes the whole book.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace fg {

class ChangeMarks {
 public:
  void changed(std::string_view key) {
    if (!all_) keys_.emplace(key);
  }
  void group_changed(std::string_view group) {
    if (!all_) groups_.emplace(group);
  }
  void all_changed() noexcept {
    all_ = true;
    keys_.clear();
    groups_.clear();
  }

  struct Taken {
    bool all = false;
    std::unordered_set<std::string> keys, groups;
  };
  // The marks set since the last take; the set is empty afterwards. The sets change hands whole,
  // so a take under data_lock costs the same however many marks a long wait gathered.
  Taken take() {
    Taken t;
    t.all = all_;
    t.keys.swap(keys_);
    t.groups.swap(groups_);
    all_ = false;
    return t;
  }

 private:
  bool all_ = true;
  std::unordered_set<std::string> keys_, groups_;
};

}  // namespace fg
