// Transcripts read again as their session files grow: the kept reader must
// give exactly what a whole read of the file gives, after every append of the
// real harnesses' files, and must start over whenever the file is not the
// one it read.

#include "zav_import/growing_transcript.hpp"

#include "scan_helpers.hpp"
#include "scratch.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/claude.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/item_list.hpp"
#include "zav_import/pi.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Every allocation of this test binary goes through here, so that a test can
// tell how much a call allocated on its thread: a read that copies or walks
// the whole chat allocates in proportion to it.
namespace {
thread_local size_t t_allocated = 0;

void* allocate(size_t size) {
  t_allocated += size;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = allocate(size)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zav_import {
namespace {

namespace fs = std::filesystem;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;
using Json = nlohmann::json;

std::vector<TranscriptItem> users(int from, int to) {
  std::vector<TranscriptItem> out;
  for (int i = from; i < to; ++i) {
    out.push_back({TranscriptItem::User{std::to_string(i)}, std::nullopt});
  }
  return out;
}

TEST(ItemListTest, GrowsWithoutChangingTheListItCameFrom) {
  ItemList list(users(0, 100));
  list.append(users(100, 103));
  const ItemList before = list;
  // Small pieces merge into the last chunk; a big one stands alone.
  for (int i = 103; i < 200; i += 3) {
    list.append(users(i, std::min(i + 3, 200)));
  }
  list.push(std::make_shared<const std::vector<TranscriptItem>>(users(200, 300)));
  list.append({});
  list.push(nullptr);

  EXPECT_EQ(before.to_vector(), users(0, 103));
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.to_vector(), users(0, 300));
  EXPECT_EQ(list[102], users(102, 103).front());
  EXPECT_EQ(list.slice(98, 205), users(98, 205));
  EXPECT_EQ(list.slice(7, 7), users(0, 0));
  EXPECT_EQ(list, ItemList(users(0, 300)));
  EXPECT_FALSE(list == before);
}

// Thousands of chunks make a tree several nodes deep; a copy taken at any
// point must keep its items while the list it came from grows on, merges its
// last chunk and is copied again.
TEST(ItemListTest, CopiesKeepTheirItemsWhileALongListGrowsOn) {
  ItemList list;
  std::vector<std::pair<ItemList, size_t>> copies;
  int next = 0;
  for (int step = 0; step < 5000; ++step) {
    const int n = step % 4;
    if (step % 5 == 0) {
      list.append(users(next, next + n));  // merges into the last chunk
    } else if (step % 301 == 0) {
      list.append(users(next, next + 70));  // too big to merge
      next += 70 - n;
    } else {
      list.push(std::make_shared<const std::vector<TranscriptItem>>(users(next, next + n)));
    }
    next += n;
    if (step % 97 == 0) {
      copies.emplace_back(list, list.size());
    }
  }
  ItemList assigned;
  assigned = copies[7].first;
  ItemList moved = std::move(copies[8].first);
  copies[8].first = std::move(moved);

  ASSERT_EQ(list.size(), static_cast<size_t>(next));
  EXPECT_EQ(list.to_vector(), users(0, next));
  for (int i = 0; i < next; i += 7) {
    ASSERT_EQ(list[i], users(i, i + 1).front()) << i;
  }
  EXPECT_EQ(list.slice(1000, 4321), users(1000, 4321));
  for (const auto& [copy, size] : copies) {
    ASSERT_EQ(copy.to_vector(), users(0, static_cast<int>(size))) << size;
  }
  EXPECT_EQ(assigned.to_vector(), users(0, static_cast<int>(copies[7].second)));

  // A copy read on another thread while the list it came from grows: the
  // nodes they share must never change.
  const ItemList copy = list;
  std::atomic<bool> grown = false;
  bool same = true;
  std::thread reader([&] {
    do {
      same = same && copy.slice(next - 50, next) == users(next - 50, next);
    } while (!grown);
  });
  for (int i = next; i < next + 3000; ++i) {
    list.append(users(i, i + 1));
    list.push(std::make_shared<const std::vector<TranscriptItem>>(users(i, i)));
  }
  grown = true;
  reader.join();
  EXPECT_TRUE(same);
  EXPECT_EQ(list.slice(next - 1, next + 3000), users(next - 1, next + 3000));
}

// The lines of a file, without their line ends.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

void append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Where two transcripts first differ, or "" when they are equal.
std::string difference(const std::vector<TranscriptItem>& got,
                       const std::vector<TranscriptItem>& want) {
  const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (a == got.end() && b == want.end()) {
    return "";
  }
  return fmt::format("{} items, {} wanted; first difference at item {}", got.size(), want.size(),
                     a - got.begin());
}

class GrowingTranscriptTest : public HarnessHomeTest {
 protected:
  fs::path claude() const { return home() / ".claude"; }
  fs::path pi_agent() const { return home() / ".pi/agent"; }
  fs::path codex() const { return home() / ".codex"; }

  // The session files below `folder`, in name order.
  static std::vector<fs::path> sessions_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
        out.push_back(entry.path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes `lines` from `from` on to a file at `path` (holding those before
  // it) one at a time, two in three in two writes (the first cut in the
  // middle of the line, or just before its line end), and reads the file after each write with one
  // kept reader, which must carry on from its last read. Its transcript is compared with a whole
  // read after every write while the file is short, and after every 16th
  // line and the last 16 once it is long: the whole reads would otherwise
  // cost the square of a long file's size. A claude or codex transcript only
  // grows, so an item gone wrong stays wrong until the next comparison.
  void grow(const Importer& importer, Harness harness, const fs::path& path,
            const std::vector<std::string>& lines, size_t from = 0) {
    SCOPED_TRACE(path.string());
    fs::create_directories(path.parent_path());
    std::string start;
    for (size_t i = 0; i < from; ++i) {
      start += lines[i] + "\n";
    }
    zav_test::write_file(path, start);
    const auto thread = thread_at(harness, path.string());
    auto made = importer.growing_transcript(thread);
    ASSERT_OK(made);
    const std::unique_ptr<GrowingTranscript> reader = std::move(made).value();
    ASSERT_NE(reader, nullptr);
    ASSERT_OK(reader->read());
    uint64_t whole_lines = start.size();
    const auto check = [&](size_t line) {
      auto grown = reader->read();
      ASSERT_OK(grown);
      // Carried on, not read whole again.
      ASSERT_EQ(reader->resumed_at(), whole_lines) << "after line " << line;
      if (whole_lines > 64 * 1024 && line % 16 != 0 && line + 16 < lines.size()) {
        return;
      }
      auto whole = importer.transcript(thread);
      ASSERT_OK(whole);
      ASSERT_EQ(difference(grown->to_vector(), *whole), "") << "after line " << line;
    };
    for (size_t i = from; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (i % 3 != 0) {
        // Cut in the middle, or just before the line end.
        const size_t cut = i % 3 == 1 ? line.size() / 2 : line.size();
        append(path, line.substr(0, cut));
        check(i);
        if (testing::Test::HasFatalFailure()) {
          return;
        }
        append(path, line.substr(cut) + "\n");
      } else {
        append(path, line + "\n");
      }
      check(i);
      if (testing::Test::HasFatalFailure()) {
        return;
      }
      whole_lines += line.size() + 1;
    }
  }
};

TEST_F(GrowingTranscriptTest, ClaudeSessionsAppendedLineByLineReadAsWhole) {
  const claude::ClaudeImporter importer(claude());
  const auto files = sessions_in(claude() / "projects");
  ASSERT_GE(files.size(), 10u);
  for (const auto& file : files) {
    // The sub-agent's copy stays in a "subagents" folder, whose files keep
    // their side-conversation records.
    grow(importer, Harness::claude, file.parent_path() / ("grown-" + file.filename().string()),
         lines_of(file));
  }
}

TEST_F(GrowingTranscriptTest, CodexRolloutsAppendedLineByLineReadAsWhole) {
  const codex::CodexImporter importer({codex::CodexHome{codex(), std::nullopt}});
  const auto files = sessions_in(codex() / "sessions");
  ASSERT_GE(files.size(), 10u);
  for (const auto& file : files) {
    grow(importer, Harness::codex, file.parent_path() / ("grown-" + file.filename().string()),
         lines_of(file));
  }
}

TEST_F(GrowingTranscriptTest, PiSessionsAndTheirBranchesAppendedLineByLineReadAsWhole) {
  const pi::PiImporter importer(pi_agent());
  const auto files = sessions_in(pi_agent() / "sessions");
  ASSERT_GE(files.size(), 10u);
  for (const auto& file : files) {
    grow(importer, Harness::pi, file.parent_path() / ("grown-" + file.filename().string()),
         lines_of(file));
  }

  // The longest session, then lines that leave its branch and come back.
  const auto longest = *std::max_element(
      files.begin(), files.end(),
      [](const auto& a, const auto& b) { return fs::file_size(a) < fs::file_size(b); });
  std::vector<std::string> lines = lines_of(longest);
  std::vector<Json> entries;
  for (const auto& line : lines) {
    Json entry = Json::parse(line);
    if (entry["type"] == "message") {
      entries.push_back(entry);
    }
  }
  ASSERT_GE(entries.size(), 20u);
  const std::string tip = entries.back()["id"];
  const std::string middle = entries[entries.size() / 2]["id"];
  const auto branch = [&](size_t copy, std::string id, std::string parent) {
    Json entry = entries[copy];
    entry["id"] = std::move(id);
    entry["parentId"] = std::move(parent);
    lines.push_back(entry.dump());
  };
  branch(3, "b-1", middle);            // back to the middle: a new, shorter branch
  branch(4, "b-2", "b-1");             // that grows
  branch(5, "b-3", tip);               // back to the first branch's tip
  branch(6, "b-4", entries[1]["id"]);  // from near the root
  branch(7, middle, "b-3");            // an id used again: the later entry is its parent
  branch(8, "b-5", middle);
  lines.push_back(
      R"({"type":"message","id":"b-6","parentId":"nowhere","message":{"role":"user","content":"alone"}})");
  grow(importer, Harness::pi, longest.parent_path() / "branched.jsonl", lines, lines.size() - 12);
}

// A read on after a small append must cost what was added, not the chat: a
// chat eight times longer may not make it allocate more (copying the list of
// every item, or walking every entry of a pi session to find its branch, did).
TEST_F(GrowingTranscriptTest, ReadingOnAfterAnAppendCostsTheSameWhateverTheChatsLength) {
  const auto longest = [](const std::vector<fs::path>& files) {
    return *std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return fs::file_size(a) < fs::file_size(b);
    });
  };
  // The lines of the longest session, going round; pi's message entries get
  // fresh ids, each the child of the one before, as one long branch.
  const auto repeated = [](const std::vector<std::string>& source, Harness harness) {
    std::vector<Json> messages;
    for (const auto& line : source) {
      if (Json entry = Json::parse(line); harness == Harness::pi && entry["type"] == "message") {
        messages.push_back(std::move(entry));
      }
    }
    return [source, harness, messages](size_t n) {
      if (harness != Harness::pi) {
        return source[n % source.size()];
      }
      Json entry = messages[n % messages.size()];
      entry["id"] = fmt::format("e{}", n);
      entry["parentId"] = n == 0 ? Json(nullptr) : Json(fmt::format("e{}", n - 1));
      return entry.dump();
    };
  };
  const pi::PiImporter pi_importer(pi_agent());
  const claude::ClaudeImporter claude_importer(claude());
  const codex::CodexImporter codex_importer({codex::CodexHome{codex(), std::nullopt}});
  struct Case {
    Harness harness;
    const Importer& importer;
    fs::path source;
  };
  const std::vector<Case> cases = {
      {Harness::pi, pi_importer, longest(sessions_in(pi_agent() / "sessions"))},
      {Harness::claude, claude_importer, longest(sessions_in(claude() / "projects"))},
      {Harness::codex, codex_importer, longest(sessions_in(codex() / "sessions"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    const auto line = repeated(lines_of(c.source), c.harness);
    // The least a read on allocated over a few appends of two lines, to a
    // chat of `lines` lines: growing containers now and then is no fault.
    const auto read_on_cost = [&](size_t lines) {
      const fs::path path = c.source.parent_path() / fmt::format("long-{}.jsonl", lines);
      std::string text;
      for (size_t i = 0; i < lines; ++i) {
        text += line(i) + "\n";
      }
      zav_test::write_file(path, text);
      auto reader =
          std::move(c.importer.growing_transcript(thread_at(c.harness, path.string()))).value();
      EXPECT_OK(reader->read());
      size_t least = std::numeric_limits<size_t>::max();
      for (size_t i = lines; i < lines + 10; i += 2) {
        append(path, line(i) + "\n" + line(i + 1) + "\n");
        const size_t before = t_allocated;
        auto grown = reader->read();
        const size_t cost = t_allocated - before;
        EXPECT_OK(grown);
        EXPECT_GT(reader->resumed_at(), 0u);
        least = std::min(least, cost);
      }
      return least;
    };
    const size_t short_chat = read_on_cost(500);
    const size_t long_chat = read_on_cost(4000);
    EXPECT_LT(long_chat, short_chat + 16 * 1024)
        << "a read on allocated " << short_chat << " bytes after 500 lines, " << long_chat
        << " after 4000";
  }
}

TEST_F(GrowingTranscriptTest, AFileThatIsNotTheOneReadIsReadWhole) {
  const claude::ClaudeImporter importer(claude());
  const auto files = sessions_in(claude() / "projects");
  const fs::path& donor = files.back();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"replaced by another file",
       [&](const fs::path& path) {
         fs::copy_file(donor, path.string() + ".new");
         fs::rename(path.string() + ".new", path);
       }},
      {"rewritten in place, no longer",
       [](const fs::path& path) {
         std::string text = zav_test::read_file(path);
         text[10] ^= 1;
         std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
       }},
      {"cut short", [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); }},
      {"its last block rewritten in place, then grown",
       [&](const fs::path& path) {
         std::string text = zav_test::read_file(path);
         text[text.size() - 10] ^= 1;
         text += zav_test::read_file(donor);
         std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home() / "grow" / (c.name + ".jsonl");
    fs::create_directories(path.parent_path());
    fs::copy_file(files.front(), path);
    const auto thread = thread_at(Harness::claude, path.string());
    auto reader = std::move(importer.growing_transcript(thread)).value();
    ASSERT_OK(reader->read());
    c.change(path);
    auto again = reader->read();
    ASSERT_OK(again);
    EXPECT_EQ(reader->resumed_at(), 0u);
    EXPECT_EQ(again->to_vector(), *importer.transcript(thread));
  }

  // A file that cannot be read fails, and the next read starts over.
  const fs::path path = home() / "grow/gone.jsonl";
  fs::copy_file(files.front(), path);
  auto reader =
      std::move(importer.growing_transcript(thread_at(Harness::claude, path.string()))).value();
  ASSERT_OK(reader->read());
  fs::remove(path);
  auto gone = reader->read();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "open " + path.string());
  fs::copy_file(files.front(), path);
  ASSERT_OK(reader->read());
  EXPECT_EQ(reader->resumed_at(), 0u);
}

}  // namespace
}  // namespace zav_import
