#pragma once
// Files by UTF-8 name, the same on every system: what a file is (for caches that must notice a
// changed file), replacing one whole, and the user's private files (settings, the visitor id, the
// voice cache, the cookie file), which no other user of the machine may read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovantra::platform {

// The path a UTF-8 file name names. On Windows the narrow functions take the ANSI code page, so
// a name outside it only opens through the wide one this path carries; streams take it directly.
std::filesystem::path pathFromUtf8(std::string_view utf8);

// What identifies a file's content without reading it: a replaced file (another file id), or one
// written again (size, modification time), compares unequal.
struct FileStatus {
  std::uint64_t volume = 0;  // device / volume serial number
  std::uint64_t file = 0;    // inode / file index
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;  // since 1970-01-01 UTC
  bool operator==(const FileStatus&) const = default;
};

// The status of the file `path` ends at (links followed); nullopt when it cannot be found.
std::optional<FileStatus> fileStatus(const std::string& path);

// Replaces `path` with a file holding `bytes` that every user may read: the bytes go to a
// temporary file beside it that is then moved over it, so a reader sees the old file or the
// whole new one. A symbolic link at `path` is followed, so that the new file lands where the link
// points. False when any step failed (the old file, if any, stays).
bool replaceFile(const std::string& path, std::string_view bytes);

// The same for a file of the user's own: readable and writable by the current user alone (Linux:
// mode 0600; Windows: a protected DACL that grants the current user and nobody else), flushed to
// the disk before it replaces the old one. Missing folders on the way are made private too.
bool writePrivateFile(const std::string& path, std::string_view bytes);

// A whole file read by its name as given (relative names from the working folder): its bytes, or
// the step that failed ("open", "stat" or "read") and the system's error number. A file that
// shrinks while it is read gives what was there.
struct WholeFile {
  std::optional<std::string> bytes;
  const char* failedStep = nullptr;
  int error = 0;
};
WholeFile readWholeFile(const char* name);

// The C library's words for an error number (strerror's), starting in lower case.
std::string errorText(int error);

// Makes the folder `path` and any missing folders on the way, each made private as
// writePrivateFile makes them; the folder itself is made private even when it was there already
// (Linux: mode 0700; Windows: folders made here get the protected DACL, one already there is
// left as it is). False when a step failed.
bool makePrivateFolder(const std::string& path);

// A user account, as the system names it (Linux: the decimal uid; Windows: the SID's string).
struct UserId {
  std::string text;
  bool operator==(const UserId&) const = default;
};
UserId currentUser();

// Reads a private file of `owner` (usually currentUser()) that holds secrets, checking it on the
// opened handle first, so that the file read is the file checked: a regular file that belongs to
// `owner`, that no other user may read or write, at most `maxBytes` long. A symbolic link is
// followed. Messages start with `label` and the path. Unreadable: ErrorKind::Failed (the system's
// error number as code); failing a check: ErrorKind::Invalid.
Result<std::string> readOwnerOnlyFile(const std::string& path, std::size_t maxBytes, std::string_view label,
                                      const UserId& owner);

}  // namespace ovantra::platform
