// Formatting diagnostics.
#include "diagnostics.h"

namespace vorntool {

std::string diagnostic::str() const {
  if (pos.file.empty()) return message;
  std::string where = pos.file;
  if (pos.line > 0) where += ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column);
  return where + ": " + message;
}

static std::string joined(const std::vector<diagnostic> &ds) {
  std::string text;
  for (const auto &d : ds) text += (text.empty() ? "" : "\n") + d.str();
  return text;
}

tool_error::tool_error(std::vector<diagnostic> ds) : std::runtime_error(joined(ds)), diagnostics(std::move(ds)) {}

tool_error::tool_error(const source_pos &pos, const std::string &message)
    : tool_error(std::vector<diagnostic>{{pos, message}}) {}

} // namespace vorntool
