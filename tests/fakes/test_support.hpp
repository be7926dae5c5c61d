#pragma once
// Helpers shared by the tests and the loopback fakes.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ovantra::testing {

// gzip-compresses `data` as one member (level 6 unless told otherwise).
std::string gzip(std::string_view data, int level = 6);

// MD5 of `data` in lowercase hex, computed here independently of the program's own.
std::string md5Hex(std::string_view data);

// A self-signed certificate for 127.0.0.1 and localhost, made now with OpenSSL, written as PEM
// files into a fresh temporary folder. The certificate is its own CA: clients trust it by
// loading certFile as an extra CA file. Every certificate gets a subject of its own (the
// serial number is in it), so several can sit in one CA file: verifiers find an issuer by
// its name.
struct TestCertificate {
  std::string directory;
  std::string certFile;
  std::string keyFile;
  std::string certPem;
  std::string keyPem;
};
TestCertificate makeTestCertificate();

// The process-wide certificate of a test program (made once, on first use).
const TestCertificate& sharedTestCertificate();

// A fresh, empty folder of the caller's own under the system's temporary folder, named `prefix`
// and a random suffix. A name that is taken is not used: another is drawn, so two programs (or
// threads) never share one. Throws when no folder can be made.
std::filesystem::path makeScratchFolder(std::string_view prefix);

// For the stand-alone fakes: catches SIGINT and SIGTERM from construction on (make it before any
// server thread starts, so that a stop signal at any moment after is waited for instead of
// killing the fake before it cleans up). announceAndWaitForStop prints the fake's contract lines
// "url <url>" and "ca <pem>" and waits until one of those signals has arrived.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};
void announceAndWaitForStop(const std::string& url, const std::string& caFile, StopSignals& stopSignals);

// Sets (or removes) a variable of the process's environment, where getenv and the
// libraries the program uses read it. No other thread may read the environment meanwhile.
void setEnvironmentVariable(const char* name, const std::string& value);
void unsetEnvironmentVariable(const char* name);

// True where files have POSIX modes, /proc and fork; the few cases that check those skip
// elsewhere with OVANTRA_SKIP_WITHOUT_POSIX("why").
#ifdef _WIN32
inline constexpr bool kPosixSystem = false;
#else
inline constexpr bool kPosixSystem = true;
#endif
#define OVANTRA_SKIP_WITHOUT_POSIX(why) \
  if (!::ovantra::testing::kPosixSystem) GTEST_SKIP() << (why)

// Lets every other user of the machine read `path` (allow) or no longer (the owner alone): by the
// group's read bit of a POSIX mode, or by an access list on Windows. False when it failed.
bool letOthersRead(const std::string& path, bool allow);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace ovantra::testing
