// Core-language programs for the system tests, compiled with the standard library and linked
// onto the runtime image under test.
#include "build.h"
#include "compiler.h"
#include "harness.h"
#include "library.h"

namespace harness {

std::string make_core_executable(const std::string &name, const std::string &source) {
  vorntool::program p = vorntool::link(
      vornc::compile(vornc::with_standard_library(VORN_STDLIB_DIR, {{name + ".vn", source}})),
      vorntool::read_primitive_lists(VORN_PRIMITIVE_LIST, {}));
  return make_executable(name, program(p.sections()));
}

} // namespace harness
