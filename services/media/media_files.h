// The file steps of the voice media store: whole-file writes through a part file, bounded reads,
// and listings of a folder's files with their sizes and modification times. Each step is
// synchronous and raises std::runtime_error (with the system's reason) when the file system
// refuses it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

#include "core/bytes.h"

namespace hushwren::media_files {

struct Entry {
    QString path;
    QString name;
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
};

// Creates the folder with its parents when missing.
void ensureFolder(const QString& folder);

// Writes the bytes to path + "." + a new version-4 UUID + ".part" and renames that file to path
// (replacing what was there). On failure the part file is removed and the error raised; after
// success no part file is left.
void writeAtomically(const QString& path, ByteView bytes);

// The file's bytes when it exists and holds exactly `expectedSize` bytes; none when it does not
// exist; `mismatch` is set (and nothing read) when its size differs.
std::optional<Bytes> readExactly(const QString& path, std::int64_t expectedSize, bool& mismatch);

// The regular files of the folder (none when it does not exist).
std::vector<Entry> list(const QString& folder);

// Moves a file into place, replacing the target; false when the source does not exist.
bool move(const QString& from, const QString& to);

// Removes a file if it exists; false when it did not exist.
bool remove(const QString& path);

}  // namespace hushwren::media_files
