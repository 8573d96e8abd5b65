// The compiler as a library: source files in link order to toolchain modules, or to the listing
// of the generated instructions.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "module.h"
#include "sexpr.h"

namespace vornc {

struct source_file {
  std::string name;
  std::string text;
};

// Compiles the modules in link order. Errors throw vorntool::tool_error with
// "file:line:column: message" diagnostics. An (extern name arity "prim") whose primitive is in
// `absent` (a library's primitive that is not built yet) defines instead a function of that
// arity raising Failure "prim is not available", so that the program names only primitives
// that exist. The warnings of the checker, "file:line:column: warning: message", are added to
// `warnings` when given.
std::vector<vorntool::module> compile(const std::vector<source_file> &files,
                                      const std::set<std::string> &absent = {},
                                      std::vector<std::string> *warnings = nullptr);

// A compiler diagnostic as the toolchain's error: "file:line:column: error: message".
vorntool::tool_error error_of(const compile_error &e);

// The generated instructions of every module, one per line, each module after a
// "module NAME" line.
std::string compile_listing(const std::vector<source_file> &files, bool with_events = false,
                            std::vector<std::string> *warnings = nullptr);

// The middle layer's translation of every module (lambda.h), as text.
std::string compile_lambda(const std::vector<source_file> &files);

// The interfaces of the modules read from the files named in `of` (see interface.h), each after
// a line "; module NAME".
std::string compile_interfaces(const std::vector<source_file> &files,
                               const std::set<std::string> &of);

} // namespace vornc
