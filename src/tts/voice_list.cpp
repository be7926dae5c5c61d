#include "tts/voice_list.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/trust_store.hpp"
#include "log/log.hpp"
#include "net/curl_ca.hpp"
#include "tts/sec_ms_gec.hpp"
#include "tts/speech_protocol.hpp"

namespace ovantra::tts {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kLogPrefix = "voice list: ";

struct BuiltIn {
  const char* shortName;
  const char* gender;
  const char* friendlyName;
  const char* localName;
};

constexpr std::array<BuiltIn, 2> kBuiltIn = {{
    {"zh-CN-XiaoxiaoNeural", "Female", "Microsoft Xiaoxiao Online (Natural) - Chinese (Mainland)", "晓晓"},
    {"zh-CN-YunyangNeural", "Male", "Microsoft Yunyang Online (Natural) - Chinese (Mainland)", "云扬"},
}};

std::string localNameOf(std::string_view shortName) {
  for (const BuiltIn& voice : kBuiltIn)
    if (shortName == voice.shortName) return voice.localName;
  return {};
}

bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

std::string textField(const Json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// 0: zh-CN (its regional variants too, such as zh-CN-liaoning), 1: other Chinese, 2: the rest.
int localeRank(const Voice& voice) {
  const std::string_view locale = voice.locale.empty() ? std::string_view(voice.shortName) : voice.locale;
  if (locale == "zh-CN" || startsWith(locale, "zh-CN-")) return 0;
  if (startsWith(locale, "zh-")) return 1;
  return 2;
}

// ---- HTTPS -------------------------------------------------------------------------------

struct Answer {
  long status = 0;
  std::string date;  // of the last response
  std::string body;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  // A list many times the size of the real one is no list of voices.
  if (answer->body.size() + size * count > (32u << 20)) return 0;
  answer->body.append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view header(data, size * count);
  if (header.substr(0, 5) == "HTTP/") {
    answer->date.clear();
  } else if (header.size() > 5 && strncasecmp(header.data(), "date:", 5) == 0) {
    std::string_view value = header.substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    answer->date = std::string(value);
  }
  return size * count;
}

// One request, given `timeLeft` for all of it (and at most the connect limit to connect).
Result<Answer> getOnce(const std::string& baseUrl, const VoiceListOptions& options, const net::ExtraCertificates* extra,
                       const std::string& host, std::chrono::milliseconds timeLeft) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Error{"cannot create an HTTP client"};
  CURL* curl = handle.get();

  const TokenScheme scheme = acceptedTokenScheme();
  const std::string url = baseUrl + "?trustedclienttoken=" + queryValue(options.clientToken) +
                          "&Sec-MS-GEC=" + secMsGec(scheme, correctedUnixNow(), options.clientToken) +
                          "&Sec-MS-GEC-Version=" + secMsGecVersion(scheme);
  // What the browser extension sends with this request.
  const std::vector<std::string> lines = {
      "Authority: " + host,
      "Sec-CH-UA: \" Not;A Brand\";v=\"99\", \"Microsoft Edge\";v=\"143\", \"Chromium\";v=\"143\"",
      "Sec-CH-UA-Mobile: ?0",
      "Accept: */*",
      "Sec-Fetch-Site: none",
      "Sec-Fetch-Mode: cors",
      "Sec-Fetch-Dest: empty",
      "Accept-Language: en-US,en;q=0.9",
      "Cookie: muid=" + randomHex(16, true) + ";",
  };
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const std::string& line : lines) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return Error{"cannot build the request"};
    headers.release();
    headers.reset(appended);
  }

  Answer answer;
  char errorText[CURL_ERROR_SIZE] = {};
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Every encoding curl can decode, decoded on the fly: one it cannot would spoil the list.
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_USERAGENT, kSpeechUserAgent);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(options.connectTimeout, timeLeft).count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (Status trusted = platform::useSystemTrust(curl); !trusted) return trusted.error();
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_WRITEDATA, &answer);
  set(CURLOPT_HEADERFUNCTION, &collectHeader);
  set(CURLOPT_HEADERDATA, &answer);
  if (extra) {
    set(CURLOPT_SSL_CTX_FUNCTION, &net::addExtraCertificates);
    set(CURLOPT_SSL_CTX_DATA, const_cast<net::ExtraCertificates*>(extra));
  }
  if (setup != CURLE_OK) return Error{std::string("cannot build the request: ") + curl_easy_strerror(setup)};

  CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    // curl words a time-out by the stage it stopped in ("SSL connection timeout", "Connection
    // timed out after ..."); say it one way, so that callers and logs can tell it from a refusal.
    if (result == CURLE_OPERATION_TIMEDOUT) return Error{"timed out: " + text};
    return Error{text};
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// ---- Cache -------------------------------------------------------------------------------

