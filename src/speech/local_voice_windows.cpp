#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <sapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "speech/local_voice.hpp"
#include "speech/wav.hpp"

// SAPI 5 without ATL and sphelper.h (MinGW has neither): the few helpers they would give are
// written out here. Every call makes its own COM objects in its own thread's apartment, so that
// nothing COM crosses threads; what is remembered between calls is plain data (the voice's token
// id and description).

namespace ovantra::speech {
namespace {

// The clips' format: what SAPI is asked to write (it converts from the engine's own format).
constexpr PcmFormat kFormat{22050, 1, 16};

// SPDFID_WaveFormatEx, which sapi.h declares but no MinGW library defines: the stream's format is
// the WAVEFORMATEX given with it. A name of our own, so that it cannot clash with a library's.
constexpr GUID kWaveFormatExId = {0xC31ADBAE, 0x527F, 0x4FF5, {0xA2, 0x30, 0xF6, 0x2B, 0xB6, 0x1F, 0xF7, 0x0C}};

// The voices' Language attribute holds LCIDs in hex: Chinese (PRC) first, then Taiwan and Hong
// Kong, whose voices read the same characters (in their own accents).
constexpr const wchar_t* kChineseVoices[] = {L"Language=804", L"Language=404", L"Language=C04"};

// How long one wait for the voice lasts before the deadline and the stop request are looked at.
constexpr DWORD kWaitSliceMs = 100;

// A COM interface pointer that is released on every way out.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* get() const { return pointer; }
  T* operator->() const { return pointer; }
  explicit operator bool() const { return pointer != nullptr; }
  // For the calls that hand out an interface: whatever was held is released first.
  T** out() {
    reset();
    return &pointer;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }

 private:
  void reset() {
    if (pointer) pointer->Release();
    pointer = nullptr;
  }
  T* pointer = nullptr;
};

// COM for the calling thread, for as long as the call runs. Any thread may call LocalVoice: one
// that has not joined an apartment joins the multithreaded one and leaves it at the end; one that
// already lives in a single-threaded apartment (RPC_E_CHANGED_MODE) stays in it, and is not
// uninitialised by us. Declared before the call's COM pointers, so that it ends after them.
class ComApartment {
 public:
  ComApartment() : result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result)) CoUninitialize();  // S_OK and S_FALSE both count a CoInitializeEx
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool usable() const { return SUCCEEDED(result) || result == RPC_E_CHANGED_MODE; }
  HRESULT status() const { return result; }

 private:
  HRESULT result;
};

