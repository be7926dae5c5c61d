#pragma once
// An open file descriptor that is closed when it goes, so that no way out of a function leaks it.

#include <unistd.h>

namespace ovantra {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd; }
  // Closes it now (a pipe end whose reader must see the end); later calls do nothing.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
};

}  // namespace ovantra
