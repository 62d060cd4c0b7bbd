/*
 * Checks the life of an attachment on a real file system: uploaded bytes or a file already on disk
 * get an id and a folder named after it, the id is later resolved back to the file, and old
 * folders are pruned. The fixture supplies a temporary directory and a fake clock, and the tests
 * compare the returned records with what lies on disk, including modes and links. The last tests
 * cover what goes to a driver: the prompt text that names the files, and the images read into
 * base64. Refusals are compared by their exact message.
 */
#include "zavd/attachments/attachments.hpp"

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/encoding.hpp"
#include "zav_core/ulid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zavd::attachments {
namespace {

namespace fs = std::filesystem;
using zav_protocol::params::AttachmentUploadParams;
using zav_test::file_mode;
using zav_test::read_file;
using zav_test::TempDir;
using zav_test::write_file;

// Encodes the bytes, so the data is always valid base64. Tests of malformed or padded data fill in
// the parameters themselves.
AttachmentUploadParams upload_of(std::string name, std::string_view bytes,
                                 std::optional<std::string> mime = std::nullopt) {
  return {std::move(name), std::move(mime), zav_core::encoding::base64_encode(bytes)};
}

class AttachmentsTest : public ::testing::Test {
 protected:
  // The fixture creates neither "data" nor "attachments" in the temporary directory, so an upload
  // must make both.
  fs::path folder() const { return m_tmp / "data" / "attachments"; }

  TempDir m_tmp;
  zav_test::FakeClock m_clock;
};

TEST_F(AttachmentsTest, AnAttachmentIdCarriesTheTimeOfItsClock) {
  auto stored = upload(m_clock, folder(), {"a.txt", std::nullopt, "aGk="});
  ASSERT_OK(stored);
  // A ULID starts with its time in milliseconds, so the time read back from the id must be the
  // fake clock's start, not the real time.
  EXPECT_EQ(zav_core::ulid_time_ms(stored->id), zav_test::FakeClock::k_start_ms);
}

TEST_F(AttachmentsTest, FileNamesKeepOnlyTheLastPartInSafeCharacters) {
  // Both kinds of slash separate parts, and leading dots go; if nothing is left, the name is
  // "file". A refused character becomes one underscore per character, not per byte: the four-byte
  // emoji gives a single one, while accented and Cyrillic letters stay. Names are cut to 100
  // characters, but only after the dots are gone: 150 dots and a "z" give "z", where cutting first
  // would have left only dots.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report (final).pdf", "report (final).pdf"},
      {"...hidden", "hidden"},
      {"a/b/", "file"},
      {"..", "file"},
      {"", "file"},
      {"***", "___"},
      {"a\tb\x01.txt", "a_b_.txt"},
      {"ok +@-_().md", "ok +@-_().md"},
      {"r\xC3\xA9sum\xC3\xA9 \xD0\xBC\xD0\xB8\xD1\x80.pdf",
       "r\xC3\xA9sum\xC3\xA9 \xD0\xBC\xD0\xB8\xD1\x80.pdf"},
      {"\xF0\x9F\x98\x80.png", "_.png"},
      {std::string(150, 'n'), std::string(100, 'n')},
      {std::string(150, '.') + "z", "z"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(file_name(name), expected) << name;
  }
}

TEST_F(AttachmentsTest, ImageTypesComeFromTheExtensionInAnyCase) {
  EXPECT_EQ(image_mime("a.PNG"), "image/png");
  EXPECT_EQ(image_mime("/x/y.JpEg"), "image/jpeg");
  EXPECT_EQ(image_mime("y.jpg"), "image/jpeg");
  EXPECT_EQ(image_mime("g.gif"), "image/gif");
  EXPECT_EQ(image_mime("w.webp"), "image/webp");
  EXPECT_EQ(image_mime(".png"), std::nullopt);  // a hidden file, no extension
  EXPECT_EQ(image_mime("png"), std::nullopt);
  EXPECT_EQ(image_mime("notes.txt"), std::nullopt);
}

TEST_F(AttachmentsTest, AnUploadIsStoredPrivatelyInAFolderOfItsOwn) {
  // The name tries to climb out of the folder, has its extension in capitals and comes with an
  // empty mime, so one upload covers all three.
  auto stored = upload(m_clock, folder(), upload_of("../../shot.PNG", "picture bytes", ""));
  ASSERT_OK(stored);
  EXPECT_EQ(stored->name, "shot.PNG");
  EXPECT_EQ(stored->mime, "image/png");  // an empty mime counts as none
  EXPECT_EQ(stored->size, 13u);
  EXPECT_EQ(stored->id.size(), 26u);
  // The id names the folder and the cleaned name the file inside it, so two uploads of the same
  // name don't collide.
  const fs::path dir = folder() / stored->id;
  EXPECT_EQ(stored->path, (dir / "shot.PNG").string());
  EXPECT_EQ(read_file(stored->path), "picture bytes");
  // The folders are open to their owner only and the file can be read and written by its owner
  // only, since attachments may be private.
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(stored->path), 0600u);
  EXPECT_EQ(file_mode(folder()), 0700u);