std::string hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// "本地语音: <what> 失败 (0x…)"
Error comFailure(const char* what, HRESULT result) {
  return Error{std::string("本地语音: ") + what + " 失败 (" + hex(result) + ")", static_cast<int>(result)};
}

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring text(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
  return text;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Whether the text has a character that is neither white space (also the ideographic space and
// the zero-width ones) nor a control character.
bool hasSomethingToSay(const std::wstring& text) {
  return std::any_of(text.begin(), text.end(), [](wchar_t c) {
    if (c <= L' ' || (c >= 0x7F && c <= 0xA0)) return false;
    return c != 0x3000 && c != 0xFEFF && c != 0x200B && c != 0x200C && c != 0x200D && c != 0x2028 && c != 0x2029;
  });
}

// A string SAPI allocated, as std::wstring; the allocation is freed.
std::wstring taken(wchar_t* text) {
  std::wstring out = text ? text : L"";
  CoTaskMemFree(text);
  return out;
}

// The voice this machine would speak with.
struct Found {
  std::wstring id;  // the token's id, as ISpObjectToken::SetId takes it
  std::string description;
};

// A token's voice, when this machine can speak with it: the token's CLSID value names the
// engine's COM class, and the class can be loaded (in this process's bitness). A token without
// one is no voice: Wine lists "Wine Default Voice", which has neither engine nor values.
std::optional<Found> usableVoice(ISpObjectToken* token) {
  wchar_t* engine = nullptr;
  if (FAILED(token->GetStringValue(L"CLSID", &engine)) || !engine) {
    CoTaskMemFree(engine);
    return std::nullopt;
  }
  CLSID engineClass{};
  const bool named = SUCCEEDED(CLSIDFromString(engine, &engineClass));
  CoTaskMemFree(engine);
  if (!named) return std::nullopt;
  // Loads the engine's DLL without making an engine (which would load its voice data).
  Com<IClassFactory> factory;
  if (FAILED(CoGetClassObject(engineClass, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                              factory.outVoid()))) {
    return std::nullopt;
  }
  wchar_t* id = nullptr;
  if (FAILED(token->GetId(&id)) || !id) {
    CoTaskMemFree(id);
    return std::nullopt;
  }
  Found found{taken(id), {}};
  // The default value of the token's key is its description, e.g. "Microsoft Huihui Desktop -
  // Chinese (Simplified)"; without one, the last part of the id.
  wchar_t* description = nullptr;
  if (SUCCEEDED(token->GetStringValue(nullptr, &description)) && description && *description) {
    found.description = utf8(taken(description));
  } else {
    CoTaskMemFree(description);
    const size_t slash = found.id.find_last_of(L'\\');
    found.description = utf8(slash == std::wstring::npos ? found.id : found.id.substr(slash + 1));
  }
  return found;
}

struct Search {
  std::optional<Found> voice;  // the first usable one
  ULONG listed = 0;            // how many tokens were looked at
};

// The first usable voice whose token has `attributes` (nullptr: any voice).
Result<Search> firstVoice(ISpObjectTokenCategory* category, const wchar_t* attributes) {
  Com<IEnumSpObjectTokens> tokens;
  HRESULT result = category->EnumTokens(attributes, nullptr, tokens.out());
  // SPERR_NOT_FOUND and friends: the category's key is missing, which is "no voices" too.
  if (FAILED(result) || !tokens) return Search{};
  ULONG count = 0;
  result = tokens->GetCount(&count);
  if (FAILED(result)) return comFailure("列出语音", result);
  Search search;
  for (ULONG i = 0; i < count; ++i) {
    Com<ISpObjectToken> token;
    if (FAILED(tokens->Item(i, token.out())) || !token) continue;
    ++search.listed;
    search.voice = usableVoice(token.get());
    if (search.voice) break;
  }
  return search;
}

// A Chinese voice when one is installed, otherwise SAPI's default voice (the one picked in the
// control panel), otherwise the first voice that works; Invalid "本地语音未安装 (…)" when SAPI or
// every voice is missing.
Result<Found> findVoice() {
  ComApartment apartment;
  if (!apartment.usable()) return comFailure("COM 初始化", apartment.status());
  // The voice object first: without it there is no SAPI to speak with at all.
  Com<ISpVoice> voice;
  HRESULT result = CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, voice.outVoid());
  if (FAILED(result)) {
    return Error{"本地语音未安装 (系统没有 SAPI, " + hex(result) + ")", static_cast<int>(result), ErrorKind::Invalid};
  }
  const Error none{"本地语音未安装 (系统没有语音)", 0, ErrorKind::Invalid};
  Com<ISpObjectTokenCategory> category;
  result = CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL, IID_ISpObjectTokenCategory,
                            category.outVoid());
  if (FAILED(result)) return comFailure("打开语音列表", result);
  if (FAILED(category->SetId(SPCAT_VOICES, FALSE))) return none;  // the category's key is missing
  for (const wchar_t* attributes : kChineseVoices) {
    Result<Search> chinese = firstVoice(category.get(), attributes);
    if (!chinese) return chinese.error();
    if (chinese.value().voice) return std::move(*chinese.value().voice);
  }
  Com<ISpObjectToken> standard;
  if (SUCCEEDED(voice->GetVoice(standard.out())) && standard) {
    if (std::optional<Found> found = usableVoice(standard.get())) return std::move(*found);
  }
  Result<Search> any = firstVoice(category.get(), nullptr);
  if (!any) return any.error();
  if (any.value().voice) return std::move(*any.value().voice);
  if (any.value().listed == 0) return none;
  return Error{"本地语音未安装 (系统没有可用的语音)", 0, ErrorKind::Invalid};
}

// The streamer's prosody as SAPI takes it.
// Rate: SAPI's -10..10 is logarithmic, +10 three times the voice's speed and -10 a third of it
// (SAPI's documentation of ISpVoice::SetRate), so the rate is 10 * log3 of the speed factor that
// tts::Prosody means: -50% (half speed) gives -6, +100% (twice the speed) +6. A straight line
// with +100% at +10 would speak three times as fast as the online voice at the same setting.
long sapiRate(int ratePercent) {
  const double factor = std::max(0.1, (100.0 + ratePercent) / 100.0);
  return std::clamp(std::lround(10.0 * std::log(factor) / std::log(3.0)), -10L, 10L);
}

