#include "app/site_account.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "platform/files.hpp"

namespace ovantra::app {

nlohmann::ordered_json accountValue(const AccountStatus& status) {
  nlohmann::ordered_json value;
  value["signedIn"] = status.signedIn;
  value["name"] = status.name;
  value["available"] = status.available;
  value["signingIn"] = status.signingIn;
  value["error"] = status.error;
  return value;
}

SiteAccount::SiteAccount(SiteAccountOptions options) : options(std::move(options)) {}

SiteAccount::~SiteAccount() { stop(); }

void SiteAccount::stop() {
  std::jthread running;
  {
    std::lock_guard lock(mutex);
    stopped = true;
    running = std::move(signInThread);
  }
  if (running.joinable()) {
    running.request_stop();
    running.join();
  }
}

AccountStatus SiteAccount::status() {
  AccountStatus now = read();
  report(now);
  return now;
}

AccountStatus SiteAccount::read() {
  AccountStatus now;
  now.available = true;
  {
    std::lock_guard lock(mutex);
    now.signingIn = signingIn;
    now.error = signInError;
    // While the window is open the session's browser is the person's: what was known stands.
    if (signingIn) {
      now.signedIn = last.signedIn;
      now.name = last.name;
      return now;
    }
  }
  Result<std::string> header = options.session->cookieHeader(options.siteUrl);
  if (!header) log::line("登录状态读不到: " + header.error().message);
  now.signedIn = header && room::holdsSignInCookie(header.value());
  if (now.signedIn) now.name = keptName();
  return now;
}

void SiteAccount::report(const AccountStatus& now) {
  {
    std::lock_guard lock(mutex);
    if (reported && now == last) return;
    reported = true;
    last = now;
  }
  if (options.changed) options.changed(now);
}

Status SiteAccount::signIn() {
  std::jthread finished;
  {
    std::lock_guard lock(mutex);
    if (stopped) return Error{"程序正在退出"};
    if (signingIn) return Error{"登录窗口已经打开"};
    signingIn = true;
    signInError.clear();
    finished = std::move(signInThread);
  }
  // The sign-in before has ended (signingIn was off); only its last report may still run.
  if (finished.joinable()) finished.join();
  report(read());
  std::lock_guard lock(mutex);
  if (stopped) {
    signingIn = false;
    return Error{"程序正在退出"};
  }
  signInThread = std::jthread([this](std::stop_token stop) {
    Result<room::SignInOutcome> outcome = options.windows->signIn(options.signInUrl, options.siteUrl, stop);
    if (outcome && outcome.value().signedIn) {
      keepName(outcome.value().name);
    }
    const bool failed = !outcome && outcome.error().kind != ErrorKind::Cancelled;
    if (failed) log::line("登录失败: " + outcome.error().message);
    {
      std::lock_guard lock(mutex);
      signingIn = false;
      // The page shows why; the reason comes from the browser layer and holds no cookie.
      if (failed) signInError = "登录失败: " + outcome.error().message;
    }
    report(read());
  });
  return {};
}

Status SiteAccount::signOut() {
  {
    std::lock_guard lock(mutex);
    if (signingIn) return Error{"登录窗口还开着，请先关闭它"};
  }
  Status forgotten = options.windows->signOut();
  keepName("");
  report(read());
  if (!forgotten) {
    log::line("退出登录失败: " + forgotten.error().message);
    return Error{"退出登录失败: " + forgotten.error().message};
  }
  return {};
}

void SiteAccount::keepName(const std::string& newName) {
  {
    std::lock_guard lock(mutex);
    name = newName;
    nameRead = true;
  }
  if (options.nameFile.empty()) return;
  if (newName.empty()) {
    std::error_code ignored;
    std::filesystem::remove(platform::pathFromUtf8(options.nameFile), ignored);
    return;
  }
  const std::string text = nlohmann::json{{"name", newName}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!platform::writePrivateFile(options.nameFile, text)) log::line("账号名没有保存: " + options.nameFile);
}

std::string SiteAccount::keptName() {
  std::lock_guard lock(mutex);
  if (nameRead) return name;
  nameRead = true;
  if (options.nameFile.empty()) return name;
  platform::WholeFile file = platform::readWholeFile(options.nameFile.c_str());
  if (!file.bytes) return name;
  nlohmann::json kept = nlohmann::json::parse(*file.bytes, nullptr, /*allow_exceptions=*/false);
  if (kept.is_object() && kept.contains("name") && kept["name"].is_string()) name = kept["name"].get<std::string>();
  return name;
}

}  // namespace ovantra::app
