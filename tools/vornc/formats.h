// The format strings of Printf, checked at compile time: the conversions of a literal format
// and the type of the argument each takes.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace vornc {

// A piece of a format: literal text (`type` null), or a conversion taking an argument of the
// base type `type` ("int", "string", "char", "float" or "bool").
struct format_piece {
  std::string text;            // the literal text ("%%" as "%"), or the conversion as written,
                               // %i as %d (a format of vorn_format_int or vorn_format_float)
  const char *type = nullptr;
  char letter = 0;
  int width = 0;               // s c b: the width, padded with spaces on the left, or on the
  bool left = false;           // right when `left` (the flag -)
};

// The pieces of a format, literal text and conversions in turn (adjacent text in one piece). A
// conversion is "%", flags among "-0+ #" (each at most once), a width and a "." with a
// precision (each up to 999), and a letter: d i u x X o (an int; "#" only with o x X),
// f F e E g G a A (a float), s c b (a string, a char, a bool: only the flag "-" and a width);
// "%%" is a percent sign. An error is thrown as a format_error saying what is wrong, and where.
struct format_error : std::runtime_error {
  size_t at;  // the index of the conversion's % in the format
  format_error(size_t i, const std::string &message) : std::runtime_error(message), at(i) {}
};
std::vector<format_piece> format_pieces(const std::string &format);

} // namespace vornc
