#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/files.hpp"
#include "platform/windows_text.hpp"

namespace ovantra::platform {

namespace {

using windows::Handle;
using windows::wide;

// 100 ns intervals from 1601-01-01 (FILETIME) to 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;

std::int64_t unixNanoseconds(const FILETIME& time) {
  std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (ticks - kUnixEpochAsFileTime) * 100;
}

// The token user's SID, the account the process runs as.
std::vector<unsigned char> currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  std::vector<unsigned char> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string result = windows::utf8(text);
  LocalFree(text);
  return result;
}

// A security descriptor whose DACL grants the current user full access and nobody anything. It
// is protected, so the folder's inheritable entries (Users, say) are not added to it; a folder's
// entry is inherited by what is made inside.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool folder) : sid(currentUserSid()) {
    if (sid.empty()) return;
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid.data());
    acl.resize(aclSize);
    PACL list = reinterpret_cast<PACL>(acl.data());
    DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    ok = InitializeAcl(list, aclSize, ACL_REVISION) &&
         AddAccessAllowedAceEx(list, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid.data()) &&
         InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  // nullptr when the descriptor could not be made: then nothing private may be written.
  SECURITY_ATTRIBUTES* get() { return ok ? &attributes : nullptr; }

 private:
  std::vector<unsigned char> sid;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  bool ok = false;
};

bool writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Moves `from` over `to`. Windows refuses to replace a file while somebody has it open without
// sharing delete access, as most readers do (a player, the page's fetch, a C runtime stream):
// such reads are short, so the move is tried again for a while (about two seconds at most)
// rather than losing the new file.
bool moveOver(const std::wstring& from, const std::wstring& to) {
  const ULONGLONG giveUp = GetTickCount64() + 2000;
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || GetTickCount64() > giveUp) return false;
    // A folder in the way is refused the same way, and for good.
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    Sleep(attempt < 10 ? 0 : 1);
  }
}

// Through a temporary file beside `target` and MoveFileExW, which replaces the old file in one
// step on the same volume. `security` null: the folder's inherited access.
bool replaceThroughTemporary(const std::wstring& target, std::string_view bytes, SECURITY_ATTRIBUTES* security,
                             bool flush) {
  static std::atomic<unsigned> counter{0};
  std::wstring temporary;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter.fetch_add(1) ^ static_cast<unsigned>(GetTickCount64())) + L".tmp";
    raw = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (raw == INVALID_HANDLE_VALUE) return false;
  bool ok;
  {
    Handle file(raw);
    ok = writeAll(file.get(), bytes);
    if (flush) ok = FlushFileBuffers(file.get()) && ok;
  }
  if (ok) ok = moveOver(temporary, target);
  if (!ok) DeleteFileW(temporary.c_str());
  return ok;
}

