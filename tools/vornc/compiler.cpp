// The compiler's phases in order: reading and resolving every module, code generation, lowering.
#include "compiler.h"

#include "debugtypes.h"
#include "emit.h"
#include "interface.h"
#include "lambda.h"
#include "lower.h"
#include "typecheck.h"

namespace vornc {

vorntool::tool_error error_of(const compile_error &e) {
  return vorntool::tool_error(
      {e.where.file ? *e.where.file : std::string(), e.where.line, e.where.column},
      std::string("error: ") + e.what());
}

// Reads, resolves and checks every module in link order.
static void add_modules(program &p, const std::vector<source_file> &files,
                        std::vector<std::string> *warnings) {
  for (auto &f : files) {
    add_module(p, f.name, f.text);
    check_module(p, p.modules.back());
    seal_module(p, p.modules.back());
  }
  if (warnings)
    for (auto &w : p.warnings) {
      std::string at = compile_error(w.where, "").format();
      warnings->push_back(at + "warning: " + w.what());
    }
}

// Code generation: the translation to the middle layer, then emission.
static std::vector<std::vector<item>> generate(program &p) {
  std::vector<lam::module_code> modules = lam::translate(p);
  return emit(p, modules);
}

std::vector<vorntool::module> compile(const std::vector<source_file> &files,
                                      const std::set<std::string> &absent,
                                      std::vector<std::string> *warnings) {
  program p;
  p.absent_primitives = absent;
  try {
    add_modules(p, files, warnings);
    std::vector<vorntool::module> modules = lower(p, generate(p));
    if (!modules.empty()) modules.front().declare_debug_types(describe_declarations(p));
    return modules;
  } catch (const compile_error &e) {
    throw error_of(e);
  }
}

std::string compile_listing(const std::vector<source_file> &files, bool with_events,
                            std::vector<std::string> *warnings) {
  program p;
  try {
    add_modules(p, files, warnings);
    auto code = generate(p);
    std::string out;
    for (size_t i = 0; i < code.size(); i++)
      out += "module " + p.modules[i].name + "\n" + listing(code[i], with_events);
    return out;
  } catch (const compile_error &e) {
    throw error_of(e);
  }
}

std::string compile_lambda(const std::vector<source_file> &files) {
  program p;
  try {
    add_modules(p, files, nullptr);
    std::string out;
    for (auto &m : lam::translate(p)) out += lam::print(m);
    return out;
  } catch (const compile_error &e) {
    throw error_of(e);
  }
}

std::string compile_interfaces(const std::vector<source_file> &files,
                               const std::set<std::string> &of) {
  program p;
  try {
    add_modules(p, files, nullptr);
  } catch (const compile_error &e) {
    throw error_of(e);
  }
  std::string out;
  for (const module_unit &m : p.modules)
    if (of.count(*m.file)) out += "; module " + m.name + "\n" + interface_text(p, m);
  return out;
}

} // namespace vornc
