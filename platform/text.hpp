#pragma once
// Character facts that need the C library's Unicode tables.

namespace platform {

// The lower-case form of one Unicode code point by the system's UTF-8 case
// tables (the one-to-one mappings: "İ" gives "i"); the code point itself when
// it has none, or when the system offers no UTF-8 locale, in which case only
// ASCII letters are lowered. Safe to call from any thread.
char32_t to_lower(char32_t c);

}  // namespace platform
