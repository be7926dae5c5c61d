#include "room/recent_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protobuf/event_records.hpp"

namespace ovantra::room {
namespace {

TEST(RecentMessages, ARepeatWithinTheLastIdsIsPassedOverAndTheOldestAreForgotten) {
  struct Step {
    std::uint64_t id;
    bool first;
  };
  // Room for three ids.
  const std::vector<Step> steps = {
      {1, true}, {1, false}, {0, true}, {0, true},  // no id: always new, never remembered
      {2, true}, {3, true},  {1, false},            // remembered: 1, 2, 3
      {4, true},                                    // 2, 3, 4: 1 is forgotten
      {2, false}, {3, false}, {1, true},            // 3, 4, 1
      {2, true},                                    // 4, 1, 2
  };
  RecentMessages recent(3);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(recent.firstSight(steps[i].id), steps[i].first) << "step " << i << ", id " << steps[i].id;
  }
}

TEST(RecentMessages, HoldsFourThousandNinetySixIdsByDefault) {
  RecentMessages recent;
  for (std::uint64_t id = 1; id <= RecentMessages::kDefaultCapacity; ++id) ASSERT_TRUE(recent.firstSight(id));
  EXPECT_FALSE(recent.firstSight(1));
  EXPECT_FALSE(recent.firstSight(RecentMessages::kDefaultCapacity));
  EXPECT_TRUE(recent.firstSight(RecentMessages::kDefaultCapacity + 1));
  EXPECT_TRUE(recent.firstSight(1));  // the oldest went to make room
}

TEST(CommonMessageId, IsReadFromTheRecordsCommonPart) {
  struct Case {
    const char* name;
    std::string payload;
    std::uint64_t id;
  };
  const std::vector<Case> table = {
      {"common with an id", std::string("\x0a\x02\x10\x4d", 4), 77},
      {"after other fields", std::string("\x12\x01x\x0a\x03\x10\xac\x02", 9), 300},
      {"common without one", std::string("\x0a\x02\x08\x01", 4), 0},
      {"no common", std::string("\x12\x01x", 3), 0},
      {"empty", "", 0},
      // Like every decoder: what arrived whole counts, a cut value does not.
      {"cut after the id", std::string("\x0a\x05\x10\x4d", 4), 77},
      {"cut inside the id", std::string("\x0a\x05\x10\xac", 4), 0},
  };
  for (const Case& c : table) EXPECT_EQ(protobuf::commonMessageId(c.payload), c.id) << c.name;
}

}  // namespace
}  // namespace ovantra::room
