/*
 * Checks when the transcript cache still returns an inserted transcript and when it has let it go.
 * Both tests build their input with the same two helpers and use a cache of their own, so no state
 * passes between them. Lookups are compared as shared pointers, so a hit means the very object
 * inserted, not an equal copy.
 */
#include "zavd/transcripts/transcript_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavd::transcripts {
namespace {

using zav_protocol::live::TranscriptItem;

Transcript items(size_t n) {
  std::vector<TranscriptItem> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(TranscriptItem{TranscriptItem::User{std::to_string(i)}, std::nullopt});
  }
  return std::make_shared<const zav_import::ItemList>(std::move(out));
}

TranscriptKey key(const std::string& id, int64_t updated = 1,
                  std::vector<FileStamp> stamps = {{10, 5, 7}}) {
  return TranscriptKey{id, updated, std::move(stamps)};
}

TEST(TranscriptCacheTest, FindsOnlyAnEqualKey) {
  TranscriptCache cache;
  const Transcript a = items(1);
  cache.insert(key("a"), a);
  EXPECT_EQ(cache.lookup(key("a")), a);
  EXPECT_EQ(cache.lookup(key("b")), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 2)), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 1, {{10, 5, 8}})), nullptr);
  // The first stamp still matches; the extra empty one alone must cause the miss.
  EXPECT_EQ(cache.lookup(key("a", 1, {{10, 5, 7}, {}})), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 1, {})), nullptr);

  // A newer read of the same thread replaces its entry.
  const Transcript newer = items(2);
  cache.insert(key("a", 2), newer);
  EXPECT_EQ(cache.lookup(key("a")), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 2)), newer);
}

TEST(TranscriptCacheTest, KeepsTheEightNewestInsertsWhateverWasReadSince) {
  TranscriptCache cache;
  cache.insert(key("old"), items(1));
  for (int i = 0; i < 7; ++i) {
    cache.insert(key(std::to_string(i)), items(1));
  }
  // Eight entries fit, and this read does not renew "old": the ninth insert still drops it.
  ASSERT_NE(cache.lookup(key("old")), nullptr);
  cache.insert(key("7"), items(1));
  EXPECT_EQ(cache.lookup(key("old")), nullptr);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(cache.lookup(key(std::to_string(i))), nullptr) << i;
  }
}

}  // namespace
}  // namespace zavd::transcripts