  // A mime the client gave is kept whatever the extension; none and no
  // image extension is null.
  auto text = upload(m_clock, folder(), upload_of("a.png", "x", "text/plain"));
  ASSERT_OK(text);
  EXPECT_EQ(text->mime, "text/plain");
  auto plain = upload(m_clock, folder(), upload_of("notes", "x"));
  ASSERT_OK(plain);
  EXPECT_EQ(plain->mime, std::nullopt);
  EXPECT_NE(plain->id, text->id);

  // White space around the data is fine.
  auto padded = upload(m_clock, folder(), {"p.txt", std::nullopt, " \taGk=\r\n"});
  ASSERT_OK(padded);
  EXPECT_EQ(read_file(padded->path), "hi");
}

TEST_F(AttachmentsTest, UploadsRefuseBadDataEmptyFilesAndMoreThanTwentyMebibytes) {
  // "xxx" is "eHh4" in base64; spelled out, as encoding 20 MiB is slow in
  // sanitised builds. 20,971,521 bytes are 6,990,507 such groups.
  std::string over;
  over.reserve(6'990'507 * 4);
  for (int i = 0; i < 6'990'507; ++i) {
    over += "eHh4";
  }
  // Replacing the last group of three bytes with one of two gives 6,990,506 * 3 + 2 = 20,971,520
  // bytes, exactly 20 MiB and the largest size accepted. The full string is one byte more and is
  // refused below.
  const std::string at_limit_data = over.substr(0, over.size() - 4) + "eHg=";  // two bytes "xx"
  auto at_limit = upload(m_clock, folder(), {"big.bin", std::nullopt, at_limit_data});
  ASSERT_OK(at_limit);
  EXPECT_EQ(at_limit->size, 20'971'520u);

  // Messages give the name as the client sent it, "../big.bin" and not "big.bin". In "aGl=" the
  // "l" stands for 100101, whose last two bits belong to no byte and must be zero; "k", 100100, is
  // right. Data of white space alone counts as an empty file.
  const std::vector<std::pair<AttachmentUploadParams, std::string>> cases = {
      {{"a", std::nullopt, "aGk"}, "data isn't base64"},  // no "=" fill
      {{"a", std::nullopt, "aG\nk="}, "data isn't base64"},
      {{"a", std::nullopt, "a*k="}, "data isn't base64"},
      {{"a", std::nullopt, "aGl="}, "data isn't base64"},  // unused bits set
      {{"e.txt", std::nullopt, ""}, "e.txt is empty"},
      {{"e.txt", std::nullopt, "  "}, "e.txt is empty"},
      {{"../big.bin", std::nullopt, over}, "../big.bin is 20 MB; attachments can be at most 20 MB"},
  };
  for (const auto& [params, message] : cases) {
    auto refused = upload(m_clock, folder(), params);
    ASSERT_FALSE(refused.ok()) << message;
    EXPECT_EQ(refused.error().one_line(), message);
  }
  // Only the accepted upload left a folder.
  size_t folders = 0;
  // A refused upload must not leave an empty folder behind, so the one folder here is that of the
  // upload at the limit.
  for (const auto& entry : fs::directory_iterator(folder())) {
    (void)entry;
    ++folders;
  }
  EXPECT_EQ(folders, 1u);
}

