// The compiler's phases in order: reading and resolving every module, code generation, lowering.
#include "compiler.h"

#include "codegen.h"
#include "lower.h"

namespace vornc {

// Reads the source files in the order given into one program through add_module, then hands the
// streams from generate to lower or to the textual listing. Both entry points turn a compile_error
// into a tool_error through error_of, which gives an empty file name when the position has no
// file.
static vorntool::tool_error error_of(const compile_error &e) {
  return vorntool::tool_error(
      {e.where.file ? *e.where.file : std::string(), e.where.line, e.where.column}, e.what());
}

std::vector<vorntool::module> compile(const std::vector<source_file> &files,
                                      const std::set<std::string> &absent) {
  program p;
  p.absent_primitives = absent;
  try {
    for (auto &f : files) add_module(p, f.name, f.text);
    return lower(p, generate(p));
  } catch (const compile_error &e) {
    throw error_of(e);
  }
}

std::string compile_listing(const std::vector<source_file> &files, bool with_events) {
  program p;
  try {
    for (auto &f : files) add_module(p, f.name, f.text);
    auto code = generate(p);
    std::string out;
    // Relies on generate returning its streams in the order of p.modules.
    for (size_t i = 0; i < code.size(); i++)
      out += "module " + p.modules[i].name + "\n" + listing(code[i], with_events);
    return out;
  } catch (const compile_error &e) {
    throw error_of(e);
  }
}

} // namespace vornc
