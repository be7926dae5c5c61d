/*
 * Runs a child process over two anonymous pipes, starts detached programs, and holds a lock file
 * open as a folder lock. PipedChild::start builds the pipes, the list of handles to pass on and
 * the command line, then puts the suspended process into a job before letting it run. Afterwards
 * write and read move bytes, closeWriting signals the end of input, and end or endedWithin settles
 * the exit, recorded in System::ended so that it is handled once. The raw handles in System have
 * no destructor of their own: start closes them when it fails, the PipedChild destructor
 * otherwise.
 */
#include <windows.h>

#include <cstring>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/windows_text.hpp"

namespace ovantra::platform {

using windows::wide;

namespace {

// The default argument is evaluated at each call, so it picks up the code of the Windows call that
// just failed. Call it before anything else that may change the last error.
Error systemError(const std::string& what, DWORD code = GetLastError()) {
  return Error{what + ": " + windows::errorText(code), static_cast<int>(code)};
}

// One argument as CommandLineToArgvW and the C runtime split it again: quoted when it holds a
// space, a tab or a quote or is empty; a backslash run is doubled before a quote it precedes.
void appendArgument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line.push_back(L' ');
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // The run is doubled and one more backslash escapes the quote itself: a\"b has a run of 1, so
    // 2 * 1 + 1 = 3 backslashes come before the quote.
    if (c == L'"') line.append(2 * backslashes + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, L'\\');
  line.push_back(L'"');
}

// The C runtime's hand-over of descriptors to a child (what its start-up code reads from
// lpReserved2): the count, a flag byte per descriptor, then the handles, packed.
std::vector<unsigned char> descriptorTable(const std::vector<HANDLE>& handles, const std::vector<unsigned char>& flags) {
  const int count = static_cast<int>(handles.size());
  // Needs one flag per handle. With five handles of 8 bytes this is 4 + 5 * 9 = 49 bytes; the
  // handles then start at offset 9, which is unaligned, hence memcpy rather than a cast.
  std::vector<unsigned char> table(sizeof(int) + handles.size() * (1 + sizeof(HANDLE)));
  std::memcpy(table.data(), &count, sizeof count);
  std::memcpy(table.data() + sizeof count, flags.data(), flags.size());
  std::memcpy(table.data() + sizeof count + flags.size(), handles.data(), handles.size() * sizeof(HANDLE));
  return table;
}

constexpr unsigned char kOpen = 0x01, kPipe = 0x08, kDevice = 0x40;

}  // namespace

// A null toChild means writing is closed, and a null job means that none could be made. Once ended
// is set, the process is not waited for or terminated again.
struct PipedChild::System {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE toChild = nullptr;
  HANDLE fromChild = nullptr;
  bool ended = false;
};

