#pragma once
// Linux only: variables this program sets for the libraries it runs in itself (GTK, WebKit), kept
// apart from the environment it hands to programs that are the person's own (their browser).

#include <string>
#include <vector>

namespace ovantra::platform {

// Sets `name` to `value` unless it is set already: a value the person chose holds. A variable set
// here is left out of environmentAsFound(). Only before the program's threads start, since the
// environment cannot be changed safely while another thread may read it.
void setForThisProgram(const std::string& name, const std::string& value);

// The environment as the program found it ("NAME=value" each): everything but what
// setForThisProgram added. Safe from any thread once the threads have started.
std::vector<std::string> environmentAsFound();

}  // namespace ovantra::platform
