// Programs for the system tests, from core-language or assembly source, linked onto the
// runtime image under test.
#include "assembler.h"
#include "build.h"
#include "compiler.h"
#include "harness.h"
#include "library.h"

namespace harness {

static vorntool::primitive_lists runtime_primitives() {
  return vorntool::read_primitive_lists(VORN_PRIMITIVE_LIST, {});
}

std::vector<vorntool::section> core_sections(const std::string &name, const std::string &source) {
  auto modules =
      vornc::compile(vornc::with_standard_library(VORN_STDLIB_DIR, {{name + ".vn", source}}));
  return vorntool::link(modules, runtime_primitives()).sections();
}

std::string make_core_executable(const std::string &name, const std::string &source) {
  return make_executable(name, program(core_sections(name, source)));
}

std::vector<vorntool::section> assembled_sections(const std::string &name,
                                                  const std::string &source) {
  vorntool::diagnostics diags;
  vorntool::module m = vorntool::assemble(source, name + ".vas", diags);
  diags.check();
  return vorntool::link({m}, runtime_primitives()).sections();
}

} // namespace harness
