// The receive path of one pushed frame against gunzip alone on the same payload. Both keep their
// zlib state and output buffer from frame to frame, as a connection's decoder does, so the
// ratio is what the receive path costs beyond the gunzip it cannot avoid.
#include <benchmark/benchmark.h>

#include "protobuf/event_records.hpp"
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
  FrameDecoder decoder;
  for (auto _ : state) {
    const ReceivedFrame& frame = decoder.decode(bytes);
    uint64_t seen = frame.logId;
    for (const MessageView& message : frame.messages) {
      if (message.method == "WebcastChatMessage") {
        seen += decodeChatEvent(message.payload).nickname.size();
      } else if (message.method == "WebcastGiftMessage") {
        seen += decodeGiftEvent(message.payload).comboCount;
      } else if (message.method == "WebcastLikeMessage") {
        seen += decodeLikeEvent(message.payload).total;
      } else if (message.method == "WebcastMemberMessage") {
        seen += decodeMemberEvent(message.payload).nickname.size();
      }
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReceivePath);

void BM_Gunzip(benchmark::State& state) {
  using namespace ovantra::protobuf;
  const std::string payload(decodePushFrame(frameBytes()).payload);
  Gunzip gunzip;
  for (auto _ : state) {
    if (!gunzip.run(payload)) state.SkipWithError("gunzip failed");
    benchmark::DoNotOptimize(gunzip.output().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_Gunzip);

}  // namespace

int main(int argc, char** argv) {
  return ovantra::bench::runWithRatios(argc, argv, {{"receive-path/gunzip", "BM_ReceivePath", "BM_Gunzip"}});
}