struct CachedList {
  std::string text;
  std::time_t writtenAt = 0;
};

std::optional<CachedList> readCache(const std::string& file) {
  std::optional<platform::FileStatus> info = file.empty() ? std::nullopt : platform::fileStatus(file);
  if (!info || !info->regular) return std::nullopt;
  if (info->size > (32 << 20)) return std::nullopt;
  std::ifstream in(platform::pathFromUtf8(file), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Whole seconds, as stat's st_mtime has them.
  std::int64_t seconds = info->modifiedNanoseconds / 1000000000;
  if (info->modifiedNanoseconds < 0 && info->modifiedNanoseconds % 1000000000 != 0) --seconds;
  return CachedList{text.str(), static_cast<std::time_t>(seconds)};
}

bool fresh(const CachedList& cached) {
  const std::time_t now = std::time(nullptr);
  // A file from the future (the clock was set back) tells nothing about its age.
  return cached.writtenAt <= now &&
         now - cached.writtenAt < std::chrono::duration_cast<std::chrono::seconds>(kVoiceCacheLifetime).count();
}

void note(const std::string& text) { log::line(std::string(kLogPrefix) + text); }

// The cache file holds the list in the page's form together with the address it came from: a
// list of a test's fake service (--speech-url) must not be offered by the program on the real one.
std::string cacheText(const std::string& source, const std::vector<Voice>& voices) {
  return "{\"source\":" + Json(source).dump(-1, ' ', false, Json::error_handler_t::replace) +
         ",\"voices\":" + voicesJson(voices) + "}";
}

Result<std::vector<Voice>> parseCache(const std::string& text, const std::string& source) {
  Json cache = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!cache.is_object()) return Error{"not a JSON object"};
  auto from = cache.find("source");
  if (from == cache.end() || !from->is_string() || from->get<std::string>() != source)
    return Error{"it is not of " + source};
  auto voices = cache.find("voices");
  if (voices == cache.end()) return Error{"it holds no list"};
  return parseVoiceList(voices->dump());
}

}  // namespace

std::string displayNameOf(std::string_view friendlyName, std::string_view shortName, std::string_view locale) {
  constexpr std::string_view kHead = "Microsoft ";
  constexpr std::string_view kTail = " Online";
  if (startsWith(friendlyName, kHead)) {
    std::string_view rest = friendlyName.substr(kHead.size());
    size_t end = rest.find(kTail);
    if (end != std::string_view::npos && end > 0) return std::string(rest.substr(0, end));
  }
  std::string_view name = shortName;
  if (!locale.empty() && startsWith(name, locale) && name.size() > locale.size() && name[locale.size()] == '-') {
    name.remove_prefix(locale.size() + 1);
  } else if (size_t dash = name.rfind('-'); dash != std::string_view::npos) {
    name.remove_prefix(dash + 1);
  }
  constexpr std::string_view kNeural = "Neural";
  if (name.size() > kNeural.size() && name.substr(name.size() - kNeural.size()) == kNeural)
    name.remove_suffix(kNeural.size());
  return std::string(name);
}

std::vector<Voice> builtInVoices() {
  std::vector<Voice> voices;
  for (const BuiltIn& builtIn : kBuiltIn) {
    Voice voice{builtIn.shortName, builtIn.gender, "zh-CN", builtIn.friendlyName, {}, builtIn.localName};
    voice.displayName = displayNameOf(voice.friendlyName, voice.shortName, voice.locale);
    voices.push_back(std::move(voice));
  }
  sortVoices(voices);
  return voices;
}

Result<std::vector<Voice>> parseVoiceList(std::string_view json) {
  Json list = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded()) return Error{"the answer is not JSON"};
  if (!list.is_array()) return Error{std::string("the answer is not a JSON array but ") + list.type_name()};
  std::vector<Voice> voices;
  for (const Json& entry : list) {
    if (voices.size() == kMaxVoices) break;
    if (!entry.is_object()) continue;
    Voice voice;
    voice.shortName = textField(entry, "ShortName");
    if (voice.shortName.empty()) continue;
    voice.gender = textField(entry, "Gender");
    voice.locale = textField(entry, "Locale");
    voice.friendlyName = textField(entry, "FriendlyName");
    voice.displayName = displayNameOf(voice.friendlyName, voice.shortName, voice.locale);
    voice.localName = localNameOf(voice.shortName);
    voices.push_back(std::move(voice));
  }
  if (voices.empty()) return Error{"the answer names no voice"};
  sortVoices(voices);
  return voices;
}

void sortVoices(std::vector<Voice>& voices) {
  std::stable_sort(voices.begin(), voices.end(), [](const Voice& a, const Voice& b) {
    const int rankA = localeRank(a);
    const int rankB = localeRank(b);
    if (rankA != rankB) return rankA < rankB;
    return a.shortName < b.shortName;
  });
}