// Where a symbolic link (or junction) at `path` ends; `path` itself when it is none or dangles.
std::wstring followLinks(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring final(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n = GetFinalPathNameByHandleW(file.get(), final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path;
    if (n < final.size()) {
      final.resize(n);
      return final;
    }
    final.assign(n + 1, L'\0');
  }
  return path;
}

Error unreadable(std::string_view label, const std::string& path, std::string_view what, DWORD code) {
  return Error{std::string(label) + " " + path + ": cannot " + std::string(what) + ": " + windows::errorText(code),
               static_cast<int>(code), ErrorKind::Failed};
}

Error refused(std::string_view label, const std::string& path, std::string_view problem) {
  return Error{std::string(label) + " " + path + " " + std::string(problem), 0, ErrorKind::Invalid};
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

// Accounts that may read any file anyway: an entry of theirs gives no one anything new.
bool isSystemAccount(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The first account other than `owner` and the system's that the DACL lets read or change the
// file's content or its access; empty when there is none.
std::optional<std::string> otherReader(PACL dacl, const std::string& owner) {
  if (dacl == nullptr) return std::string("Everyone (the file has no access list)");
  constexpr ACCESS_MASK kReadOrChange = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                        GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER | DELETE;
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return std::string("unknown accounts");
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is made inside, not this file
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      return std::string("accounts named by an access entry of type ") + std::to_string(header->AceType);
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if ((allowed->Mask & kReadOrChange) == 0 || isSystemAccount(sid)) continue;
    std::string text = sidText(sid);
    if (text != owner) return text;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(wide(utf8)); }

std::optional<FileStatus> fileStatus(const std::string& path) {
  Handle file(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  FileStatus status;
  status.volume = info.dwVolumeSerialNumber;
  status.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  status.regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && GetFileType(file.get()) == FILE_TYPE_DISK;
  status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.modifiedNanoseconds = unixNanoseconds(info.ftLastWriteTime);
  return status;
}

bool replaceFile(const std::string& path, std::string_view bytes) {
  return replaceThroughTemporary(followLinks(wide(path)), bytes, nullptr, false);
}

bool writePrivateFile(const std::string& path, std::string_view bytes) {
  const std::filesystem::path file = pathFromUtf8(path);
  PrivateSecurity folderSecurity(true);
  if (!folderSecurity.get()) return false;
  std::filesystem::path folder = file.root_path();
  for (const std::filesystem::path& part : file.parent_path().relative_path()) {
    folder /= part;
    if (!CreateDirectoryW(folder.c_str(), folderSecurity.get()) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  PrivateSecurity fileSecurity(false);
  if (!fileSecurity.get()) return false;
  return replaceThroughTemporary(file.wstring(), bytes, fileSecurity.get(), true);
}

bool makePrivateFolder(const std::string& path) {
  const std::filesystem::path target = pathFromUtf8(path);
  PrivateSecurity folderSecurity(true);
  if (!folderSecurity.get()) return false;
  std::filesystem::path folder = target.root_path();
  for (const std::filesystem::path& part : target.relative_path()) {
    if (part.empty()) continue;
    folder /= part;
    if (!CreateDirectoryW(folder.c_str(), folderSecurity.get()) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

UserId currentUser() {
  std::vector<unsigned char> sid = currentUserSid();
  return UserId{sid.empty() ? "" : sidText(sid.data())};
}

Result<std::string> readOwnerOnlyFile(const std::string& path, std::size_t maxBytes, std::string_view label,
                                      const UserId& owner) {
  const std::wstring name = wide(path);
  // A first look before opening: opening a device or a pipe can block or have effects of its own.
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return unreadable(label, path, "open it", GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return refused(label, path, "is not a regular file");

  Handle file(CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return unreadable(label, path, "open it", GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return unreadable(label, path, "read it", GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file.get()) != FILE_TYPE_DISK) {
    return refused(label, path, "is not a regular file");
  }

  PSID fileOwner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               &fileOwner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return unreadable(label, path, "read its access list", code);
  std::unique_ptr<void, decltype(&LocalFree)> descriptorOwner(descriptor, LocalFree);
  const std::string ownerText = sidText(fileOwner);
  if (ownerText != owner.text) {
    return refused(label, path,
                   "belongs to the account " + ownerText + ", not to the user running this program (" + owner.text +
                       ")");
  }
  if (std::optional<std::string> other = otherReader(dacl, owner.text)) {
    return refused(label, path,
                   "can be read or written by other accounts (" + *other +
                       "); make it private to its owner, e.g. icacls FILE /inheritance:r /grant:r %USERNAME%:F");
  }
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return refused(label, path, "is larger than " + sizeText(maxBytes));

  // The size was checked, but the file may grow while it is read: never take in more than the cap.
  std::string bytes(maxBytes + 1, '\0');
  size_t total = 0;
  while (total < bytes.size()) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - total, 1u << 30));
    if (!ReadFile(file.get(), bytes.data() + total, want, &got, nullptr)) {
      return unreadable(label, path, "read it", GetLastError());
    }
    if (got == 0) break;
    total += got;
  }
  if (total > maxBytes) return refused(label, path, "is larger than " + sizeText(maxBytes));
  bytes.resize(total);
  return bytes;
}

WholeFile readWholeFile(const char* name) {
  // The C runtime's descriptors: the bytes as they are (no text mode), not inherited.
  const int file = ::_wopen(pathFromUtf8(name).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (file < 0) return {std::nullopt, "open", errno};
  struct Closer {
    int file;
    ~Closer() { ::_close(file); }
  } closer{file};
  struct _stat64 info {};
  if (::_fstat64(file, &info) != 0) return {std::nullopt, "stat", errno};
  std::string bytes(static_cast<size_t>(info.st_size > 0 ? info.st_size : 0), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size() - filled, 1u << 30));
    const int got = ::_read(file, bytes.data() + filled, chunk);
    if (got < 0) return {std::nullopt, "read", errno};
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return {std::move(bytes)};
}

std::string errorText(int error) {
  char buffer[256];
  std::string reason = strerror_s(buffer, sizeof buffer, error) == 0 ? buffer : "unknown error";
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

}  // namespace ovantra::platform
