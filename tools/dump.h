// The dumper: an executable's section table, primitive list, global data, symbol table,
// disassembled code and debug events, as text. Malformed parts are reported as errors with
// their file offset, and the rest is still printed.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "linker.h"

namespace vorntool {

enum class dump_part { sections, prims, symbols, data, code, debug };

struct dump_options {
  std::set<dump_part> parts;  // what to print; empty: everything
  // The runtime's standard primitives and the libraries' lists, which group the PRIM list;
  // without a standard list it is printed as one list.
  primitive_lists prims;
};

struct dump_result {
  std::string text;
  std::vector<std::string> errors;  // "offset N: message"
};

// Reads only the sections the parts printed need: the code listing names primitives and
// globals and gives source positions, so it reads PRIM, SYMB and DBUG too.
dump_result dump(const std::string &file, const dump_options &options = {});

} // namespace vorntool
