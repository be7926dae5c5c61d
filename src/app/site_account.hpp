#pragma once
// The streamer's account on the live site, as the site session holds it: signed in or not (the
// session's sign-in cookie), the account's name as the site showed it, and the sign-in window and
// sign-out behind the page's buttons.
//
// Nothing here carries a cookie: only whether a sign-in cookie is there.
//
// Threads: every call may come from any page-call thread. A sign-in runs on a thread of its own
// until its window is done; `changed` is called from whichever thread saw the change.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "room/session_windows.hpp"
#include "room/site_session.hpp"

namespace ovantra::app {

struct AccountStatus {
  bool available = false;  // a person can sign in here (a browser's site session)
  bool signedIn = false;
  std::string name;        // as the site's page showed it; empty: none was read
  bool signingIn = false;  // the sign-in window is open
  // Why the last sign-in window could not do its work (it did not open, say); empty when it
  // did, or when the person closed it. Cleared when the next one opens.
  std::string error;
  bool operator==(const AccountStatus&) const = default;
};

// {"signedIn":false,"name":"","available":true,"signingIn":false,"error":""}
nlohmann::ordered_json accountValue(const AccountStatus& status);

struct SiteAccountOptions {
  std::shared_ptr<room::SiteSession> session;  // whose cookies say whether one is signed in
  std::shared_ptr<room::SessionWindows> windows;
  std::string signInUrl;  // the site's sign-in page
  std::string siteUrl;    // the address whose cookies count (the live origin's front page)
  std::string nameFile;   // where the account's name is kept between runs; empty: in memory only
  std::function<void(const AccountStatus&)> changed;
};

class SiteAccount {
 public:
  explicit SiteAccount(SiteAccountOptions options);
  // Ends a sign-in under way (its window closes) and waits for its thread.
  ~SiteAccount();
  SiteAccount(const SiteAccount&) = delete;
  SiteAccount& operator=(const SiteAccount&) = delete;

  // As the session holds it now; reported through `changed` when it differs from the last report.
  AccountStatus status();
  // Opens the sign-in window and returns at once; the outcome is reported through `changed`. An
  // error when a sign-in window is open already, or the program is ending.
  Status signIn();
  // Forgets the account (the session's store is replaced) and reports the change. An error while
  // the sign-in window is open.
  Status signOut();
  // The program is ending: a sign-in under way gives up, and no new one starts.
  void stop();

 private:
  AccountStatus read();
  void report(const AccountStatus& now);
  void keepName(const std::string& name);
  std::string keptName();

  const SiteAccountOptions options;
  std::mutex mutex;  // guards everything below
  bool signingIn = false;
  bool stopped = false;
  bool reported = false;
  AccountStatus last;
  std::string signInError;
  std::string name;  // the account's name; read from nameFile at first use
  bool nameRead = false;
  std::jthread signInThread;
};

}  // namespace ovantra::app
