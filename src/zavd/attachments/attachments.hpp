#pragma once
// Files the owner hands to an agent with a message. Each attachment is one
// folder of mode 0700 under "attachments" in the data directory, named by a
// fresh ULID, which is the attachment's id. The folder holds one entry: the
// uploaded file itself (mode 0600), or a symbolic link to a file that was
// registered where it lies. The folder is the whole record: there is no
// database row, and resolving an id reads the folder again.
//
// Everything here touches the disk and blocks: callers run it on the
// blocking pool. Concurrent uploads use distinct folders and share nothing.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::attachments {

using zav_protocol::live::Attachment;

// How long an attachment is kept.
inline constexpr std::chrono::seconds k_keep_for{2'592'000};  // 30 days
// The largest upload, decoded; one byte more is refused.
inline constexpr uint64_t k_max_upload_bytes = 20'971'520;  // 20 MiB
// Stored file names are cut to this many characters.
inline constexpr size_t k_max_name_chars = 100;
// The largest image handed to a driver; a larger one is only named in the text.
inline constexpr uint64_t k_max_image_bytes = 3'750'000;

// A message's text with its attachments named, and the paths of the images
// among them. The live module makes its driver prompt of it (this module
// stays below the drivers, which read images through `inline_image`).
struct PromptText {
  std::string text;
  std::vector<std::string> images;
  friend bool operator==(const PromptText&, const PromptText&) = default;
};

// An image as drivers send it inline: its MIME type and its bytes in
// standard base64 with the "=" fill.
struct ImageAttachment {
  std::string mime;
  std::string data;
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

// The folder of every attachment: "attachments" in the data directory
// `data_dir`.
std::filesystem::path folder_in(const std::filesystem::path& data_dir);

// The name a file is stored under: the part after the last "/" or "\", every
// character other than a letter or digit of any script or one of
// " ._-()+@" replaced by "_", trimmed, without leading dots, cut to 100
// characters; "file" when nothing is left. The result never names a folder
// or leaves the attachment's own folder.
std::string file_name(std::string_view name);

// The image MIME type by the extension of `path` (png, jpg, jpeg, gif, webp,
// any ASCII case); none for any other file, and for a name like ".png",
// which has no extension.
std::optional<std::string> image_mime(const std::filesystem::path& path);

// Stores an uploaded file in `folder`. `data` is standard base64 with its "="
// fill, white space allowed only around it. Fails with "data isn't base64",
// "{name} is empty", "{name} is {n} MB; attachments can be at most 20 MB"
// (the name as sent), or the system's error when the folder or file cannot
// be written; a folder made before a failed write stays. The MIME type is the
// request's when it is not empty, else `image_mime` of the stored name.
zav_core::Result<Attachment> upload(const zav_core::Clock& clock,
                                    const std::filesystem::path& folder,
                                    const zav_protocol::params::AttachmentUploadParams& params);

// Registers the existing regular file at `path` (links followed) as an
// attachment, with a link to it rather than a copy. Fails with "{path} is
// gone" over the system error, "{path} isn't a file", or the system's error
// when the attachment cannot be made. The answer's path is `path` as given.
zav_core::Result<Attachment> attach_file(const zav_core::Clock& clock,
                                         const std::filesystem::path& folder,
                                         const std::filesystem::path& path);

// The attachment with id `id`: the first regular file (links followed) in its
// folder, by its canonical path when that resolves. An id that is not 26
// ASCII letters and digits fails with "unknown attachment {id}" before the
// disk is touched, so no id reaches outside `folder`; a missing folder or one
// without a file fails with "attachment {id} is gone; attach the file again".
zav_core::Result<Attachment> resolve(const std::filesystem::path& folder, std::string_view id);

// `text` trimmed, then (after a blank line when the text is not empty) one
// line "[Attached: {path}]" per attachment; the images are the paths of the
// attachments of at most `k_max_image_bytes` with an image MIME type by
// extension, in order. Pure: reads nothing from the disk.
PromptText prompt_text(std::string_view text, const std::vector<Attachment>& attachments);

// The image at `path` for a driver: none when its extension is not an
// image's, when it cannot be read, or when it holds more than
// `k_max_image_bytes`. Never fails otherwise.
std::optional<ImageAttachment> inline_image(const std::filesystem::path& path);

// Removes every attachment folder last modified more than 30 days before
// what `clock` reads. A
// missing or unreadable folder, and any entry that cannot be removed, is
// skipped quietly: pruning never stops the daemon from starting. Only
// folders are removed, never a file or a link.
void prune(const zav_core::Clock& clock, const std::filesystem::path& folder);

}  // namespace zavd::attachments