Result<std::unique_ptr<PipedChild>> PipedChild::start(const std::string& program,
                                                       const std::vector<std::string>& arguments) {
  auto system = std::make_unique<System>();
  // Made uninheritable; the child's ends alone are marked inheritable, and only they and the
  // null devices are handed over (the handle list below), so no other handle of ours leaks.
  HANDLE childReads = nullptr, childWrites = nullptr;
  if (!CreatePipe(&childReads, &system->toChild, nullptr, 0)) return systemError("pipe");
  // Our copies of the child's ends must go once it has started: while we still held a write end of
  // the answer pipe, read would not see the pipe close when the child exits.
  windows::Handle childReadsOwner(childReads);
  if (!CreatePipe(&system->fromChild, &childWrites, nullptr, 0)) {
    CloseHandle(system->toChild);
    return systemError("pipe");
  }
  windows::Handle childWritesOwner(childWrites);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  windows::Handle nullIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
  windows::Handle nullOut(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
  // Closes our two pipe ends. The error is built as the argument, before these closes run, so its
  // code is still that of the failed call.
  auto giveUp = [&](const Error& error) {
    CloseHandle(system->toChild);
    CloseHandle(system->fromChild);
    return error;
  };
  if (!nullIn.valid() || !nullOut.valid()) return giveUp(systemError("NUL"));
  SetHandleInformation(childReads, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(childWrites, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  // The attribute list keeps a pointer to this array, so the array has to outlive the list.
  HANDLE inherited[] = {nullIn.get(), nullOut.get(), childReads, childWrites};
  SIZE_T listSize = 0;
  // This call is expected to fail; it only reports how much memory a list with one attribute
  // takes.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) return giveUp(systemError("start-up attributes"));
  // Declared after listMemory and therefore destroyed before it, so the list is deleted while its
  // memory still exists.
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListOwner() { DeleteProcThreadAttributeList(list); }
  } listOwner{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return giveUp(systemError("start-up attributes"));
  }
  // The position in the table is the descriptor number in the child: 0, 1 and 2 are the null
  // device, 3 is where it reads what write sends, 4 is where it writes what read returns.
  std::vector<unsigned char> table =
      descriptorTable({nullIn.get(), nullOut.get(), nullOut.get(), childReads, childWrites},
                      {kOpen | kDevice, kOpen | kDevice, kOpen | kDevice, kOpen | kPipe, kOpen | kPipe});

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullIn.get();
  startup.StartupInfo.hStdOutput = nullOut.get();
  startup.StartupInfo.hStdError = nullOut.get();
  startup.StartupInfo.cbReserved2 = static_cast<WORD>(table.size());
  startup.StartupInfo.lpReserved2 = table.data();
  startup.lpAttributeList = list;

  const std::wstring programName = wide(program);
  std::wstring line;
  appendArgument(line, programName);
  for (const std::string& argument : arguments) appendArgument(line, wide(argument));

  // The child and its own children end with us: a job that kills them when its last handle, ours,
  // goes.
  system->job = CreateJobObjectW(nullptr, nullptr);
  // Without a job the child is still started; end can then terminate only the process itself, not
  // the children it made.
  if (system->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(system->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  PROCESS_INFORMATION started{};
  // Inheritance must be on for the handle list to work. The child starts suspended so that it
  // cannot create processes before it belongs to the job.
  if (!CreateProcessW(programName.c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr,
                      &startup.StartupInfo, &started)) {
    // Taken before the handles are closed, which could replace the last error.
    const Error error = systemError("cannot start " + program);
    if (system->job) CloseHandle(system->job);
    return giveUp(error);
  }
  if (system->job) AssignProcessToJobObject(system->job, started.hProcess);
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  system->process = started.hProcess;
  return std::unique_ptr<PipedChild>(new PipedChild(std::move(system)));
}

PipedChild::PipedChild(std::unique_ptr<System> system) : system(std::move(system)) {}

// The process handle goes after end, which waits on it. When endedWithin has already seen the
// exit, end returns early, and closing the job here is what stops children left behind.
PipedChild::~PipedChild() {
  end(std::chrono::milliseconds(0));
  if (system->fromChild) CloseHandle(system->fromChild);
  if (system->process) CloseHandle(system->process);
  if (system->job) CloseHandle(system->job);
}

// False can come after part of the bytes has gone out. Once writing is closed, only an empty write
// succeeds.
bool PipedChild::write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!system->toChild) return false;
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so the size is capped before the cast: 4 GiB cast directly
    // would become 0. 2.5 MiB is offered as 1 MiB, 1 MiB and 0.5 MiB when each write takes its
    // whole chunk.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(system->toChild, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// Waits for data and may return less than size, at most 1 MiB a call. A result of 0 does not tell
// an error from the end of the stream.
std::size_t PipedChild::read(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
  if (!ReadFile(system->fromChild, buffer, chunk, &got, nullptr)) return 0;  // closed, or the child ended
  return got;
}

// The child sees the end of its input once the pipe is drained. Nulling the handle makes a second
// call harmless and lets write notice.
void PipedChild::closeWriting() {
  if (system->toChild) CloseHandle(system->toChild);
  system->toChild = nullptr;
}

// Input is closed first, so a child that stops at the end of its input can use the grace period to
// leave by itself. A grace of 0 only checks whether it has already exited.
void PipedChild::end(std::chrono::milliseconds grace) {
  closeWriting();
  if (system->ended) return;
  if (WaitForSingleObject(system->process, static_cast<DWORD>(grace.count())) != WAIT_OBJECT_0) {
    TerminateProcess(system->process, 1);
    // TerminateProcess only asks for the end and returns at once; the wait makes sure the process
    // is gone.
    WaitForSingleObject(system->process, INFINITE);
  }
  // Its own children too (renderers and the like), which the pipe's end would stop later anyway.
  if (system->job) TerminateJobObject(system->job, 1);
  system->ended = true;
}

// Unlike end, this kills nothing: on false the child keeps running and its pipes stay open, so the
// caller may go on or call end.
bool PipedChild::endedWithin(std::chrono::milliseconds limit) {
  if (system->ended) return true;
  if (WaitForSingleObject(system->process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return false;
  closeWriting();
  system->ended = true;
  return true;
}

Status startProgram(const std::string& program, const std::vector<std::string>& arguments) {
  const std::wstring programName = wide(program);
  std::wstring line;
  appendArgument(line, programName);
  for (const std::string& argument : arguments) appendArgument(line, wide(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Nothing inherited; no job: the window outlives this program if it must.
  if (!CreateProcessW(programName.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &started)) {
    return systemError("cannot start " + program);
  }
  // Closing these handles does not stop the program. Success means that the process was created,
  // not that it went on to work.
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return {};
}

struct FolderLock::System {
  HANDLE file = nullptr;
};

Result<std::unique_ptr<FolderLock>> FolderLock::take(const std::string& folder, const std::string& name) {
  const std::string path = folder + "\\" + name;
  // Opened for this process alone (no sharing): a second opener is refused until the handle goes,
  // which it does with the process, however that ends.
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Saved at once, since building the messages below could change the last error.
    const DWORD code = GetLastError();
    // Only this case is Invalid with code 0, so a caller can tell a held lock from a file that
    // cannot be opened.
    if (code == ERROR_SHARING_VIOLATION) return Error{path + " is locked by another process", 0, ErrorKind::Invalid};
    return systemError("cannot open " + path, code);
  }
  auto system = std::make_unique<System>();
  system->file = file;
  return std::unique_ptr<FolderLock>(new FolderLock(std::move(system)));
}

FolderLock::FolderLock(std::unique_ptr<System> system) : system(std::move(system)) {}

// Closing the handle releases the lock; the file stays, so its mere presence does not mean that
// the folder is locked.
FolderLock::~FolderLock() { CloseHandle(system->file); }

}  // namespace ovantra::platform
