// The dumper: an executable's section table, primitive list, global data, symbol table,
// disassembled code and debug events, as text. Malformed parts are reported as errors with
// their file offset, and the rest is still printed.
#pragma once

#include <string>
#include <vector>

namespace vorntool {

struct dump_result {
  std::string text;
  std::vector<std::string> errors;  // "offset N: message"
};

dump_result dump(const std::string &file);

} // namespace vorntool