// Volume: SAPI's 0..100 is a share of the voice's full loudness, which is also its default; it
// cannot go above it. So 0 is 100, -50 is 50, and everything above 0 stays at 100.
USHORT sapiVolume(int volumePercent) { return static_cast<USHORT>(std::clamp(100 + volumePercent, 0, 100)); }

// Pitch: SAPI changes it only through its XML markup (<pitch absmiddle=…/>); viewers' text is
// always spoken as plain text (SPF_IS_NOT_XML), so that what a viewer types is never taken as
// markup, and the pitch is left as the voice has it.

// The voice's token from its id, as sphelper's SpGetTokenFromId makes it.
Status useVoice(ISpVoice* voice, const std::wstring& id) {
  Com<ISpObjectToken> token;
  HRESULT result = CoCreateInstance(CLSID_SpObjectToken, nullptr, CLSCTX_ALL, IID_ISpObjectToken, token.outVoid());
  if (FAILED(result)) return comFailure("读取语音", result);
  result = token->SetId(nullptr, id.c_str(), FALSE);
  if (FAILED(result)) return comFailure("读取语音", result);
  result = voice->SetVoice(token.get());
  if (FAILED(result)) return comFailure("选择语音", result);
  return {};
}

// The format the stream holds: the one it was given, unless SAPI says otherwise.
PcmFormat streamFormat(ISpStream* stream) {
  PcmFormat format = kFormat;
  GUID kind{};
  WAVEFORMATEX* wave = nullptr;
  if (SUCCEEDED(stream->GetFormat(&kind, &wave)) && wave && IsEqualGUID(kind, kWaveFormatExId) &&
      wave->wFormatTag == WAVE_FORMAT_PCM && wave->nChannels > 0 && wave->wBitsPerSample % 8 == 0 &&
      wave->wBitsPerSample > 0) {
    format = PcmFormat{static_cast<std::uint32_t>(wave->nSamplesPerSec), wave->nChannels, wave->wBitsPerSample};
  }
  CoTaskMemFree(wave);
  return format;
}

// The bytes an in-memory stream holds.
Result<std::string> streamBytes(IStream* stream) {
  STATSTG stat{};
  HRESULT result = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(result)) return comFailure("读取声音", result);
  HGLOBAL memory = nullptr;
  result = GetHGlobalFromStream(stream, &memory);
  if (FAILED(result)) return comFailure("读取声音", result);
  const SIZE_T size = std::min<SIZE_T>(static_cast<SIZE_T>(stat.cbSize.QuadPart), GlobalSize(memory));
  if (size == 0) return std::string();
  const void* bytes = GlobalLock(memory);
  if (!bytes) return comFailure("读取声音", HRESULT_FROM_WIN32(GetLastError()));
  std::string out(static_cast<const char*>(bytes), size);
  GlobalUnlock(memory);
  return out;
}

}  // namespace

struct LocalVoice::System {
  std::mutex mutex;  // guards the two below
  std::optional<Status> found;
  Found voice;
};

LocalVoice::LocalVoice(LocalVoiceOptions options) : options(std::move(options)), system(std::make_unique<System>()) {}

LocalVoice::~LocalVoice() = default;

Status LocalVoice::available() {
  std::lock_guard lock(system->mutex);
  if (system->found) return *system->found;
  Result<Found> voice = findVoice();
  if (voice) {
    system->voice = std::move(voice).value();
    system->found = Status{};
  } else if (voice.error().kind == ErrorKind::Invalid) {
    system->found = voice.error();  // "本地语音未安装 (…)"
  } else {
    Error failed = voice.error();  // "本地语音: <step> 失败 (0x…)"
    const std::string prefix = "本地语音: ";
    if (failed.message.rfind(prefix, 0) == 0) failed.message.erase(0, prefix.size());
    failed.message = "本地语音不可用 (" + failed.message + ")";
    system->found = failed;
  }
  return *system->found;
}

std::string LocalVoice::voiceName() {
  if (!available()) return {};
  std::lock_guard lock(system->mutex);
  return system->voice.description;
}

