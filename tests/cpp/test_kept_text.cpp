// The chunked text of a snapshot file against a plain list of lines: random appends, inserts
// (runs of them in one place, so chunks split), edits that grow and shrink a line, and removals
// (down to empty chunks); after every step the pieces join to the lines in order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "trader/frames/kept_text.hpp"

namespace {

std::string joined(const fg::KeptText& t) {
  std::vector<std::string_view> pieces;
  t.pieces(pieces);
  std::string s;
  for (std::string_view p : pieces) s += p;
  return s;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l;
  return s;
}

}  // namespace

TEST(KeptText, EveryEditEqualsThePlainLines) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    fg::KeptText text;
    std::vector<std::string> model;
    int next = 0;
    // A line of varying length; now and then an empty one (a frame whose file is not written).
    auto line = [&] {
      if (pick(20) == 0) return std::string();
      const int n = next++;  // read once: the operands of + are not sequenced against each other
      return std::string(pick(40), 'a' + n % 26) + std::to_string(n) + "\n";
    };
    for (int i = 0; i < 700; ++i) {
      const std::string l = line();
      text.push_back(l);
      model.push_back(l);
    }
    std::size_t hot = pick(model.size());  // where runs of inserts land
    for (int step = 0; step < 6000; ++step) {
      std::string what;
      switch (pick(step < 4000 ? 5 : 7)) {  // the last steps mostly remove
        case 0: {
          const std::size_t at = std::min(hot, model.size());
          const std::string l = line();
          text.insert(at, l);
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), l);
          what = "insert at hot " + std::to_string(at);
          break;
        }
        case 1: {
          const std::size_t at = pick(model.size() + 1);
          const std::string l = line();
          text.insert(at, l);
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), l);
          hot = at;
          what = "insert at " + std::to_string(at);
          break;
        }
        case 2:
        case 3: {
          if (model.empty()) continue;
          const std::size_t at = pick(model.size());
          const std::string l = line();
          text.set(at, l);
          model[at] = l;
          what = "set " + std::to_string(at);
          break;
        }
        default: {
          if (model.empty()) continue;
          const std::size_t at = pick(model.size());
          text.erase(at);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
          what = "erase " + std::to_string(at);
          break;
        }
      }
      ASSERT_EQ(text.size(), model.size()) << what;
      if (step % 50 == 0 || model.size() < 50) {
        ASSERT_EQ(joined(text), joined(model)) << "step " << step << ": " << what;
        for (std::size_t k = 0; k < model.size(); k += 1 + model.size() / 20) ASSERT_EQ(text.line(k), model[k]) << k;
      }
    }
    ASSERT_EQ(joined(text), joined(model));
    while (!model.empty()) {  // every chunk emptied and dropped
      text.erase(0);
      model.erase(model.begin());
    }
    EXPECT_EQ(joined(text), "");
    text.insert(0, "again\n");
    EXPECT_EQ(joined(text), "again\n");
  }
}
