#pragma once
// A transcript read from one session file that its program only ever appends
// to, kept with the parser's state so that once the file grows only the new
// lines are parsed.
//
// A `LineTranscript` is a harness's parser of such a file: it takes in whole
// lines in file order and tells the transcript of what it took in. A
// `GrowingTranscript` owns one with the place in the file it has read up to
// (always just after a line end: a last line still being written is parsed
// for each read but never taken in). It carries on only over a file that
// grew: the same device and inode, longer than at the last read, with the
// same bytes in the block before that place. Anything else (a file replaced,
// cut short, rewritten or only touched) is read whole with a fresh parser, so
// the result equals a whole read of the file as it stands unless the file was
// rewritten before that block and grew.
//
// Used from one thread at a time; the items it hands out are immutable and
// may be shared freely.

#include "zav_core/result.hpp"
#include "zav_import/item_list.hpp"
#include "zav_import/line_parser.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zav_import {

class LineTranscript {
 public:
  virtual ~LineTranscript() = default;
  // Takes in one whole line of the file, without its "\n". `parser` serves
  // this call only.
  virtual void feed(std::string_view line, util::LineParser& parser) = 0;
  // The transcript of the lines taken in so far, followed by what `tail` (a
  // last line without its "\n" yet; empty when the file ends with a line end)
  // adds, without taking `tail` in.
  virtual ItemList items(std::string_view tail, util::LineParser& parser) = 0;
};

class GrowingTranscript {
 public:
  using Start = std::function<std::unique_ptr<LineTranscript>()>;

  // The transcript of the file at `path`, parsed by parsers that `start`
  // makes; nothing is read yet.
  GrowingTranscript(std::filesystem::path path, Start start)
      : m_path(std::move(path)), m_start(std::move(start)) {}

  // The transcript of the file as it stands: what was appended since the
  // last read parsed on top of it, or the whole file. Fails with
  // `util::File::open`'s errors or a read error; after a failure the next
  // read starts over.
  zav_core::Result<ItemList> read();

  const std::filesystem::path& path() const { return m_path; }
  // The byte at which the last read began parsing: 0 for a whole read.
  uint64_t resumed_at() const { return m_resumed_at; }

 private:
  std::filesystem::path m_path;
  Start m_start;
  std::unique_ptr<LineTranscript> m_lines;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  // Parsed up to here, just after a line end.
  uint64_t m_offset = 0;
  // The file's length when the last read reached its end.
  uint64_t m_seen = 0;
  // The bytes just before `m_offset`, kept whole rather than hashed: a few
  // KiB per cached transcript, and no collision to reason about.
  std::string m_last_block;
  uint64_t m_resumed_at = 0;
};

}  // namespace zav_import
