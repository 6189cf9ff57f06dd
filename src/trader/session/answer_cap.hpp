// How many records one answer may bring. A front, or a link between it and us, decides how many
// packets an answer has: one that never stops (distinct orders by the hundred thousand) would
// have the trader hold all of them. So the records of one answer (one request number, up to the
// packet marked last) are taken up to kAnswerRecordsAtMost; a packet beyond that goes on without
// its record when it is the last one (the answer still ends where the front ends it) and is not
// taken at all otherwise, and the first record left out of an answer is reported once. Far more
// than any account's day holds (orders, trades, lots); a repeat of a record already held costs
// nothing here or in the books (it replaces its own entry).
//
// An answer cut so is not the front's whole book: the first record left out notes its request
// number, and whoever reads the answer as a whole picture (a login's lots, rows, summaries) asks
// cut() at its last packet. At most kCutKept such notes are kept, the oldest going first.
//
// Answers still open are counted apart, by request number; an answer the front never ends keeps
// its count until kOpenAnswersAtMost others are open too, when every count starts afresh (only a
// front that leaves thousands of answers open meets it).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace fg {

inline constexpr std::size_t kAnswerRecordsAtMost = 50000;
inline constexpr std::size_t kOpenAnswersAtMost = 4096;
inline constexpr std::size_t kCutKept = 64;

class AnswerCap {
 public:
  enum class Take { Record, WithoutRecord, Nothing };
  // What of a packet of request `request` (a record, `last` when marked last) is taken; sets
  // *first_left_out on the first record of its answer that is not.
  Take take(int request, bool last, bool* first_left_out);
  // Whether the answer of request `request` had records left out; the note is let go.
  bool cut(int request);

 private:
  std::mutex mu_;
  std::unordered_map<int, std::size_t> taken_;  // records taken so far, per answer still open
  std::deque<int> cut_;                         // answers with records left out, oldest first
};

}  // namespace fg
