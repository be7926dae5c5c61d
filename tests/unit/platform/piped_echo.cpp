// A stand-in for a browser on the DevTools pipe: it reads NUL-ended messages on descriptor 3 and
// answers each on descriptor 4, after a first message that lists its arguments (one per line).
// A message "exit" ends it; with --stay it ignores the end of its input and waits to be ended.
// With "--touch FILE" it only writes its arguments into FILE.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <io.h>
#define readFrom _read
#define writeTo _write
#else
#include <unistd.h>
#define readFrom ::read
#define writeTo ::write
#endif

namespace {

void send(const std::string& message) {
  const std::string framed = message + '\0';
  size_t done = 0;
  while (done < framed.size()) {
    const auto n = writeTo(4, framed.data() + done, static_cast<unsigned>(framed.size() - done));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// The arguments as a browser reads them: on Windows from the wide command line, split as
// CommandLineToArgvW splits it (the narrow argv would be in the ANSI code page).
std::vector<std::string> argumentsOf(int argc, char** argv) {
  std::vector<std::string> arguments;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
    arguments.push_back(text);
  }
  LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
#endif
  return arguments;
}

int main(int argc, char** argv) {
  bool stay = false;
  std::string arguments;
  for (const std::string& argument : argumentsOf(argc, argv)) {
    if (argument == "--stay") stay = true;
    arguments += argument + "\n";
  }
  // Started on its own (no pipes): "--touch FILE" leaves the arguments in FILE and ends.
  const std::vector<std::string> given = argumentsOf(argc, argv);
  if (given.size() == 2 && given[0] == "--touch") {
    std::FILE* file = std::fopen(given[1].c_str(), "wb");
    if (file == nullptr) return 1;
    std::fputs(arguments.c_str(), file);
    std::fclose(file);
    return 0;
  }
  // Its standard output goes nowhere: writing to it must not matter.
  std::fputs("noise on standard output\n", stdout);
  send(arguments);
  std::string pending;
  char chunk[4096];
  for (;;) {
    const auto n = readFrom(3, chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      const std::string message = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (message == "exit") return 0;
      send("echo " + message);
    }
  }
  if (stay) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
