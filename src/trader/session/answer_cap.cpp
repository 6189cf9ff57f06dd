// The count of the records one answer brings (answer_cap.hpp).
#include "trader/session/answer_cap.hpp"

namespace fg {

AnswerCap::Take AnswerCap::take(int request, bool last, bool* first_left_out) {
  std::lock_guard lk(mu_);
  if (taken_.size() >= kOpenAnswersAtMost && !taken_.count(request)) taken_.clear();
  std::size_t& n = taken_[request];
  const bool room = n < kAnswerRecordsAtMost;
  if (room) ++n;
  if (!room && n == kAnswerRecordsAtMost) {
    *first_left_out = true;
    ++n;  // counted once past the limit: the report is made once
  }
  if (last) taken_.erase(request);
  if (room) return Take::Record;
  return last ? Take::WithoutRecord : Take::Nothing;
}

}  // namespace fg
