#include "test_support.hpp"

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as Asio needs
#include <windows.h>
#include <sddl.h>
#endif
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/files.hpp"

namespace ovantra::testing {

std::string gzip(std::string_view data, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

namespace {

std::string toPem(auto writer) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  writer(bio.get());
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!extension) throw std::runtime_error("X509V3_EXT_conf_nid");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate makeTestCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("EVP_EC_gen");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  long serial = static_cast<long>(std::random_device{}() & 0x7fffffff);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  std::string commonName = "Ovantra test " + std::to_string(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("X509_sign");

  TestCertificate result;
  result.directory = makeScratchFolder("ovantra-cert-").string();
  result.certFile = result.directory + "/cert.pem";
  result.keyFile = result.directory + "/key.pem";
  result.certPem = toPem([&](BIO* bio) { PEM_write_bio_X509(bio, cert.get()); });
  result.keyPem =
      toPem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  std::ofstream(result.certFile) << result.certPem;
  std::ofstream(result.keyFile) << result.keyPem;
  return result;
}

const TestCertificate& sharedTestCertificate() {
  // Removes the certificate's folder when the program ends.
  struct Owned {
    TestCertificate certificate = makeTestCertificate();
    ~Owned() {
      std::error_code ignored;
      std::filesystem::remove_all(certificate.directory, ignored);
    }
  };
  static const Owned owned;
  return owned.certificate;
}

std::filesystem::path makeScratchFolder(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 draw((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name += kAlphabet[draw() % (sizeof kAlphabet - 1)];
    std::filesystem::path folder = base / name;
    std::error_code error;
    // create_directory is false for a name that exists already: that one belongs to somebody
    // else, so another name is drawn.
    if (std::filesystem::create_directory(folder, error)) {
      // Like mkdtemp's folders: for the current user alone (Windows keeps its own access lists).
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
      return folder;
    }
    if (error) throw std::runtime_error("cannot make a folder in " + base.string() + ": " + error.message());
  }
  throw std::runtime_error("no free scratch folder name in " + base.string());
}

struct StopSignals::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
};

StopSignals::StopSignals() : impl(std::make_unique<Impl>()) {}
StopSignals::~StopSignals() = default;

void StopSignals::wait() {
  // A signal that came before the wait is kept by the set and completes it at once.
  impl->signals.async_wait([](const boost::system::error_code&, int) {});
  impl->io.run();
}

void announceAndWaitForStop(const std::string& url, const std::string& caFile, StopSignals& stopSignals) {
  std::printf("url %s\nca %s\n", url.c_str(), caFile.c_str());
  std::fflush(stdout);
  stopSignals.wait();
}

void setEnvironmentVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  // The CRT's copy and the process's own (which curl reads) both change.
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnvironmentVariable(const char* name) {
#ifdef _WIN32
  // An empty value removes the variable there.
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

bool letOthersRead(const std::string& path, bool allow) {
#ifdef _WIN32
  // A protected list: the owner in full and, when allowed, everyone (S-1-1-0) reading.
  const std::string sddl = "D:P(A;;FA;;;" + platform::currentUser().text + ")" + (allow ? "(A;;FR;;;WD)" : "");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  const bool set = SetFileSecurityW(platform::pathFromUtf8(path).c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
  LocalFree(descriptor);
  return set;
#else
  std::error_code error;
  std::filesystem::permissions(path, std::filesystem::perms::group_read,
                               allow ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove,
                               error);
  return !error;
#endif
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace ovantra::testing
