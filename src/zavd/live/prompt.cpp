/*
 * Turns a message and its attachment ids into the prompt a driver is sent. Attachments are
 * resolved on the blocking pool while the coroutine waits, then combined with the text; a failure
 * at either step comes back as an error instead of a prompt.
 */
#include "zavd/live/prompt.hpp"

#include "zavd/attachments/attachments.hpp"

#include <utility>
#include <variant>

namespace zavd::live {

using zav_core::Error;
using zav_core::Result;

boost::asio::awaitable<Result<drivers::Prompt>> build_prompt(
    std::shared_ptr<state::AppState> state, std::string text,
    std::vector<std::string> attachment_ids) {
  std::vector<attachments::Attachment> resolved;
  if (!attachment_ids.empty()) {
    // A variant rather than a Result, so the pool's own failure stays apart
    // from a resolve error.
    using Resolved = std::variant<std::vector<attachments::Attachment>, zav_core::Error>;
    // The job owns its folder and ids, so it uses neither the coroutine's locals nor the state
    // while on the pool.
    auto job = [folder = attachments::folder_in(state->data_dir()),
                ids = std::move(attachment_ids)]() -> Resolved {
      std::vector<attachments::Attachment> out;
      for (const auto& id : ids) {
        auto attachment = attachments::resolve(folder, id);
        if (!attachment.ok()) {
          // The first id that fails ends the job, so a prompt never goes out with only some of its
          // attachments.
          return std::move(attachment).error();
        }
        out.push_back(std::move(*attachment));
      }
      return out;
    };
    auto found = co_await state->blocking().run(std::move(job));
    if (!found.ok()) {
      co_return found.error().as_failure();
    }
    if (const auto* refused = std::get_if<zav_core::Error>(&*found)) {
      co_return Error::invalid(refused->one_line());
    }
    resolved = std::get<std::vector<attachments::Attachment>>(std::move(*found));
  }
  auto built = attachments::prompt_text(text, resolved);
  // Tests the built text, not the one passed in, so images alone with no text are refused too.
  if (built.text.empty()) {
    co_return Error::invalid("empty message");
  }
  co_return drivers::Prompt{std::move(built.text), std::move(built.images)};
}

}  // namespace zavd::live