Result<std::string> LocalVoice::speak(const std::string& text, const tts::Prosody& prosody,
                                      std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  const std::wstring words = wide(text);
  if (!hasSomethingToSay(words)) return Error{"没有可读的文字", 0, ErrorKind::Invalid};
  if (Status ready = available(); !ready) return ready.error();
  std::wstring voiceId;
  {
    std::lock_guard lock(system->mutex);
    voiceId = system->voice.id;
  }
  if (stop.stop_requested()) return Error{"本地语音: 已取消", 0, ErrorKind::Cancelled};
  if (std::chrono::steady_clock::now() >= deadline) return Error{"本地语音: 超时", 0, ErrorKind::Timeout};

  ComApartment apartment;  // first in, last out: the pointers below are released before it ends
  if (!apartment.usable()) return comFailure("COM 初始化", apartment.status());
  Com<ISpVoice> voice;
  HRESULT result = CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, voice.outVoid());
  if (FAILED(result)) return comFailure("创建 SpVoice", result);
  if (Status chosen = useVoice(voice.get(), voiceId); !chosen) return chosen.error();

  // The voice writes into memory: an HGLOBAL stream, wrapped in an SpStream that tells SAPI its
  // wave format (the base stream itself is raw PCM, with no header).
  Com<IStream> memory;
  result = CreateStreamOnHGlobal(nullptr, TRUE, memory.out());
  if (FAILED(result)) return comFailure("创建内存流", result);
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = kFormat.channels;
  format.nSamplesPerSec = kFormat.sampleRate;
  format.wBitsPerSample = kFormat.bitsPerSample;
  format.nBlockAlign = static_cast<WORD>(kFormat.channels * kFormat.bitsPerSample / 8);
  format.nAvgBytesPerSec = kFormat.sampleRate * format.nBlockAlign;
  format.cbSize = 0;
  Com<ISpStream> output;
  result = CoCreateInstance(CLSID_SpStream, nullptr, CLSCTX_ALL, IID_ISpStream, output.outVoid());
  if (FAILED(result)) return comFailure("创建 SpStream", result);
  result = output->SetBaseStream(memory.get(), kWaveFormatExId, &format);
  if (FAILED(result)) return comFailure("设置声音格式", result);
  // FALSE: the voice converts what its engine makes to the stream's format (a stream's format
  // cannot change anyway; the format is read back below all the same).
  result = voice->SetOutput(output.get(), FALSE);
  if (FAILED(result)) return comFailure("设置声音输出", result);
  result = voice->SetRate(sapiRate(prosody.ratePercent));
  if (FAILED(result)) return comFailure("设置语速", result);
  result = voice->SetVolume(sapiVolume(prosody.volumePercent));
  if (FAILED(result)) return comFailure("设置音量", result);

  // SPF_IS_NOT_XML: the viewer's text is read as it stands, markup and all.
  result = voice->Speak(words.c_str(), SPF_ASYNC | SPF_IS_NOT_XML, nullptr);
  if (FAILED(result)) return comFailure("朗读", result);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD slice = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, kWaitSliceMs));
    result = voice->WaitUntilDone(slice);
    if (result == S_OK) break;
    const bool failed = FAILED(result);
    const bool stopped = stop.stop_requested();
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (failed || stopped || late) {
      // Stops the voice at once; the objects are released on the way out.
      voice->Speak(nullptr, SPF_PURGEBEFORESPEAK, nullptr);
      if (failed) return comFailure("朗读", result);
      if (stopped) return Error{"本地语音: 已取消", 0, ErrorKind::Cancelled};
      return Error{"本地语音: 超时", 0, ErrorKind::Timeout};
    }
  }
  SPVOICESTATUS status{};
  if (SUCCEEDED(voice->GetStatus(&status, nullptr)) && FAILED(status.hrLastResult)) {
    return comFailure("朗读", status.hrLastResult);
  }
  const PcmFormat written = streamFormat(output.get());
  Result<std::string> pcm = streamBytes(memory.get());
  if (!pcm) return pcm.error();
  std::string samples = std::move(pcm).value();
  samples.resize(samples.size() - samples.size() % (written.channels * written.bitsPerSample / 8));
  if (samples.empty()) return Error{"本地语音: 语音没有发出声音"};
  return wavFromPcm(samples, written);
}

}  // namespace ovantra::speech
