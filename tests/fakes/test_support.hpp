#pragma once
// Helpers shared by the tests and the loopback fakes.

#include <csignal>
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

// For the stand-alone fakes: blocks SIGINT and SIGTERM in the calling thread (call it before any
// server thread starts, so they inherit the mask), and later prints the fake's contract lines
// "url <url>" and "ca <pem>" and waits until one of those signals arrives.
sigset_t blockStopSignals();
void announceAndWaitForStop(const std::string& url, const std::string& caFile, const sigset_t& stopSignals);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace ovantra::testing
