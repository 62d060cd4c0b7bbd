#pragma once
// The let-go marks that outlive an orderly stop: a private file in the data
// directory, "released.txt", one mark a line ("{wall ms} {thread id}").
// The daemon writes it as it stops, once its harnesses are gone, and takes
// it (reads and removes it) as it starts serving, so the marks of one stop
// reach the next start and no later one. A daemon that is killed writes
// nothing, and after it the open-elsewhere check runs in full.
//
// Threading: blocking file work; callers run it on the blocking pool. One
// daemon owns the data directory at a time, so there is one writer.

#include "zav_core/result.hpp"
#include "zavd/live/live_registry.hpp"

#include <filesystem>
#include <vector>

namespace zavd::live {

// The file's path in `data_dir`.
std::filesystem::path release_marks_path(const std::filesystem::path& data_dir);

// Replaces the file with `marks`, atomically and with mode 0600; with no
// marks the file is removed instead. Fails with the write's error.
zav_core::Status save_release_marks(const std::filesystem::path& data_dir,
                                    const std::vector<ReleaseMark>& marks);

// The marks in the file, which is then removed. No file gives none; a line
// that is not a mark is passed over with a warning.
std::vector<ReleaseMark> take_release_marks(const std::filesystem::path& data_dir);

}  // namespace zavd::live
