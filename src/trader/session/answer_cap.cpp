// The count of the records one answer brings (answer_cap.hpp).
#include "trader/session/answer_cap.hpp"

#include <algorithm>

namespace fg {

AnswerCap::Take AnswerCap::take(int request, bool last, bool* first_left_out) {
  std::lock_guard lk(mu_);
  if (taken_.size() >= kOpenAnswersAtMost && !taken_.count(request)) taken_.clear();
  std::size_t& n = taken_[request];
  const bool room = n < kAnswerRecordsAtMost;
  if (room) ++n;
  if (!room && n == kAnswerRecordsAtMost) {
    *first_left_out = true;
    if (cut_.size() >= kCutKept) cut_.pop_front();
    cut_.push_back(request);
    ++n;  // counted once past the limit: the report is made once
  }
  if (last) taken_.erase(request);
  if (room) return Take::Record;
  return last ? Take::WithoutRecord : Take::Nothing;
}

bool AnswerCap::cut(int request) {
  std::lock_guard lk(mu_);
  auto it = std::find(cut_.begin(), cut_.end(), request);
  if (it == cut_.end()) return false;
  cut_.erase(it);
  return true;
}

}  // namespace fg