std::string voicesJson(const std::vector<Voice>& voices) {
  Json list = Json::array();
  for (const Voice& voice : voices) {
    Json entry = {{"ShortName", voice.shortName},       {"DisplayName", voice.displayName},
                  {"Gender", voice.gender},             {"Locale", voice.locale},
                  {"FriendlyName", voice.friendlyName}};
    if (!voice.localName.empty()) entry["LocalName"] = voice.localName;
    list.push_back(std::move(entry));
  }
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> voiceListBaseUrl(std::string_view speechUrl) {
  std::string_view scheme;
  if (startsWith(speechUrl, "wss://")) {
    scheme = "https://";
  } else if (startsWith(speechUrl, "https://")) {
    scheme = "https://";
  } else {
    return Error{"the speech address is not wss:// or https://: " + std::string(speechUrl)};
  }
  std::string_view rest = speechUrl.substr(speechUrl.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return Error{"the speech address names no host: " + std::string(speechUrl)};
  return std::string(scheme) + std::string(authority) + kVoiceListPath;
}

VoiceListOptions voiceListOptionsFrom(const Endpoints& endpoints) {
  VoiceListOptions options;
  options.speechUrl = endpoints.speechUrl;
  options.clientToken = endpoints.speechClientToken;
  options.extraCaFile = endpoints.extraCaFile;
  return options;
}

Result<std::string> fetchVoiceList(const VoiceListOptions& options) {
  Result<std::string> base = voiceListBaseUrl(options.speechUrl);
  if (!base) return base.error();
  const std::string& baseUrl = base.value();
  const size_t hostStart = baseUrl.find("://") + 3;
  const std::string host = baseUrl.substr(hostStart, baseUrl.find('/', hostStart) - hostStart);
  std::optional<net::ExtraCertificates> extra;
  if (!options.extraCaFile.empty()) {
    Result<net::ExtraCertificates> loaded = net::loadExtraCertificates(options.extraCaFile);
    if (!loaded) return loaded.error();
    extra.emplace(std::move(loaded).value());
  }
  const net::ExtraCertificates* extraCertificates = extra ? &*extra : nullptr;

  // The time limit covers the retry too: the page waits for this answer.
  using namespace std::chrono;
  const steady_clock::time_point deadline = steady_clock::now() + options.totalTimeout;
  auto timeLeft = [&] { return std::max(milliseconds(1), duration_cast<milliseconds>(deadline - steady_clock::now())); };
  Result<Answer> answer = getOnce(baseUrl, options, extraCertificates, host, timeLeft());
  if (!answer) return answer.error();
  if (answer.value().status == 403) {
    // As with the speech WebSocket: most likely our token is for another 5-minute window than
    // the service's. Learn its clock and ask once more.
    std::optional<std::time_t> serverTime = parseHttpDate(answer.value().date);
    if (!serverTime) return Error{"HTTP 403 (no usable Date header to correct the clock by)"};
    adjustClockSkew(static_cast<double>(*serverTime));
    answer = getOnce(baseUrl, options, extraCertificates, host, timeLeft());
    if (!answer) return answer.error();
  }
  if (answer.value().status != 200) return Error{"HTTP " + std::to_string(answer.value().status)};
  return std::move(answer.value().body);
}

std::vector<Voice> voices(const VoiceListOptions& options, const std::string& cacheFile) {
  try {
    Result<std::string> source = voiceListBaseUrl(options.speechUrl);
    std::optional<CachedList> cached = source ? readCache(cacheFile) : std::nullopt;
    std::optional<std::vector<Voice>> fromCache;
    if (cached) {
      Result<std::vector<Voice>> parsed = parseCache(cached->text, source.value());
      if (parsed) {
        fromCache = std::move(parsed).value();
      } else {
        note("the cached list is of no use (" + parsed.error().message + ")");
      }
    }
    if (fromCache && fresh(*cached)) return std::move(*fromCache);

    std::string why;
    Result<std::string> body = fetchVoiceList(options);
    if (body) {
      Result<std::vector<Voice>> parsed = parseVoiceList(body.value());
      if (parsed) {
        if (!cacheFile.empty() && !platform::writePrivateFile(cacheFile, cacheText(source.value(), parsed.value())))
          note("cannot write the cache file " + cacheFile);
        return std::move(parsed).value();
      }
      why = parsed.error().message;
    } else {
      why = body.error().message;
    }
    if (fromCache) {
      note("the service's list could not be had (" + why + "); using the cached one");
      return std::move(*fromCache);
    }
    note("the service's list could not be had (" + why + "); offering the built-in voices only");
  } catch (const std::exception& failure) {
    note(std::string("offering the built-in voices only: ") + failure.what());
  } catch (...) {
    note("offering the built-in voices only");
  }
  return builtInVoices();
}

}  // namespace ovantra::tts
