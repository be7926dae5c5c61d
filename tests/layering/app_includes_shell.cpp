// Compiled as part of the app: must fail at the include.
#include "app/app.hpp"
#include "shell/event_hub.hpp"
