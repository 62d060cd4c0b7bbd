/*
 * Keeps each chat attachment in a folder of its own, named by a new ULID, with one entry in it:
 * the bytes written by upload() or a link made by attach_file(). The id is enough to find it
 * again, as resolve() rebuilds the Attachment from what is on disk and no table is kept in memory.
 * prompt_text() and inline_image() turn attachments into prompt text and base64 images, and
 * prune() removes folders by age.
 */
#include "zavd/attachments/attachments.hpp"

#include "zav_core/encoding.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/ulid.hpp"
#include "zav_core/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

namespace zavd::attachments {

namespace fs = std::filesystem;
using zav_core::Error;
using zav_core::Result;
using zav_core::Status;

namespace {

constexpr uint64_t k_mib = 1'048'576;
constexpr std::string_view k_kept_punctuation = " ._-()+@";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// `dir` and its missing parents, each made 0700: nobody else may look into
// the attachments of the owner. An existing folder keeps its mode.
Status make_private_dirs(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    return zav_core::ok();
  }
  // A missing parent is the one error worth climbing for. The root and an empty path end the
  // recursion.
  if (errno != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) {
    return Error::last_os();
  }
  ZAV_TRY(make_private_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::last_os();
  }
  return zav_core::ok();
}

// A new attachment folder "folder/<ULID>" of mode 0700. The mode is set
// again after mkdir because the umask may have taken bits away; that failing
// does not matter, as the folder is already private or tighter.
Result<fs::path> new_attachment_dir(const zav_core::Clock& clock, const fs::path& folder,
                                    std::string& id) {
  ZAV_TRY(make_private_dirs(folder));
  id = zav_core::new_ulid(clock);
  fs::path dir = folder / id;
  // Unlike above, an existing folder is an error here: two attachments must not share one.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return Error::last_os();
  }
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
  ZAV_TRY_ASSIGN(zav_core::Fd fd,
                 zav_core::Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  (void)::fchmod(fd.get(), 0600);
  ZAV_TRY(zav_core::write_all(fd.get(), bytes));
  return fd.close();
}

// Tests the shape, a ULID's 26 characters, and not its exact alphabet. With no '/' or '.'
// possible, `folder / id` names an entry directly in `folder`.
bool is_id(std::string_view id) {
  if (id.size() != 26) {
    return false;
  }
  for (char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path folder_in(const std::filesystem::path& data_dir) {
  return data_dir / "attachments";
}

std::string file_name(std::string_view name) {
  // Both separators count: "C:\pics\a.png" gives "a.png", and a name ending in one gives "file"
  // below.
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) {
    name.remove_prefix(cut + 1);
  }
  std::string kept;
  kept.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    const zav_core::utf8::Unit u = zav_core::utf8::decode(name, pos);
    // The test for < 0x80 has to come before the cast: U+2028 cut to a char is 0x28, '(', and
    // would be kept.
    const bool keep =
        u.ok && (zav_core::utf8::is_alphanumeric(u.code_point) ||
                 (u.code_point < 0x80 &&
                  k_kept_punctuation.find(static_cast<char>(u.code_point)) != std::string::npos));
    if (keep) {
      kept.append(name.substr(pos, u.length));
    } else {
      kept.push_back('_');
    }
    pos += u.length;
  }
  std::string_view trimmed = zav_core::utf8::trim(kept);
  // " ..notes.txt" becomes "notes.txt"; for ".." find_first_not_of gives npos, which min() turns
  // into the whole length, leaving "file". The second trim is for names like ". a", where removing
  // the dot bares a space.
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of('.'), trimmed.size()));
  trimmed = zav_core::utf8::cut(zav_core::utf8::trim(trimmed), k_max_name_chars);
  return trimmed.empty() ? std::string("file") : std::string(trimmed);
}

// Goes by the extension alone, in upper or lower case; the content is not read. A file named just
// ".png" has no extension and gives nothing.
std::optional<std::string> image_mime(const fs::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> k_images = {{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
  }};
  const std::string extension = path.extension().string();
  for (const auto& [suffix, mime] : k_images) {
    if (ascii_iequal(extension, suffix)) {
      return std::string(mime);
    }
  }
  return std::nullopt;
}

