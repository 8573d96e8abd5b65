// The text assembly (syntax in tools/README.md): one instruction per line, labels, comments
// and directives for primitives, globals, constants and debug positions, assembled into a
// module. Errors are reported as "file:line:column: message".
#pragma once

#include <string>

#include "diagnostics.h"
#include "module.h"

namespace vorntool {

// Assembles `text`, read from `file`, into a finished module named after the file's stem
// (or its .module directive). Every error goes to `diags`.
module assemble(const std::string &text, const std::string &file, diagnostics &diags);

// The same for the contents of a file; an unreadable file is an error too.
module assemble_file(const std::string &path, diagnostics &diags);

} // namespace vorntool