TEST_F(AttachmentsTest, AnUploadThatCannotBeWrittenReportsTheSystemError) {
  // With a file in the place of a parent folder, creating the attachments folder fails with
  // ENOTDIR, which is error 20.
  write_file(m_tmp / "data", "a file where the data folder should be");
  auto refused = upload(m_clock, folder(), upload_of("a.txt", "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(), "Not a directory (os error 20)");
}

TEST_F(AttachmentsTest, AttachingRegistersAFileWhereItLies) {
  write_file(m_tmp / "Report (v2).PDF", "12345");
  // Attaching makes a link to the file instead of a copy, and the name keeps its spaces, brackets
  // and capitals. A PDF is no image, so its mime is empty.
  auto attached = attach_file(m_clock, folder(), m_tmp / "Report (v2).PDF");
  ASSERT_OK(attached);
  EXPECT_EQ(attached->name, "Report (v2).PDF");
  EXPECT_EQ(attached->size, 5u);
  EXPECT_EQ(attached->mime, std::nullopt);
  EXPECT_EQ(attached->path, (m_tmp / "Report (v2).PDF").string());
  // The link sits in a folder named after the id, just as an uploaded file does, so both kinds are
  // resolved the same way.
  const fs::path link = folder() / attached->id / "Report (v2).PDF";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), m_tmp / "Report (v2).PDF");
  EXPECT_EQ(file_mode(folder() / attached->id), 0700u);

  auto gone = attach_file(m_clock, folder(), m_tmp / "missing.png");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().one_line(),
            (m_tmp / "missing.png").string() + " is gone: No such file or directory (os error 2)");
  // A directory exists but can't be attached, and gets a message different from that of a missing
  // file.
  auto folder_itself = attach_file(m_clock, folder(), m_tmp.path());
  ASSERT_FALSE(folder_itself.ok());
  EXPECT_EQ(folder_itself.error().one_line(), m_tmp.path().string() + " isn't a file");
}

TEST_F(AttachmentsTest, ResolvingFindsTheFileAndNoIdReachesOutsideTheFolder) {
  auto stored = upload(m_clock, folder(), upload_of("pic.jpg", "jpeg"));
  ASSERT_OK(stored);
  auto again = resolve(folder(), stored->id);
  ASSERT_OK(again);
  // Resolving is given only the folder and the id, yet it must return the same name, mime, size
  // and path as the upload did.
  EXPECT_EQ(*again, *stored);

  write_file(m_tmp / "target.gif", "gif!");
  auto linked = attach_file(m_clock, folder(), m_tmp / "target.gif");
  ASSERT_OK(linked);
  auto through_link = resolve(folder(), linked->id);
  ASSERT_OK(through_link);
  // The path is the link's target with all links in it followed. The temporary directory may
  // itself lie behind a link, so the expected path is made canonical too.
  EXPECT_EQ(through_link->path, fs::canonical(m_tmp / "target.gif").string());
  EXPECT_EQ(through_link->mime, "image/gif");
  EXPECT_EQ(through_link->size, 4u);
  // Removing the target leaves the link in place but pointing at nothing, which must be reported
  // as gone and not as an unknown id.
  fs::remove(m_tmp / "target.gif");
  auto dangling = resolve(folder(), linked->id);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().one_line(),
            "attachment " + linked->id + " is gone; attach the file again");

  // A folder beside "attachments" with a file in it, and ids of exactly 26
  // characters that would reach it.
  fs::create_directories(m_tmp / "data" / "outside");
  write_file(m_tmp / "data" / "outside" / "secret.txt", "secret");
  // The rest are ids of 25 and 27 characters, one of the right length with a dash, which the ULID
  // alphabet lacks, and an empty one, which would name the attachments folder itself.
  const std::vector<std::string> refused = {
      "../outside/./././././././.", "..%2Foutside%2F.%2F.%2F.%2F",
      "/tmp/../tmp/../tmp/../tmp/", "..........................",
      std::string(25, 'A'),         std::string(27, 'A'),
      "01ARZ3NDEKTSV4RRFFQ69G5FA-", "",
  };
  for (const std::string& id : refused) {
    auto result = resolve(folder(), id);
    ASSERT_FALSE(result.ok()) << id;
    // "unknown" means that the id's form was refused. The well-formed id below, which has no
    // folder, is "gone" instead.
    EXPECT_EQ(result.error().one_line(), "unknown attachment " + id);
  }
  auto missing = resolve(folder(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(),
            "attachment 01ARZ3NDEKTSV4RRFFQ69G5FAV is gone; attach the file again");
}

