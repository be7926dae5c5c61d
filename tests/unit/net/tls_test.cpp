// The process's TLS client contexts: one per CA set, shared by every connection and thread.

#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace ovantra::net {
namespace {

using Context = std::shared_ptr<boost::asio::ssl::context>;

// A failed load marks the test as failed and returns null, which the callers' ASSERT_TRUE then
// stops on.
Context shared(const std::string& caFile) {
  Result<Context> context = sharedClientTlsContext(caFile);
  EXPECT_TRUE(context) << context.error().message;
  return context ? context.value() : nullptr;
}

TEST(SharedClientTlsContext, OnePerCaSet) {
  const auto first = ovantra::testing::makeTestCertificate();
  const auto second = ovantra::testing::makeTestCertificate();
  Context systemOnly = shared("");
  ASSERT_TRUE(systemOnly);
  // shared_ptr equality compares addresses, so this means the very same context, not an equal one.
  EXPECT_EQ(shared(""), systemOnly);
  Context withFirst = shared(first.certFile);
  ASSERT_TRUE(withFirst);
  EXPECT_EQ(shared(first.certFile), withFirst);
  EXPECT_NE(withFirst, systemOnly);
  EXPECT_NE(shared(second.certFile), withFirst);
}

TEST(SharedClientTlsContext, ChangedCaFileGetsANewContext) {
  const auto certificate = ovantra::testing::makeTestCertificate();
  const auto other = ovantra::testing::makeTestCertificate();
  const std::string caFile = certificate.directory + "/bundle.pem";
  std::ofstream(caFile) << certificate.certPem;
  Context before = shared(caFile);
  EXPECT_EQ(shared(caFile), before);
  // Another certificate written over it (another size, another inode after the rename).
  std::ofstream(caFile + ".new") << certificate.certPem << other.certPem;
  // The path stays the same while the file behind it changes, so a context remembered by path
  // alone would be returned wrongly here.
  std::filesystem::rename(caFile + ".new", caFile);
  Context after = shared(caFile);
  ASSERT_TRUE(after);
  // before is still held, so the new context cannot have landed on its old address by chance.
  EXPECT_NE(after, before);
  EXPECT_EQ(shared(caFile), after);
}

// The second attempt shows that a failure leaves nothing behind that a later call would take for a
// context.
TEST(SharedClientTlsContext, UnreadableCaFileIsAnErrorEveryTime) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<Context> context = sharedClientTlsContext("no-such-folder/ca.pem");
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message.rfind("TLS setup failed: cannot load CA file no-such-folder/ca.pem: ", 0), 0u)
        << context.error().message;
  }
}

TEST(SharedClientTlsContext, ThreadsStartingAtOnceShareOne) {
  const auto certificate = ovantra::testing::makeTestCertificate();
  // Sized before the threads start: each writes its own element and the vector never reallocates,
  // so no lock is needed.
  std::vector<Context> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] { seen[i] = sharedClientTlsContext(certificate.certFile).value(); });
  }
  // All threads must be joined before seen is read.
  for (std::thread& thread : threads) thread.join();
  for (const Context& context : seen) EXPECT_EQ(context, seen[0]);
  // Equality alone would also hold for four null pointers.
  EXPECT_TRUE(seen[0]);
}

}  // namespace
}  // namespace ovantra::net
