// The text of a snapshot file kept between snapshots: one line per frame row, held in chunks of
// consecutive rows, so a row is edited where it stands and the file leaves in a few big pieces.
//
// Threads and locks: owned by one KeptFrame (the snapshot thread); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fg {

class KeptText {
 public:
  // The lines of the rows, in row order, each with its "\n" (or empty, for a frame whose file
  // is not written).
  std::size_t size() const noexcept { return rows_; }
  void clear();
  // Appends a row's line at the end (building the text row by row).
  void push_back(std::string_view line);
  // Row `pos` gets this line; a row inserted before `pos` (pos == size() appends); row `pos`
  // removed. Each costs the bytes of one chunk at most.
  void set(std::size_t pos, std::string_view line);
  void insert(std::size_t pos, std::string_view line);
  void erase(std::size_t pos);
  // The line of row `pos` (a view valid until the next edit).
  std::string_view line(std::size_t pos) const;
  // The chunks' texts in order: the file's rows, one piece per chunk (views valid until the next
  // edit).
  void pieces(std::vector<std::string_view>& out) const;

 private:
  // A chunk holds up to twice this many rows; one that grows past it is split in two.
  static constexpr std::size_t kRows = 256;
  struct Chunk {
    std::string text;
    std::vector<std::uint32_t> ends;  // end of each row's line in `text`
    std::size_t begin(std::size_t i) const noexcept { return i == 0 ? 0 : ends[i - 1]; }
  };
  // The chunk holding row `pos` and the row's place in it (pos == size() gives the last chunk
  // and its end).
  std::pair<std::size_t, std::size_t> locate(std::size_t pos) const;
  void shift_starts(std::size_t after_chunk, std::ptrdiff_t by);
  void split(std::size_t c);
  // The last chunk, full, is left for a new one: its text and ends keep no room to grow (rows
  // appended later go to the new chunk; a row inserted into it grows it again).
  void close_last();
  std::vector<Chunk> chunks_;
  std::vector<std::size_t> starts_;  // first row of each chunk
  std::size_t rows_ = 0;
};

}  // namespace fg
