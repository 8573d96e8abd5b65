// A whole program: its modules in link order, their global data, primitives and constructors.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "ast.h"

namespace vornc {

// The predefined exceptions occupy the first global slots, in this order; their ids are -1, -2, ...
inline constexpr const char *predefined_exceptions[] = {
    "Out_of_memory", "Sys_error",      "Failure",        "Invalid_argument",
    "End_of_file",   "Division_by_zero", "Not_found",    "Match_failure",
    "Stack_overflow", "Sys_blocked_io", "Assert_failure", "Undefined_recursive_module"};
inline constexpr int predefined_arity[] = {0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 1};

// What a field of a module block holds when the program starts.
struct field_init {
  enum kind_t { unit, string, floating } kind = unit;
  std::string text;      // string contents
  double number = 0;
};

// One module-level computation: the value of `body` goes into `field` (or is dropped when
// `field` is -1).
struct module_init {
  int field = -1;
  expr_ptr body;
};

struct module_unit {
  std::string name;
  const std::string *file = nullptr;
  std::vector<field_init> fields;
  std::vector<std::string> exceptions;               // qualified names, each its own slot
  std::vector<module_init> inits;
  std::map<std::string, int> definitions;            // name -> field
  std::map<std::string, const primitive *> externs;
  std::map<std::string, int> string_constants;       // contents -> field
  std::vector<std::string> opens;                    // modules whose names are visible unqualified
  std::set<int> assigned;                            // definitions some set! changes
  bool untyped = false;                              // marked (%untyped): not checked
  std::map<std::string, type *> extern_types;        // null: declared with an arity
  std::map<std::string, type_decl *> types;          // its type declarations
  std::map<std::string, const record_field *> record_fields;  // of its record types
  std::map<int, type *> definition_types;            // field -> scheme, once checked
  std::map<int, type *> declared_types;              // field -> scheme of its (val name type)
  // (interface ...): the definitions and externs other modules see (without it, all of them),
  // and the types abstract to them. Once the module is checked, its tables are what other
  // modules see (see interface.h).
  bool has_interface = false;
  std::set<std::string> interface_names;
  std::vector<type_decl *> abstract_types;
  std::set<std::string> private_names;  // the definitions and externs its interface leaves out
  std::map<std::string, std::string> hidden_fields;  // of its abstract record types: the type
  // Its constructors, and its exceptions and effects, in one name space: those it declares, and
  // once it is checked, those other modules see.
  std::map<std::string, const constructor *> constructors;
  std::map<std::string, exception_decl *> exception_names;
  std::map<std::string, std::string> hidden_constructors;  // of its abstract types: the type
};

struct program {
  std::deque<std::string> file_names;
  std::deque<variable> variables;
  std::deque<lambda> lambdas;
  std::deque<exception_decl> exceptions;
  std::deque<primitive> primitives;       // in order of first declaration
  std::deque<record_type> records;
  std::vector<module_unit> modules;
  std::map<std::string, exception_decl *> exception_names;  // the predefined ones, everywhere
  std::deque<constructor> constructors;                     // of all modules, in order
  std::set<std::string> absent_primitives;                  // see compile()
  type_store types;
  std::vector<compile_error> warnings;                      // of the checked modules

  program();
  const primitive *declare_primitive(const position &at, const std::string &name, int arity,
                                     bool own);
};

// Adds the module read from `text` (named after its file) to the program.
void add_module(program &p, const std::string &file, const std::string &text);

// The compiler's own primitive of that name, or null.
const compiler_primitive *find_compiler_primitive(const std::string &name);

// Module name of a file: its base name without extension, first letter capitalised.
std::string module_name_of_file(const std::string &file);

} // namespace vornc
