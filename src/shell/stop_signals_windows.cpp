#include "shell/stop_signals.hpp"

#include <windows.h>

namespace ovantra::shell {
namespace {

// Manual reset: once set it stays set, so a stop that came before the wait is not lost.
HANDLE stopRequested = nullptr;

// Runs on a thread the system starts for the event. Ctrl+C, Ctrl+Break and the console window's
// closing all stop the program the way SIGINT and SIGTERM do on Linux.
BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(stopRequested);
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns: give the shutdown on the main
        // thread the few seconds the system allows.
        Sleep(4000);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

Status catchStopSignals() {
  stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopRequested == nullptr) return Error{"cannot make the stop event"};
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) return Error{"cannot catch Ctrl+C"};
  return {};
}

void ignoreBrokenPipes() {}

void requestStop() { SetEvent(stopRequested); }

void waitForStopSignal(bool /*runGtkLoop: there is no GTK on Windows*/) {
  WaitForSingleObject(stopRequested, INFINITE);
}

}  // namespace ovantra::shell
