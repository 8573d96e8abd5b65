// The warnings of matches: cases never used, and matches that may fail with a value they do
// not match.
#pragma once

#include "program.h"

namespace vornc {

// Adds to p.warnings those of the match e, whose patterns are typed.
void warn_match(program &p, const expr &e);

} // namespace vornc
