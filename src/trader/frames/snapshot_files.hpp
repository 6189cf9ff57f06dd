// The CSV snapshot files of the frame twins: written through a temporary file, in the order
// their tickets were drawn, a failure logged and never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Replaces the file at `path` with `text` so that a crash leaves either the old or the new file:
// the text goes to a temporary file of a name no other writer uses (path + ".tmp" + pid + "-" +
// count), is flushed to disk, then renamed over the file. Temporary files of `path` that a crashed
// writer left (any of this name pattern whose process is gone, or of this process and not being
// written) are removed first. Callers serialise writes of one path. Throws std::system_error.
void replace_file(const std::string& path, std::string_view text);
// The same with the text given in pieces, written one after the other.
void replace_file(const std::string& path, const std::vector<std::string_view>& pieces);

// The log line of a snapshot that could not be written.
std::string snapshot_failure_line(const std::string& path, const std::string& why);

}  // namespace fg::books
