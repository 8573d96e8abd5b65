// A generator of random well-typed core-language programs: the same seed gives the same program.
// Expressions are built for a wanted type from the variables in scope, with a bounded depth, so
// that every program type-checks; every loop and every recursion is bounded, so that every
// program ends. Each program prints the values it computes and may raise.
#pragma once

#include <cstdint>
#include <string>

namespace progen {

std::string generate(uint64_t seed);

} // namespace progen
