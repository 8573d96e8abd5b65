// The format of a number-formatting primitive: one printf conversion of the number's family,
// checked before the format reaches the C formatter.
#pragma once

#include "value.h"

enum class vorn_number_family { integer, floating };

// The largest width and the largest precision of a conversion. They bound the length of every
// formatted number: at most this many characters, a sign, a radix prefix and 20 digits.
constexpr intnat VORN_FORMAT_MAX_FIELD = 999;

// Where the one conversion of a format lies.
struct vorn_conversion {
  mlsize_t size_letter;  // offset of the size letter (l, n or L), or of the letter when none
  mlsize_t end;          // offset just past the conversion letter
  char letter;
};

// Whether the len bytes at fmt hold exactly one conversion of the family, surrounded by literal
// text with no NUL and no percent sign other than "%%". A conversion is "%", flags among
// "-0+ #", a width, a "." and a precision (both up to VORN_FORMAT_MAX_FIELD), for integers
// one size letter l, n or L, and the letter: d i u x X o for integers ('#' only with o x X),
// f F e E g G a A for floats. *conv receives its position.
bool vorn_parse_number_format(const char *fmt, mlsize_t len, vorn_number_family family,
                              vorn_conversion *conv);
