#include "platform/text.hpp"

#include <locale.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <initializer_list>

namespace platform {

namespace {

// A UTF-8 character-type locale, made once and kept for the process's life;
// its name differs between systems.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t made = newlocale(LC_CTYPE_MASK, name, locale_t{}); made != locale_t{}) {
        return made;
      }
    }
    return locale_t{};
  }();
  return locale;
}

}  // namespace

char32_t to_lower(char32_t c) {
  if (c < 0x80) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  }
  const locale_t locale = utf8_locale();
  if (locale == locale_t{}) {
    return c;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

}  // namespace platform
