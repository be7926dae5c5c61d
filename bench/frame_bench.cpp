// The receive path of one pushed frame against gunzip alone on the same payload.
#include <benchmark/benchmark.h>

#include "protobuf/frame.hpp"
#include "ratio.hpp"
#include "sample_frames.hpp"

namespace {

const std::string& frameBytes() {
  static const std::string frame = ovantra::testing::sampleFrame(20, 6);
  return frame;
}

void BM_ReceivePath(benchmark::State& state) {
  using namespace ovantra::protobuf;
  const std::string& bytes = frameBytes();
  for (auto _ : state) {
    douyin::PushFrame frame = decodeFrame(bytes);
    douyin::Response response = unpackPayload(frame.payload());
    uint64_t seen = 0;
    for (const douyin::Message& message : response.messageslist()) {
      const std::string& method = message.method();
      if (method == "WebcastChatMessage") {
        seen += decodeChatMessage(message.payload()).user().nickname().size();
      } else if (method == "WebcastGiftMessage") {
        seen += decodeGiftMessage(message.payload()).combocount();
      } else if (method == "WebcastLikeMessage") {
        seen += decodeLikeMessage(message.payload()).total();
      } else if (method == "WebcastMemberMessage") {
        seen += decodeMemberMessage(message.payload()).user().nickname().size();
      }
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReceivePath);

void BM_Gunzip(benchmark::State& state) {
  douyin::PushFrame frame = ovantra::protobuf::decodeFrame(frameBytes());
  const std::string payload = frame.payload();
  for (auto _ : state) {
    auto plain = ovantra::protobuf::degzip(payload);
    benchmark::DoNotOptimize(plain.value().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_Gunzip);

}  // namespace

int main(int argc, char** argv) {
  return ovantra::bench::runWithRatios(argc, argv, {{"receive-path/gunzip", "BM_ReceivePath", "BM_Gunzip"}});
}
