#pragma once
// How a program that runs until SIGINT or SIGTERM (the headless host, the browser mode) waits for
// them.
//
// catchStopSignals() comes first in main, before any thread of ours starts: it blocks the two
// signals in the calling thread, so every thread started afterwards inherits the block, and
// installs a handler. The handler matters because a library may have started a thread before
// main ran (WebKit's JavaScriptCore does, at load time); the kernel may hand a signal to such a
// thread, and without a handler the default action would end the process mid-shutdown. The
// handler only passes the signal on to the main thread, which takes it with sigwait (or through
// GLib's own handlers while the GTK loop runs).
//
// On Windows the same calls take Ctrl+C, Ctrl+Break and the closing of the console (a console
// control handler sets an event that the main thread waits for).

#include "base/result.hpp"

namespace ovantra::shell {

Status catchStopSignals();

// A page that goes away mid-answer must not end the program: SIGPIPE is ignored (Windows has no
// such signal; a write to a closed socket fails there).
void ignoreBrokenPipes();

// Ends waitForStopSignal() as a stop signal would, from any thread.
void requestStop();

// Returns once SIGINT or SIGTERM has arrived (also when it arrived before the call). With
// `runGtkLoop` the GTK main loop runs on this thread meanwhile.
void waitForStopSignal(bool runGtkLoop);

}  // namespace ovantra::shell
