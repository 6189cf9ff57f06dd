// The CSV snapshot files of the frame twins: written through a temporary file, in the order
// their tickets were drawn, a failure logged and never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_replace.hpp"
#include "core/table.hpp"

namespace fg::books {


// Writes a frame to its CSV file (header, nulls as empty fields) through a temporary file that is
// renamed over it. Snapshots of one file are written in the order their tickets were drawn: a
// snapshot older than the one already on disk is dropped (the newer file holds more). On a
// failure `log` gets the line to write and the call returns false; nothing is thrown.
class SnapshotFiles {
 public:
  // Draws the order of a snapshot of `path` (call it where the frame is built, under data_lock).
  uint64_t ticket(const std::string& path);
  // Writes the snapshot of `ticket` unless a later one of the same path is already written.
  bool write(const std::string& path, uint64_t ticket, const Table& t,
             const std::function<void(const std::string&)>& log);
  // write() of a file whose text is already made.
  bool write_text(const std::string& path, uint64_t ticket, const std::vector<std::string_view>& pieces,
                  const std::function<void(const std::string&)>& log);
  // ticket() and write() at once.
  bool write_now(const std::string& path, const Table& t, const std::function<void(const std::string&)>& log);
};
SnapshotFiles& snapshot_files();

// The one atomic file replace, which the snapshots share with every other file writer.
using fg::replace_file;

// The log line of a snapshot that could not be written.
std::string snapshot_failure_line(const std::string& path, const std::string& why);

}  // namespace fg::books
