// Finding the internal room id in a room page of about 2 MB whose id sits near the end (as on
// the live site, where the room data comes late in the page's scripts). Ours is the search the
// room uses; the reference is a plain memmem scan for the key's literal prefix, the least any
// search has to do. Also shown, for information: a plain unanchored RE2 search.

#include <re2/re2.h>
#include <string.h>

#include <random>
#include <string>

#include "ratio.hpp"
#include "room/room.hpp"

namespace {

const std::string& roomPage() {
  static const std::string page = [] {
    // Markup-like filler with plenty of 'r', quotes, backslashes and near misses of the key.
    std::mt19937 random(7);
    const char* pieces[] = {"<div class=\"room-card\">", "roomInfo", R"(\"room\":\")", "</script>",
                            R"({\"roomIdStr\":1,)", R"("roomId":"123")", "resource", "render ", "\\n"};
    std::string text = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>";
    while (text.size() < 2 * 1024 * 1024 - 4096) {
      text += pieces[random() % std::size(pieces)];
      text += std::to_string(random() % 100000);
    }
    text += R"(<script>self.__pace_f.push([1,"{\"state\":{\"roomStore\":{\"roomInfo\":{\"roomId\":\"7319000000000000001\"}}}}"])</script>)";
    text.append(2048, ' ');
    text += "</body></html>";
    return text;
  }();
  return page;
}

void RoomIdScan(benchmark::State& state) {
  const std::string& page = roomPage();
  for (auto _ : state) {
    auto id = ovantra::room::findInternalRoomId(page);
    benchmark::DoNotOptimize(id);
    if (!id || *id != "7319000000000000001") state.SkipWithError("wrong id");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void MemmemPrefix(benchmark::State& state) {
  const std::string& page = roomPage();
  static const std::string prefix = R"(roomId\":\")";
  for (auto _ : state) {
    const void* found = memmem(page.data(), page.size(), prefix.data(), prefix.size());
    benchmark::DoNotOptimize(found);
    if (!found) state.SkipWithError("not found");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void PlainRe2Search(benchmark::State& state) {
  const std::string& page = roomPage();
  static const RE2 pattern(R"re(roomId\\":\\"(\d+)\\")re");
  for (auto _ : state) {
    std::string id;
    bool found = RE2::PartialMatch(page, pattern, &id);
    benchmark::DoNotOptimize(found);
    if (!found || id != "7319000000000000001") state.SkipWithError("wrong id");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

BENCHMARK(RoomIdScan);
BENCHMARK(MemmemPrefix);
BENCHMARK(PlainRe2Search);

}  // namespace

int main(int argc, char** argv) {
  return ovantra::bench::runWithRatios(
      argc, argv,
      {{"room-id-scan/memmem", "RoomIdScan", "MemmemPrefix"}, {"room-id-plain-re2/memmem", "PlainRe2Search", "MemmemPrefix"}});
}
