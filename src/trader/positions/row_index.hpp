// An index over the combination-detail book, so that a close and a position record read the
// rows of the instruments they are about instead of the whole book: the rows of each leg
// instrument, of each combination instrument, of each combination (ComTradeID and OpenDate), and
// the keys in text order for a search by prefix.
//
// Every list names book positions in book order, so a reader that filters the records it names
// gets the same rows in the same order as a walk over the book. The index is valid only for
// the book as it was when it was built (same size, same last key, no row changed in the fields
// it reads); the positions component rebuilds it when a writer marks the book, and a reader
// that finds it `usable() == false` walks the book as before.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"

namespace fg::books {

struct RowIndex {
  // InstrumentID text of the rows whose InstrumentID is a text -> positions.
  std::unordered_map<std::string, std::vector<std::size_t>> by_instrument;
  // CombInstrumentID text of the rows whose CombInstrumentID is a text -> positions.
  std::unordered_map<std::string, std::vector<std::size_t>> by_comb;
  // ComTradeID and OpenDate (plain texts joined by \x1f) -> positions.
  std::unordered_map<std::string, std::vector<std::size_t>> by_group;
  // Key text -> position.
  std::map<std::string, std::size_t> by_key;
  // Per position: the plain InstrumentID, ComTradeID and OpenDate as indexed.
  struct Read {
    std::string instrument, group;
    const Value* comb = nullptr;  // CombInstrumentID as it stood (compared, not kept)
  };
  std::vector<Read> read;
  // Rows a walk would read differently than the lists suggest: not a record, a key that is no
  // text, an InstrumentID that is no text, or ComTradeID, OpenDate, InstrumentID or
  // CombInstrumentID missing.
  std::size_t irregular = 0;
  std::size_t seen = 0;  // book size when built
  Value last_key;        // book's last key when built

  bool usable() const noexcept { return irregular == 0; }
  // Whether the index was built over `book` as it stands in size and last key.
  bool fits(const Record& book) const;
  // The positions of the rows of `instrument_id` (empty when none).
  const std::vector<std::size_t>& rows_of(const std::string& instrument_id) const;
  // The positions of the rows of the combination instrument `comb` (empty when none).
  const std::vector<std::size_t>& rows_of_comb(const std::string& comb) const;
  // The positions of the keys beginning with `prefix`, ascending.
  std::vector<std::size_t> with_prefix(const std::string& prefix) const;
};

// Builds the index over the whole combination book.
RowIndex index_rows(const Record& combos);
// Whether the row at `pos` still reads as the index read it (a row written in place by a close
// keeps its InstrumentID, ComTradeID and OpenDate).
bool row_still_indexed(const RowIndex& x, std::size_t pos, const Value& row);

}  // namespace fg::books