Result<Attachment> upload(const zav_core::Clock& clock, const fs::path& folder,
                          const zav_protocol::params::AttachmentUploadParams& params) {
  // The checks on the data come before the folder is made, so an upload they refuse leaves none
  // behind.
  auto decoded = zav_core::encoding::base64_decode(zav_core::utf8::trim(params.data));
  if (!decoded.ok()) {
    return Error("data isn't base64");
  }
  const std::string& bytes = *decoded;
  if (bytes.empty()) {
    return Error(fmt::format("{} is empty", params.name));
  }
  if (bytes.size() > k_max_upload_bytes) {
    return Error(fmt::format("{} is {} MB; attachments can be at most {} MB", params.name,
                             bytes.size() / k_mib, k_max_upload_bytes / k_mib));
  }
  Attachment out;
  ZAV_TRY_ASSIGN(fs::path dir, new_attachment_dir(clock, folder, out.id));
  out.name = file_name(params.name);
  const fs::path path = dir / out.name;
  ZAV_TRY(write_new_file(path, bytes));
  // A type from the client wins unless empty; otherwise only the five image extensions give one.
  out.mime = params.mime && !params.mime->empty() ? params.mime : image_mime(out.name);
  out.size = bytes.size();
  out.path = zav_core::paths::display(path);
  return out;
}

Result<Attachment> attach_file(const zav_core::Clock& clock, const fs::path& folder,
                               const fs::path& path) {
  const std::string shown = zav_core::paths::display(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::last_os().context(fmt::format("{} is gone", shown));
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} isn't a file", shown));
  }
  Attachment out;
  ZAV_TRY_ASSIGN(fs::path dir, new_attachment_dir(clock, folder, out.id));
  out.name = file_name(zav_core::paths::display(path.filename()));
  // The bytes are not copied, so later edits to the file show through. A relative `path` would be
  // read from inside the new folder, so it has to be absolute.
  if (::symlink(path.c_str(), (dir / out.name).c_str()) != 0) {
    return Error::last_os();
  }
  out.mime = image_mime(path);
  out.size = static_cast<uint64_t>(st.st_size);
  out.path = shown;
  return out;
}

Result<Attachment> resolve(const fs::path& folder, std::string_view id) {
  if (!is_id(id)) {
    return Error(fmt::format("unknown attachment {}", id));
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder / id, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // Follows links: one whose target was deleted is no regular file, so it ends in the "is gone"
    // error, as a missing folder does.
    if (!it->is_regular_file(kind_ec)) {
      continue;
    }
    std::error_code canon_ec;
    // Turns a link from attach_file() into its target, so name, type and path are those of the
    // original file.
    fs::path path = fs::canonical(it->path(), canon_ec);
    if (canon_ec) {
      path = it->path();
    }
    Attachment out;
    out.id = std::string(id);
    out.name =
        zav_core::paths::display(path.has_filename() ? path.filename() : it->path().filename());
    // The type a client gave to upload() is not stored, so after resolve() an attachment has an
    // image type or none.
    out.mime = image_mime(path);
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(path, size_ec);
    out.size = size_ec ? 0 : static_cast<uint64_t>(size);
    out.path = zav_core::paths::display(path);
    return out;
  }
  return Error(fmt::format("attachment {} is gone; attach the file again", id));
}

PromptText prompt_text(std::string_view text, const std::vector<Attachment>& attachments) {
  PromptText out;
  out.text = std::string(zav_core::utf8::trim(text));
  // Text " hi " with /a/b.png gives "hi", an empty line and "[Attached: /a/b.png]"; without text
  // the first such line starts the prompt.
  if (!attachments.empty()) {
    if (!out.text.empty()) {
      out.text += "\n\n";
    }
    for (size_t i = 0; i < attachments.size(); ++i) {
      if (i > 0) {
        out.text += '\n';
      }
      out.text += fmt::format("[Attached: {}]", attachments[i].path);
    }
  }
  for (const auto& attachment : attachments) {
    // A larger image is still named in the text above; it is only left out of `images`.
    if (attachment.size <= k_max_image_bytes && image_mime(attachment.path)) {
      out.images.push_back(attachment.path);
    }
  }
  return out;
}

std::optional<ImageAttachment> inline_image(const fs::path& path) {
  auto mime = image_mime(path);
  if (!mime) {
    return std::nullopt;
  }
  struct stat st {};
  // Measured before the file is read, as the whole of it goes into memory.
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > k_max_image_bytes) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in || in.bad()) {
    return std::nullopt;
  }
  return ImageAttachment{std::move(*mime), zav_core::encoding::base64_encode(bytes.str())};
}

void prune(const zav_core::Clock& clock, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return;
  }
  const time_t cutoff =
      static_cast<time_t>(clock.wall_ms() / 1000) - static_cast<time_t>(k_keep_for.count());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return;
    }
    struct stat st {};
    // lstat: a link is not an attachment folder, and its target is not ours.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_mtime >= cutoff) {
      continue;
    }
    std::error_code ignored;
    // Removes a link itself and not its target, so files given to attach_file() stay.
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace zavd::attachments
