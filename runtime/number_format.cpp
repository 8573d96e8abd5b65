// The check of a number-formatting primitive's format: the one conversion that the C formatter
// is given, with flags, width, precision and size letter that it reads no argument for.
#include "vorn/number_format.h"

#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool in(const char *set, char c) { return c != 0 && strchr(set, c) != nullptr; }

// A run of digits from *i (possibly empty) as a number of at most VORN_FORMAT_MAX_FIELD.
bool field(const char *fmt, mlsize_t len, mlsize_t *i) {
  intnat n = 0;
  for (; *i < len && is_digit(fmt[*i]); (*i)++) {
    n = n * 10 + (fmt[*i] - '0');
    if (n > VORN_FORMAT_MAX_FIELD) return false;
  }
  return true;
}

// The conversion at fmt[*i] = '%'; *i moves past it.
bool conversion(const char *fmt, mlsize_t len, vorn_number_family family, mlsize_t *i,
                vorn_conversion *conv) {
  bool integer = family == vorn_number_family::integer;
  bool alternate = false;
  for ((*i)++; *i < len && in("-0+ #", fmt[*i]); (*i)++) alternate |= fmt[*i] == '#';
  if (!field(fmt, len, i)) return false;
  if (*i < len && fmt[*i] == '.') {
    (*i)++;
    if (!field(fmt, len, i)) return false;
  }
  conv->size_letter = *i;
  if (integer && *i < len && in("lnL", fmt[*i])) (*i)++;
  if (*i == len) return false;
  char letter = fmt[(*i)++];
  conv->letter = letter;
  conv->end = *i;
  if (!integer) return in("fFeEgGaA", letter);
  return in("oxX", letter) || (in("diu", letter) && !alternate);
}

}  // namespace

bool vorn_parse_number_format(const char *fmt, mlsize_t len, vorn_number_family family,
                              vorn_conversion *conv) {
  bool found = false;
  for (mlsize_t i = 0; i < len;) {
    if (fmt[i] == 0) return false;
    if (fmt[i] != '%') {
      i++;
    } else if (i + 1 < len && fmt[i + 1] == '%') {
      i += 2;
    } else {
      if (found || !conversion(fmt, len, family, &i, conv)) return false;
      found = true;
    }
  }
  return found;
}
