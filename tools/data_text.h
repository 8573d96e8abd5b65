// Values as text, in the syntax the assembler reads for constants (tools/README.md): 42, 1.5,
// "text", {tag: field, ...}, [| 1.0, 2.0 |], [a, b] for lists, int32/int64/nativeint N.
// Nodes reached more than once are printed once as &k = ... and then as *k.
#pragma once

#include <string>

#include "data.h"

namespace vorntool {

std::string to_text(const data &v);

// A string literal: double quotes, with \\ \" \n \t \r and \xHH escapes.
std::string quoted(const std::string &bytes);

// The shortest decimal text that reads back as x, always with a '.' or exponent (or inf/nan).
std::string float_text(double x);

} // namespace vorntool
