// The format strings of Printf, checked at compile time: the conversions of a literal format
// and the type of the argument each takes.
#pragma once

#include <string>
#include <vector>

namespace vornc {

// The argument types of a format's conversions, in order, as the base type names "int",
// "string", "char", "float" and "bool". A conversion is "%", flags among "-0+ #" (each at most
// once), a width and a "." with a precision (each up to 999), and a letter: d i u x X o (an int;
// "#" only with o x X), f F e E g G a A (a float), s c b (a string, a char, a bool: only the
// flag "-" and a width); "%%" is a percent sign. An error is thrown as the message saying what
// is wrong.
std::vector<const char *> format_arguments(const std::string &format);

} // namespace vornc
