// Proves that the Windows libraries from scripts/windows-deps link into one static .exe and work:
// scripts/windows-deps --check builds this with cmake/mingw-w64-x86_64.cmake and runs it under
// Wine. Each line it prints is one library doing real work; any failure ends it with a non-zero
// status.
#include <curl/curl.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one small job per library and compares the outcome with a value known beforehand. Each job
// hands its verdict to check(), which prints it and counts a miss here, so one broken library does
// not keep the later jobs from running. The GoogleTest case runs last, and its overall result is
// counted as one more check before main turns the counter into the exit status. A plain int is
// enough because check() is called from the main thread alone, never from a worker.
int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest comes back as an empty string, which equals no expected hash, so the caller's
  // comparison reports it.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first: the byte 0xba gives 'b' (11), then 'a' (10).
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

void check_openssl() {
  // The SHA-256 test vector of FIPS 180-2 for "abc".
  const std::string got = sha256_hex("abc");
  check(got == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        std::string("openssl ") + OpenSSL_version(OPENSSL_VERSION) + ": sha256(\"abc\") = " + got);
}

void check_curl() {
  const bool init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  const std::string version = curl_version();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // rfind from position 0 is a prefix test, so the version after the name does not matter.
  const bool tls = info && info->ssl_version && std::string(info->ssl_version).rfind("OpenSSL", 0) == 0;
  const bool zlib = info && info->libz_version;
  CURL* easy = curl_easy_init();
  check(init && easy && tls && zlib, "curl: " + version);
  // The handle has to go before the global cleanup, which ends the library.
  if (easy) curl_easy_cleanup(easy);
  curl_global_cleanup();
}

void check_protobuf() {
  using google::protobuf::Timestamp;
  using google::protobuf::util::TimeUtil;
  Timestamp sent;
  sent.set_seconds(1700000000);
  // All nine digits are in use, so any lost precision shows in the printed text.
  sent.set_nanos(123456789);
  std::string wire;
  Timestamp received;
  const bool round_trip = sent.SerializeToString(&wire) && received.ParseFromString(wire) &&
                          received.seconds() == sent.seconds() && received.nanos() == sent.nanos();
  const std::string text = TimeUtil::ToString(received);
  check(round_trip && text == "2023-11-14T22:13:20.123456789Z",
        "protobuf " + google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION) +
            ": Timestamp round trip over " + std::to_string(wire.size()) + " bytes, " + text);
}

void check_re2() {
  std::string user;
  int count = 0;
  const bool ascii = RE2::FullMatch("gift from alice x3", R"(gift from (\w+) x(\d+))", &user, &count);
  // \p{Han} and case folding need the Unicode tables generated at build time.
  const bool han = RE2::PartialMatch("\xe7\xa4\xbc\xe7\x89\xa9 ok", R"(^\p{Han}+)");
  // The text is two capital sigmas (U+03A3) and the pattern names the small one (U+03C3), so only
  // case folding makes them match.
  const bool fold = RE2::FullMatch("\xce\xa3\xce\xa3", R"((?i)\x{3c3}+)");
  check(ascii && user == "alice" && count == 3 && han && fold,
        "re2: match user=" + user + " count=" + std::to_string(count) +
            ", \\p{Han} " + (han ? "yes" : "no") + ", (?i) Greek sigma " + (fold ? "yes" : "no"));
}

void check_threads() {
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<int> sum{0};
  int done = 0;
  std::vector<std::thread> workers;
  for (int i = 1; i <= 8; ++i) {
    workers.emplace_back([&, i] {
      // Added outside the lock, which the atomic allows; done is a plain int and changes only
      // under the mutex.
      sum += i;
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      ready.notify_one();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers workers that notified before this wait began.
    ready.wait(lock, [&] { return done == 8; });
  }
  // Destroying a thread that is still joinable would terminate the program.
  for (auto& worker : workers) worker.join();
  // 1 + 2 + ... + 8 = 36.
  check(sum == 36, "std::thread: 8 threads, mutex and condition_variable, sum " + std::to_string(sum.load()));
}

TEST(Probe, GoogleTestRunsUnderWine) {
  std::thread worker([] { EXPECT_TRUE(RE2::FullMatch("abc", "a.c")); });
  worker.join();
  EXPECT_EQ(sha256_hex("").substr(0, 8), "e3b0c442");
}

}  // namespace

int main(int argc, char** argv) {
  check_openssl();
  check_curl();
  check_protobuf();
  check_re2();
  check_threads();
  testing::InitGoogleTest(&argc, argv);
  const bool tests = RUN_ALL_TESTS() == 0;
  check(tests, "googletest: RUN_ALL_TESTS");
  std::printf("%s\n", failures == 0 ? "probe: all ok" : "probe: FAILED");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
