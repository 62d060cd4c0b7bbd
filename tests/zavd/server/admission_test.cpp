#include "zavd/server/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

using Clock = Admission::Clock;
using std::chrono::milliseconds;

// With every place taken, a new connection closes the idle one that waited
// longest once it has had its least wait; busy ones (serving a request) are
// passed over, and with none idle the new one is refused.
TEST(AdmissionTest, AFullHouseMakesRoomByClosingTheIdleOneWaitingLongest) {
  auto admission = std::make_shared<Admission>(3, milliseconds(500));
  const auto t0 = Clock::now();
  const auto later = t0 + milliseconds(500);
  std::vector<int> closed;
  std::vector<Admission::Slot> slots;
  for (int i = 0; i < 3; ++i) {
    auto placed = admission->admit([&closed, i] { closed.push_back(i); }, t0);
    ASSERT_TRUE(placed.slot);
    slots.push_back(std::move(*placed.slot));
  }
  ASSERT_TRUE(slots[0].set_busy(true));

  auto fourth = admission->admit([&closed] { closed.push_back(3); }, later).slot;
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
  const auto refused = admission->admit([] {}, later);
  EXPECT_FALSE(refused.slot);
  EXPECT_FALSE(refused.retry_at);
  EXPECT_EQ(closed, std::vector<int>{1});

  // One idle again, with the closer it set last.
  ASSERT_TRUE(slots[2].set_busy(false));
  ASSERT_TRUE(slots[2].set_closer([&closed] { closed.push_back(20); }));
  EXPECT_TRUE(admission->admit([] {}, later).slot);
  EXPECT_EQ(closed, (std::vector<int>{1, 20}));

  // An empty slot is never taken from anyone.
  Admission::Slot none;
  EXPECT_TRUE(none.set_busy(true));
}

// However fast newcomers come, none closes a place before it has had its
// least wait: they are told when to ask again, and a place given back is
// theirs at once.
TEST(AdmissionTest, AYoungPlaceIsNotTakenAndTheNewcomerLearnsWhenToAskAgain) {
  auto admission = std::make_shared<Admission>(2, milliseconds(500));
  const auto t0 = Clock::now();
  int closed = 0;
  auto first = admission->admit([&closed] { ++closed; }, t0).slot;
  auto second = admission->admit([&closed] { ++closed; }, t0 + milliseconds(300)).slot;
  ASSERT_TRUE(first && second);

  const auto early = admission->admit([] {}, t0 + milliseconds(499));
  EXPECT_FALSE(early.slot);
  EXPECT_EQ(early.retry_at, t0 + milliseconds(500));
  // A busy older one does not count: the idle one that waited longest does.
  ASSERT_TRUE(first->set_busy(true));
  EXPECT_EQ(admission->admit([] {}, t0 + milliseconds(600)).retry_at, t0 + milliseconds(800));
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(admission->waiting(), 2u);

  // A place given back is free at once, however young the rest.
  first->release();
  auto third = admission->admit([] {}, t0 + milliseconds(600)).slot;
  EXPECT_TRUE(third);
  // Its own least wait, counted from its own admission.
  const auto fourth = admission->admit([] {}, t0 + milliseconds(800)).slot;
  EXPECT_TRUE(fourth);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(admission->admit([] {}, t0 + milliseconds(800)).retry_at, t0 + milliseconds(1100));
}

}  // namespace
}  // namespace zavd::server
