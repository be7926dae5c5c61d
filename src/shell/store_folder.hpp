#pragma once
// Where a browser session keeps its store (cookies, local storage, cache): a folder under a root
// folder that stays. Signing out moves the session to a fresh folder, since clearing rows in place
// leaves a cookie in a database's free pages; the old folder is deleted once the browser has let
// go of it, and at the latest at the next start.
//
// The root's file "current" names the folder in use. A root without it keeps the store in itself
// (the layout before sign-out existed), so a sign-in made then is kept.
//
// Not thread-safe: each session calls these from one thread (or under its own lock).

#include <string>

#include "base/result.hpp"

namespace ovantra::shell {

// The folder the store is in now: root/<current> or, without "current", the root itself.
std::string activeStoreFolder(const std::string& root);

// Makes a fresh private folder under `root` (a random name), names it in "current" (replaced whole)
// and gives its path. The folder before it is not touched: deleteStaleStores() does that once the
// browser is done with it.
Result<std::string> switchToFreshStore(const std::string& root);

// Deletes everything under `root` but "current" and the active folder: earlier stores, and the
// files of the store that lived in the root itself. False when something could not be deleted
// (it is tried again at the next call).
bool deleteStaleStores(const std::string& root);

}  // namespace ovantra::shell
