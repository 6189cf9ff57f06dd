// The one way a file of ours is replaced on disk: a temporary file beside it, flushed to the disk,
// renamed over it. Snapshot files, the instrument cache and frames a strategy writes use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fg {

// Every temporary file of ours has one name: the file's path + ".tmp" + pid + "-" + count, so a
// writer killed half-way leaves a name that the next writer of the same file recognises.
//
// A fresh temporary name for `path`, used by no other writer of this process or another.
std::string temporary_path(const std::string& path);
// Removes the temporary files of `path` that a writer left behind: any of that name whose process
// is gone, or of this process (writes of one path are serialised, so none of ours is in flight).
// Errors are ignored: a temporary that stays is swept by the next writer.
void remove_stale_temporaries(const std::string& path);

// Replaces the file at `path` with `text` so that a crash leaves either the old or the new file:
// the text goes to a temporary file (temporary_path, created exclusively: a link planted at its
// name is never followed), is flushed to disk, then renamed over the file, and the folder is
// flushed so that the rename lasts too. Stale temporaries of `path` are removed first. Callers
// serialise writes of one path. Throws std::system_error naming the path.
void replace_file(const std::string& path, std::string_view text);
// The same with the text given in pieces, written one after the other (one writev per batch).
void replace_file(const std::string& path, const std::vector<std::string_view>& pieces);

}  // namespace fg
