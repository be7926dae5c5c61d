/*
 * Implements the file helpers with POSIX calls. Both writers go through one routine that fills a
 * temporary file and renames it over the target, so a failed step leaves the old file in place;
 * they differ in mode, flushing and the handling of links and folders. The reader of private files
 * looks at the path first, repeats the checks on the opened descriptor and then reads with a cap.
 * Its errors come in two kinds: system failures with their error number, and refusals by a check.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/file_descriptor.hpp"
#include "platform/files.hpp"

namespace ovantra::platform {

namespace {

// One write may take only part of the bytes, so the loop goes on from where it stopped. A result
// of 0 counts as failure, or the loop could spin forever.
bool writeAll(int fd, std::string_view bytes) {
  for (size_t written = 0; written < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Where the bytes must go: a symbolic link is followed, so that replacing the file puts the new
// file where the link points (as writing through it would) rather than in place of the link.
std::string followLinks(std::string path) {
  // The limit ends a cycle of links.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    // A missing path is returned too, so for a dangling link the new file is created where the
    // link points.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    // readlink cuts a long target short without an error. The spare byte reveals that: a 12-byte
    // target gets a buffer of 13, and a result of 13 means the link changed in between. Some file
    // systems report size 0 for links, hence 255.
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder: /srv/app/current pointing to data/a.txt
    // becomes /srv/app/data/a.txt.
    if (!target.empty() && target.front() != '/') {
      std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  return path;
}

// Through a temporary file beside `path` and a rename. mkostemp makes the file 0600; `mode`
// widens it where the file is for everyone.
bool replaceThroughTemporary(const std::string& path, std::string_view bytes, mode_t mode, bool flush) {
  // In the same folder, because rename cannot cross file systems. mkostemp writes the chosen name
  // into this string.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Failure to widen is harmless: the content is what matters.
  if (mode != 0600) (void)::fchmod(fd, mode);
  bool ok = writeAll(fd, bytes);
  // Flushed before the rename, so that after a crash the new name does not stand for content that
  // never reached the disk. The call comes before "&& ok" here and for close, so both run even
  // after a failed write and the descriptor is not leaked.
  if (flush) ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// For failed system calls: the errno value is kept as the code, whereas refused below reports 0.
Error unreadable(std::string_view label, const std::string& path, std::string_view what, int error) {
  return Error{std::string(label) + " " + path + ": cannot " + std::string(what) + ": " +
                   std::generic_category().message(error),
               error, ErrorKind::Failed};
}

Error refused(std::string_view label, const std::string& path, std::string_view problem) {
  return Error{std::string(label) + " " + path + " " + std::string(problem), 0, ErrorKind::Invalid};
}

std::string octalMode(mode_t mode) {
  // The mask drops the file type, leaving at most four octal digits: 0100644 gives 0644.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Whole multiples are shortened: 2097152 gives 2 MiB, 1500 gives 1500 bytes.
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

// Linux file names are plain bytes, so nothing is converted.
std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

// Any failure of stat gives nullopt, a folder on the way that may not be searched as well as a
// missing file. Folders do get a status, with regular false.
std::optional<FileStatus> fileStatus(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStatus{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                    S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size),
                    static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

bool replaceFile(const std::string& path, std::string_view bytes) {
  // The file everyone reads has always been 0666, whatever the umask says.
  return replaceThroughTemporary(followLinks(path), bytes, 0666, false);
}

bool writePrivateFile(const std::string& path, std::string_view bytes) {
  // The search starts at 1 to skip the root slash. For /home/me/a.txt it makes /home and /home/me;
  // what follows the last slash is left to the caller's next step. Folders already there keep
  // their mode.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (::mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return replaceThroughTemporary(path, bytes, 0600, true);
}

bool makePrivateFolder(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (::mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // mkdir leaves the mode of an existing folder alone, so it is set here; this fails when the
  // folder belongs to someone else, unless the process is privileged.
  return ::chmod(path.c_str(), 0700) == 0;
}

UserId currentUser() { return UserId{std::to_string(::geteuid())}; }

Result<std::string> readOwnerOnlyFile(const std::string& path, std::size_t maxBytes, std::string_view label,
                                      const UserId& owner) {
  // A first look before opening: opening a FIFO or a device can block or have effects of its own.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return unreadable(label, path, "open it", errno);
  if (!S_ISREG(before.st_mode)) return refused(label, path, "is not a regular file");

  // The path may name something else since the first look: O_NONBLOCK keeps the opening of a FIFO
  // from waiting for a writer, and O_NOCTTY keeps a terminal from becoming ours.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return unreadable(label, path, "open it", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // From here on the answers come from the descriptor, so renaming or replacing the path no longer
  // changes which file is judged and read.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unreadable(label, path, "read it", errno);
  if (!S_ISREG(info.st_mode)) return refused(label, path, "is not a regular file");
  if (std::to_string(info.st_uid) != owner.text) {
    return refused(label, path,
                   "belongs to user id " + std::to_string(info.st_uid) +
                       ", not to the user running this program (user id " + owner.text + ")");
  }
  // Any bit for group or others is enough: 0640 & 077 leaves 040 and is refused, 0600 leaves 0.
  if ((info.st_mode & 077) != 0) {
    return refused(label, path,
                   "can be read or written by group or others (mode " + octalMode(info.st_mode) +
                       "); make it private to its owner, e.g. chmod 600");
  }
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return refused(label, path, "is larger than " + sizeText(maxBytes));

  // The size was checked, but the file may grow while it is read: never take in more than the cap.
  std::string bytes(maxBytes + 1, '\0');
  size_t total = 0;
  while (total < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable(label, path, "read it", errno);
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  // The buffer has one byte more than allowed: with a cap of 100, a total of 101 shows that the
  // file grew past it, while exactly 100 is accepted.
  if (total > maxBytes) return refused(label, path, "is larger than " + sizeText(maxBytes));
  bytes.resize(total);
  return bytes;
}

WholeFile readWholeFile(const char* name) {
  FileDescriptor file(::open(name, O_RDONLY | O_CLOEXEC));
  // The result, errno included, is built before the descriptor's destructor runs.
  if (file.get() < 0) return {std::nullopt, "open", errno};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return {std::nullopt, "stat", errno};
  std::string bytes(static_cast<size_t>(info.st_size > 0 ? info.st_size : 0), '\0');
  // A file that reports size 0 gives an empty string without being read.
  if (bytes.empty()) return {std::move(bytes)};
  ssize_t got;
  do {
    got = ::read(file.get(), bytes.data(), bytes.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return {std::nullopt, "read", errno};
  bytes.resize(static_cast<size_t>(got));
  return {std::move(bytes)};
}

std::string errorText(int error) {
  char buffer[256];
  // The GNU strerror_r may return a fixed string and leave the buffer unused, so its return value
  // is what counts.
  std::string reason = strerror_r(error, buffer, sizeof buffer);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

}  // namespace ovantra::platform
