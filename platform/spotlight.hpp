#pragma once
// Spotlight, the file index that finds files and folders by name, exists only
// on macOS, where its command-line front end is /usr/bin/mdfind. Other systems
// have no such index: there a program named "mdfind" on PATH stands in for it
// when someone provides one (tests do), and lookups otherwise go on without
// the index.

#include <optional>
#include <string>

namespace platform {

// The search program to run, with the query as its one argument and the
// matching paths one a line on its standard output; none when this system has
// none. Touches the file system on systems other than macOS.
std::optional<std::string> spotlight_program();

// Whether `spotlight_program` looks for its program on PATH, which the
// caller's environment then decides; false on macOS.
bool spotlight_from_path();

}  // namespace platform
