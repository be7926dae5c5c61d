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

 private:
  int fd;
};

}  // namespace ovantra