TEST_F(AttachmentsTest, PruneRemovesOnlyUploadFoldersOlderThanThirtyDays) {
  zav_test::TempDir tmp;
  // A separate directory, not the fixture's, so it holds only the three entries made here.
  const auto folder = tmp / "attachments";
  std::filesystem::create_directories(folder / "old/inner");
  std::filesystem::create_directories(folder / "recent");
  zav_test::write_file(folder / "old-file", "x");
  // 31 days, one more than the limit. The real clock is used here and for pruning, because the
  // file system stamps the "recent" folder with real time.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 31);
  // Set after "inner" was created, since adding an entry to a folder renews its modification time.
  // The inner folder also shows that pruning removes a folder with its contents.
  std::filesystem::last_write_time(folder / "old", old_time);
  std::filesystem::last_write_time(folder / "old-file", old_time);
  prune(zav_core::SystemClock(), folder);
  EXPECT_FALSE(std::filesystem::exists(folder / "old"));
  EXPECT_TRUE(std::filesystem::exists(folder / "recent"));
  // Just as old, but a plain file and not an upload folder, so it stays.
  EXPECT_TRUE(std::filesystem::exists(folder / "old-file"));
  prune(zav_core::SystemClock(), tmp / "missing");  // quietly nothing
}

TEST(PromptTextTest, NamesEachAttachmentAfterTheTrimmedText) {
  const Attachment report{"A", "report.pdf", std::nullopt, 10, "/f/report.pdf"};
  // Exactly at the limit and so still sent as an image; the next one is a single byte over it and
  // is only named in the text.
  const Attachment small{"B", "s.PNG", "image/png", 3'750'000, "/f/s.PNG"};
  const Attachment big{"C", "b.jpg", "image/jpeg", 3'750'001, "/f/b.jpg"};
  const Attachment hidden{"D", ".png", std::nullopt, 1, "/f/.png"};
  struct Case {
    std::string text;
    std::vector<Attachment> attachments;
    PromptText expected;
  };
  // The text is trimmed and a blank line separates it from the names. With no text left, the names
  // come first without that blank line, and with neither the prompt is empty.
  const Case cases[] = {
      {"  hi \n", {}, {"hi", {}}},
      {"  ", {report}, {"[Attached: /f/report.pdf]", {}}},
      {"hi", {report}, {"hi\n\n[Attached: /f/report.pdf]", {}}},
      // Only images of at most 3,750,000 bytes go to the driver; every file
      // is named in the text.
      {"look",
       {small, big, hidden, report},
       {"look\n\n[Attached: /f/s.PNG]\n[Attached: /f/b.jpg]\n[Attached: /f/.png]\n"
        "[Attached: /f/report.pdf]",
        {"/f/s.PNG"}}},
      {"", {}, {"", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_text(c.text, c.attachments), c.expected) << c.text;
  }
}

TEST(InlineImageTest, ReadsImagesUpToTheLimitByTheirExtension) {
  TempDir tmp;
  struct Case {
    std::string name;
    size_t size;
    std::optional<std::string> mime;  // none: no image for the driver
  };
  const Case cases[] = {
      {"a.png", 3, "image/png"},
      {"b.JPEG", 3, "image/jpeg"},
      {"c.webp", 3, "image/webp"},
      {"d.gif", 3, "image/gif"},
      {"limit.jpg", k_max_image_bytes, "image/jpeg"},
      {"over.jpg", k_max_image_bytes + 1, std::nullopt},
      {"notes.txt", 3, std::nullopt},
      {".png", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    // The bytes are no real image of any kind, so the type can only come from the extension.
    const std::string bytes(c.size, 'x');
    write_file(tmp / c.name, bytes);
    auto image = inline_image(tmp / c.name);
    // Too large, not an image type, or a hidden file without an extension: each gives no image
    // instead of an error, and so does a missing file below.
    if (!c.mime) {
      EXPECT_EQ(image, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->mime, *c.mime);
    EXPECT_EQ(image->data, zav_core::encoding::base64_encode(bytes)) << c.name;
  }
  EXPECT_EQ(inline_image(tmp / "missing.png"), std::nullopt);
}

}  // namespace
}  // namespace zavd::attachments
