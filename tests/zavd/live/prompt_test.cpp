/*
 * Checks how a message's text and its attachment ids become the prompt handed to a driver. Files
 * are really uploaded into a temporary state's data directory, and the prompt is then built from
 * the ids that came back. Results are compared whole, down to the exact text or RPC error.
 */
#include "zavd/live/prompt.hpp"

#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/encoding.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/attachments/attachments.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/wire_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace zavd::live {
namespace {

using zav_protocol::rpc::RpcError;

class BuildPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_state(m_tmp / "data", m_pool);
    ASSERT_OK(opened);
    m_state = *opened;
  }

  std::string upload(std::string name, std::string_view bytes) {
    auto stored = attachments::upload(
        m_state->clock(), attachments::folder_in(m_state->data_dir()),
        {std::move(name), std::nullopt, zav_core::encoding::base64_encode(bytes)});
    EXPECT_OK(stored);
    // Kept even when the upload fails, so `m_paths[n]` is the path of the n-th upload.
    m_paths.push_back(stored.ok() ? stored->path : "");
    return stored.ok() ? stored->id : "";
  }

  zav_core::Result<drivers::Prompt> build(std::string text, std::vector<std::string> ids) {
    return zav_test::run_sync(build_prompt(m_state, std::move(text), std::move(ids)));
  }

  // Members are destroyed in reverse order: the fixture lets go of the state before the pool and
  // the folder it was opened with.
  zav_test::TempDir m_tmp;
  runtime::BlockingPool m_pool{2};
  std::shared_ptr<state::AppState> m_state;
  std::vector<std::string> m_paths;
};

TEST_F(BuildPromptTest, ResolvesEveryIdIntoALineAndPassesSmallImages) {
  const std::string notes = upload("notes.txt", "hello");
  const std::string shot = upload("shot.png", std::string(3'750'000, 'x'));
  // One byte over the limit: 3,750,000 bytes still goes into `images`, 3,750,001 gets only its
  // line in the text.
  const std::string huge = upload("huge.png", std::string(3'750'001, 'x'));
  auto built = build("  see these ", {notes, shot, huge});
  ASSERT_TRUE(built.ok());
  const auto& prompt = built.value();
  EXPECT_EQ(prompt.text, "see these\n\n[Attached: " + m_paths[0] + "]\n[Attached: " + m_paths[1] +
                             "]\n[Attached: " + m_paths[2] + "]");
  EXPECT_EQ(prompt.images, std::vector<std::string>{m_paths[1]});

  // Blank text is fine with an attachment, and no empty lines are put before it.
  auto alone = build(" ", {notes});
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone.value().text, "[Attached: " + m_paths[0] + "]");
}

TEST_F(BuildPromptTest, RefusesUnknownAndVanishedAttachmentsAndEmptyMessages) {
  const std::string notes = upload("notes.txt", "hello");
  const std::string gone = "01HZY8N9W0X9Q6Y3K0V5R2T7AB";
  struct Case {
    std::string text;
    std::vector<std::string> ids;
    std::string message;
  };
  // Ids of 25 characters or with a "-" are unknown; a well-formed one of 26 without a stored file
  // is gone. One bad id refuses the message, wherever it stands.
  const Case cases[] = {
      {"hi", {notes, "01HZY8N9W0X9Q6Y3K0V5R2T7A"}, "unknown attachment 01HZY8N9W0X9Q6Y3K0V5R2T7A"},
      {"hi", {"01HZY8N9W0X9Q6Y3K0V5R2T7-B"}, "unknown attachment 01HZY8N9W0X9Q6Y3K0V5R2T7-B"},
      {"hi", {gone, notes}, "attachment " + gone + " is gone; attach the file again"},
      {" \n\t", {}, "empty message"},
  };
  for (const auto& c : cases) {
    auto built = build(c.text, c.ids);
    ASSERT_FALSE(built.ok()) << c.message;
    EXPECT_EQ(*failure(built), (RpcError{-32602, c.message, std::nullopt}));
  }
}

}  // namespace
}  // namespace zavd::live
