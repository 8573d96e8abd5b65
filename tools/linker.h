// Linking modules into one program: the code of every module in order followed by STOP, the
// PRIM list, the global data with the predefined exceptions in fields 0-11, the global symbol
// table and the debug events.
//
// The PRIM list is the runtime's standard primitives in the order of their list
// (which must be byte-wise sorted), then the library primitives the program refers to in the
// order of first reference, then the program's own primitives likewise. References are taken
// in code order, module after module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data.h"
#include "exec_image.h"
#include "module.h"

namespace vorntool {

struct primitive_library {
  std::string name;  // for diagnostics
  std::vector<std::string> primitives;
};

struct primitive_lists {
  std::vector<std::string> standard;         // the runtime's primitives, byte-wise sorted
  std::vector<primitive_library> libraries;  // searched in order after the standard list
};

// A list of names, one per line; empty lines are skipped.
std::vector<std::string> read_name_list(const std::string &path);

// The predefined exceptions of fields 0-11 of the global data, in slot order; the
// exception in slot i has the id -(i + 1).
extern const char *const predefined_exceptions[12];
constexpr int predefined_slots = 12;

struct symbol {
  std::string name;
  uint32_t slot;
};

struct debug_unit {
  uint32_t code_offset;  // bytes from the start of CODE
  std::string module;
  std::vector<debug_event> events;
};

struct program {
  std::vector<uint32_t> code;
  std::vector<std::string> primitives;
  data global_data;
  std::vector<symbol> symbols;  // the named slots, in slot order
  std::vector<debug_unit> debug;
  std::vector<data> debug_types;  // the modules' data type declarations, one per name

  std::string code_section() const;  // 32-bit little-endian words
  std::string prim_section() const;  // NUL-terminated names
  std::string data_section() const;  // the global data, marshalled
  std::string symb_section() const;  // the symbol table, marshalled (format in tools/README.md)
  // Units of (code offset, events, directories): of the events after calls (DBUG) or before
  // statements (DBGS).
  std::string dbug_section(bool before = false) const;
  std::string dtyp_section() const;  // the list of data type declarations, marshalled
  // CODE, PRIM, DATA, SYMB and, when there are debug events and `debug` is set, DBUG, then DBGS
  // and DTYP when there are events before statements and data types.
  std::vector<section> sections(bool debug = true) const;
};

// Links finished modules. Throws tool_error with every unresolved or conflicting reference.
program link(const std::vector<module> &modules, const primitive_lists &prims);

// The symbol-table value written in SYMB: (number of global slots, list of (name, slot)).
data symbol_table_value(const program &p);

} // namespace vorntool
