// The one way a file of ours is replaced on disk: a temporary file beside it, flushed to the disk,
// renamed over it. Snapshot files, the instrument cache and frames a strategy writes use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fg {

// Replaces the file at `path` with `text` so that a crash leaves either the old or the new file:
// the text goes to a temporary file of a name no other writer uses (path + ".tmp" + pid + "-" +
// count), is flushed to disk, then renamed over the file, and the folder is flushed so that the
// rename lasts too. Temporary files of `path` that a crashed writer left (any of this name
// pattern whose process is gone, or of this process and not being written) are removed first.
// Callers serialise writes of one path. Throws std::system_error naming the path.
void replace_file(const std::string& path, std::string_view text);
// The same with the text given in pieces, written one after the other (one writev per batch).
void replace_file(const std::string& path, const std::vector<std::string_view>& pieces);

}  // namespace fg
