// The compiler as a library: source files in link order to toolchain modules, or to the listing
// of the generated instructions.
#pragma once

#include <string>
#include <vector>

#include "module.h"

namespace vornc {

struct source_file {
  std::string name;
  std::string text;
};

// Compiles the modules in link order. Errors throw vorntool::tool_error with
// "file:line:column: message" diagnostics.
std::vector<vorntool::module> compile(const std::vector<source_file> &files);

// The generated instructions of every module, one per line, each module after a
// "module NAME" line.
std::string compile_listing(const std::vector<source_file> &files, bool with_events = false);

} // namespace vornc
