/*
 * Exercises the store's paired-device calls: name clean-up, clock-based ids and times, unique
 * token hashes, listing and deletion. Tests act through store() and read the table back with
 * scalar(), so the stored row is checked as well as the returned value. The fixture's m_clock is
 * moved by hand where a time matters.
 */
#include "store_fixture.hpp"
#include "zav_core/ulid.hpp"
#include "zav_store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace zav_core::store {
namespace {

using zav_protocol::types::Device;

class DeviceTest : public StoreFixture {};

TEST_F(DeviceTest, NamesAreTrimmedCutOrDefaulted) {
  struct Case {
    std::string given;
    std::string stored;
  };
  // The limit counts code points, not bytes: 59 p's and two two-byte letters make 61 code points,
  // and the 60 kept take 61 bytes.
  const Case cases[] = {
      {"  Ana's phone \n", "Ana's phone"},
      {"   ", "Device"},
      {"", "Device"},
      {"\xE2\x80\xA8", "Device"},  // line separator
      {std::string(80, 'p'), std::string(60, 'p')},
      {std::string(59, 'p') + "\xC3\xA9\xC3\xA9", std::string(59, 'p') + "\xC3\xA9"},
  };
  // Gives each case its own token hash; a repeated one would break the UNIQUE constraint.
  int n = 0;
  for (const Case& c : cases) {
    auto device = store().create_device(c.given, "hash-" + std::to_string(n++));
    ASSERT_OK(device);
    EXPECT_EQ(device->name, c.stored);
    EXPECT_EQ(scalar("SELECT name FROM devices WHERE id = '" + device->id + "'"), c.stored);
  }
}

TEST_F(DeviceTest, TimesAndIdsComeFromTheStoresClock) {
  auto made = store().create_device("phone", "aa");
  ASSERT_OK(made);
  EXPECT_EQ(made->created_at, zav_test::FakeClock::k_start_ms);
  EXPECT_EQ(ulid_time_ms(made->id), zav_test::FakeClock::k_start_ms);
  m_clock->advance(std::chrono::seconds(5));
  ASSERT_OK(store().touch_device(made->id));
  EXPECT_EQ(scalar("SELECT last_seen_at FROM devices"),
            std::to_string(zav_test::FakeClock::k_start_ms + 5000));
}

TEST_F(DeviceTest, PairedDevicesAreListedTouchedAndRevoked) {
  auto first = store().create_device("first", "aa");
  ASSERT_OK(first);
  EXPECT_EQ(first->last_seen_at, std::nullopt);
  auto second = store().create_device("second", "bb");
  ASSERT_OK(second);
  // Backdating the first device fixes the expected order, newest first.
  exec("UPDATE devices SET created_at = 1 WHERE name = 'first'");

  auto duplicate = store().create_device("third", "aa");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().one_line(), "UNIQUE constraint failed: devices.token_hash");

  ASSERT_OK(store().touch_device(first->id));
  // Touching an unknown id changes nothing and is not an error.
  ASSERT_OK(store().touch_device("no-such-device"));
  auto devices = store().list_devices();
  ASSERT_OK(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0], *second);
  EXPECT_EQ((*devices)[1].name, "first");
  EXPECT_EQ((*devices)[1].created_at, 1);
  EXPECT_TRUE((*devices)[1].last_seen_at.has_value());

  auto hashes = store().device_token_hashes();
  ASSERT_OK(hashes);
  // Sorting keeps the comparison independent of the order the store returns.
  std::sort(hashes->begin(), hashes->end(),
            [](const auto& a, const auto& b) { return a.token_hash < b.token_hash; });
  EXPECT_EQ(*hashes, (DeviceTokenHashes{{"aa", first->id}, {"bb", second->id}}));

  // The second delete finds no row: it still succeeds, but reports false.
  for (bool expected : {true, false}) {
    auto deleted = store().delete_device(first->id);
    ASSERT_OK(deleted);
    EXPECT_EQ(*deleted, expected);
  }
  hashes = store().device_token_hashes();
  ASSERT_OK(hashes);
  EXPECT_EQ(*hashes, (DeviceTokenHashes{{"bb", second->id}}));
}

}  // namespace
}  // namespace zav_core::store
