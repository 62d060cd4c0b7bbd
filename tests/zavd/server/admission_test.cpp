#include "zavd/server/admission.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace zavd::server {
namespace {

TEST(AdmissionTest, TheCapIsAQuarterOfTheDescriptorsWithinItsBounds) {
  struct Case {
    uint64_t limit;
    size_t cap;
  };
  const Case cases[] = {{0, 1}, {3, 1}, {512, 128}, {1024, 256}, {1u << 20, 256}};
  for (const auto& c : cases) {
    EXPECT_EQ(unauthenticated_cap(c.limit), c.cap) << c.limit;
  }
}

// With every place taken, a new connection closes the idle one that waited
// longest; busy ones (serving a request) are passed over, and with none idle
// the new one is refused.
TEST(AdmissionTest, AFullHouseMakesRoomByClosingTheIdleOneWaitingLongest) {
  auto admission = std::make_shared<Admission>(3);
  std::vector<int> closed;
  std::vector<Admission::Slot> slots;
  for (int i = 0; i < 3; ++i) {
    auto slot = admission->admit([&closed, i] { closed.push_back(i); });
    ASSERT_TRUE(slot);
    slots.push_back(std::move(*slot));
  }
  ASSERT_TRUE(slots[0].set_busy(true));

  auto fourth = admission->admit([&closed] { closed.push_back(3); });
  ASSERT_TRUE(fourth);
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(admission->waiting(), 3u);
  // The one closed learns it has lost its place; giving it back is harmless.
  EXPECT_FALSE(slots[1].set_busy(true));
  EXPECT_FALSE(slots[1].set_closer([] {}));
  slots[1].release();
  EXPECT_EQ(admission->waiting(), 3u);

  // Every one busy: the next is refused and nobody is closed.
  ASSERT_TRUE(slots[2].set_busy(true));
  ASSERT_TRUE(fourth->set_busy(true));
  EXPECT_FALSE(admission->admit([] {}));
  EXPECT_EQ(closed, std::vector<int>{1});

  // One idle again, with the closer it set last.
  ASSERT_TRUE(slots[2].set_busy(false));
  ASSERT_TRUE(slots[2].set_closer([&closed] { closed.push_back(20); }));
  EXPECT_TRUE(admission->admit([] {}));
  EXPECT_EQ(closed, (std::vector<int>{1, 20}));

  // An empty slot is never taken from anyone.
  Admission::Slot none;
  EXPECT_TRUE(none.set_busy(true));
}

}  // namespace
}  // namespace zavd::server
