// Attachments: uploads, and files and folders found by name for the owner to
// attach.

#include "protocol/params.hpp"
#include "zavd/attachments/attachments.hpp"
#include "zavd/locate/locate.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
using attachments::Attachment;
using zav_core::Result;

// Runs an attachment step on the blocking pool. Every failure of the step is
// the request's (a refused file, or one that cannot be stored), so it is
// invalid params; only a job that dies stays a failure.
net::awaitable<Result<Attachment>> attach_on_pool(State state,
                                                  std::function<Result<Attachment>()> step) {
  auto job = [step = std::move(step)]() -> Result<Attachment> {
    auto attached = step();
    if (!attached.ok()) {
      return std::move(attached).error().with_kind(zav_core::ErrorKind::invalid);
    }
    return attached;
  };
  co_return co_await state->blocking().run(std::move(job));
}

net::awaitable<Result<Attachment>> attachments_upload(State state,
                                                      params::AttachmentUploadParams upload) {
  std::function<Result<Attachment>()> step =
      [&clock = state->clock(), folder = attachments::folder_in(state->data_dir()),
       upload = std::move(upload)] { return attachments::upload(clock, folder, upload); };
  co_return co_await attach_on_pool(std::move(state), std::move(step));
}

net::awaitable<Result<std::optional<Attachment>>> attachments_locate_file(
    State state, params::LocateFileParams file) {
  auto found = co_await locate::locate_file(state, std::move(file));
  if (!found) {
    co_return std::nullopt;
  }
  // The file may have gone since it was found; that is the attach step's error.
  std::function<Result<Attachment>()> step =
      [&clock = state->clock(), folder = attachments::folder_in(state->data_dir()),
       path = std::move(*found)] { return attachments::attach_file(clock, folder, path); };
  auto attached = co_await attach_on_pool(std::move(state), std::move(step));
  if (!attached.ok()) {
    co_return std::move(attached).error();
  }
  co_return std::move(*attached);
}

net::awaitable<Result<std::vector<std::string>>> attachments_locate_folder(
    State state, params::LocateFolderParams folder) {
  co_return co_await locate::locate_folder(std::move(state), std::move(folder));
}

}  // namespace

std::vector<Row> attachment_rows() {
  return {
      {"attachments.upload", &method<attachments_upload>},
      {"attachments.locateFile", &method<attachments_locate_file>},
      {"attachments.locateFolder", &method<attachments_locate_folder>},
  };
}

}  // namespace zavd::rpc
