// The syntax tree after name resolution: every name is a variable, a global slot, a primitive or
// a constructor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sexpr.h"
#include "types.h"

namespace vornc {

struct lambda;

// A local variable. `assigned` and `captured` decide whether it is boxed: a variable that is both
// assigned and read from a closure lives in a one-field block.
struct variable {
  std::string name;
  lambda *owner = nullptr;  // the function whose frame binds it (null at module level)
  bool assigned = false;
  bool immutable = false;  // loop counters and recursive functions
  bool captured = false;
  bool unit_parameter = false;  // the parameter of a function written without parameters
  type *annotation = nullptr;   // a parameter written (x t): t, a scheme of its top-level form
  type *inferred = nullptr;     // its type, once its module is checked (null when untyped)
  bool boxed() const { return assigned && captured; }
};

// A global of the program: field `field` of the block in the global slot named `name` (a
// module's block), or the whole slot when `field` is -1 (exception constructors).
struct global_ref {
  std::string name;
  int field = -1;
};

// An exception (or effect) constructor: a value in the global data; `arity` fields follow it in
// the exception block.
struct exception_decl {
  std::string name;
  global_ref where;
  int arity = 0;
  bool effect = false;
  bool typed = false;              // declared with types (its fields), not with an arity
  std::vector<type *> fields;
  type *effect_result = nullptr;   // an effect: the type it is performed for
};

// A constructor of a data declaration: constant constructors are the integers 0, 1, ...,
// constructors with fields are blocks of tags 0, 1, ...
struct constructor {
  std::string name;
  int arity = 0;
  int index = 0;      // integer value or tag
  int siblings_constant = 0, siblings_block = 0;  // counts in its declaration
  int type = 0;       // which declaration
  // Declared with types: the fields and the type built, one scheme (null: untyped fields).
  std::vector<vornc::type *> fields;
  vornc::type *result = nullptr;
};

// A record type's field: the index of its word in the record's block (tag 0, fields in the
// order declared; its float in a flat record), and its type and the record's, written in the declaration's parameters (one
// scheme).
struct record_type;
struct record_field {
  std::string name;
  int index = 0;
  bool is_mutable = false;
  vornc::type *field = nullptr;
  const record_type *owner = nullptr;
};

struct record_type {
  std::string name;  // the type's printed name
  vornc::type *result = nullptr;
  std::vector<record_field> fields;
  bool has_mutable = false;
  // Every field is declared float (through abbreviations): the record is a flat float block
  // (MAKEFLOATBLOCK, GETFLOATFIELD, SETFLOATFIELD), as a float array is.
  bool flat = false;
};

// Operations the instruction set performs directly.
enum class op {
  // integers (tagged)
  neg, add, sub, mul, div, mod, land, lor, lxor, lsl, lsr, asr,
  eq, ne, lt, le, gt, ge, ult, uge, phys_eq, phys_ne, not_, isint,
  // blocks and vectors
  makeblock, field, setfield, vlength, vget, vset, sget, bset, floatfield, setfloatfield,
  makefloatblock,
  // effects
  perform, resume, reperform,
  // the argument itself (a change of type)
  identity,
};

// Primitives of the compiler's own, named with a `%`: an operation, no call. Externs give them
// the types they have where they are declared (the library's representation tricks).
struct compiler_primitive {
  const char *name;
  op oper;
  int arity;
  int index = 0;  // field: the field read
};
inline constexpr compiler_primitive compiler_primitives[] = {
    {"%identity", op::identity, 1},  {"%obj_is_int", op::isint, 1},
    {"%obj_size", op::vlength, 1},   {"%obj_field", op::vget, 2},
    {"%obj_set_field", op::vset, 3}, {"%field1", op::field, 1, 1},
    {"%perform", op::perform, 1},    {"%resume", op::resume, 4},
    {"%reperform", op::reperform, 3},
};

// What a node was written as, where the resolved form loses it and the checker needs it.
enum class source_form : uint8_t {
  plain,
  char_literal, bool_literal, unit_literal,  // integers
  missing_else,                              // the unit of an if without else, when, cond
  constant_constructor,                      // an integer: `ctor`
  constructor_block,                         // makeblock: `ctor` applied
  exception_block,                           // makeblock: an exception applied (`exn`)
  exception_constant,                        // a global: the exception `exn`
  list_cell, list_end,                       // (list ...)
  array_literal,                             // (array ...), (float-array ...)
  raw_block,                                 // block, field, set-field!, float-field, ...
  tuple,                                     // makeblock: (tuple ...)
  record_build,                              // makeblock: (record ...), `record`
  record_field,                              // field, setfield: (. e f), `field`
  bytes_access,                              // bytes-ref (string-ref is plain)
  handler,                                   // apply: (handle ...), see parse.cpp
  shallow_handler,                           // apply: (continue-with ...), (discontinue-with ...)
};

enum class ekind {
  integer, string_const, float_const, var, global, set_var, set_global, lambda, let, letrec,
  if_, seq, while_, for_, prim, ccall, apply, match, raise, try_, and_, or_,
};

struct expr;
using expr_ptr = std::unique_ptr<expr>;

struct match_case {
  // tuple: (tuple x ...), record: (record (f x) ...), which match every value of their type,
  // as `any` does; text: a string constant; alternatives: (or p ...), the patterns in `sub`
  enum kind_t { integer, block, exception, any, tuple, record, text, alternatives } kind = any;
  bool catch_all() const { return kind == any || kind == tuple || kind == record; }
  // Whether the case can be part of one dispatch on the scrutinee's top (flat patterns).
  bool simple() const { return sub.empty() && !guard && kind != text && kind != alternatives; }
  // Whether the nested patterns match every value of their fields (the pattern then matches
  // all that its top does).
  bool flat() const {
    if (kind == alternatives) return false;
    for (auto &s : sub)
      if (s && (!s->catch_all() || !s->flat())) return false;
    return true;
  }
  bool irrefutable() const { return catch_all() && flat() && !guard; }
  int value = 0;                       // integer value or block tag
  const exception_decl *exn = nullptr;  // for exception patterns
  std::vector<variable *> fields;      // bound fields (null for "_" and nested patterns)
  // alternatives: the variables they bind, one of each name (by name), which the case sees, and
  // each alternative's own variables of those names
  std::vector<variable *> joined;
  std::vector<std::vector<variable *>> per_alternative;
  // The nested patterns of the fields (empty, or null where the field is a variable or _),
  // which have no body.
  std::vector<std::unique_ptr<match_case>> sub;
  expr_ptr guard;                      // (pattern (when e) body ...): e
  expr_ptr constant;                   // text: the string's constant
  std::string characters;              // text: the string
  variable *binder = nullptr;          // the variable of a catch-all pattern, if named
  const constructor *ctor = nullptr;    // for constructor patterns
  const record_type *rec = nullptr;     // for record patterns (fields by index, null if not named)
  bool character = false;              // an integer pattern written as a character
  bool boolean = false;                // an integer pattern written true or false
  expr_ptr body;
  position where;
  bool synthetic = false;              // the Match_failure case added to a match without catch-all
};

struct primitive {
  std::string name;
  int arity = 0;
  bool own = false;  // one of the program's own primitives, not the runtime's or a library's
};

struct expr {
  ekind kind;
  position where, end;
  int64_t integer = 0;                 // integer literal, op argument (tag, field index)
  global_ref global;                   // global, set_global, string/float constants
  variable *var = nullptr;             // var, set_var, let, for
  lambda *fn = nullptr;                // lambda; for a global, the function it names when read
                                       // from that function's own body
  op oper = op::add;                   // prim
  const primitive *prim = nullptr;     // ccall; prim: the compiler primitive it calls
  int raise_kind = 0;                  // 0 raise, 1 reraise, 2 notrace
  bool for_down = false;
  std::vector<variable *> vars;        // letrec
  std::vector<expr_ptr> args;          // operands, let init, body, ...
  std::vector<match_case> cases;       // match, try
  bool match_typed = false;            // match on a declared data type (SWITCH is safe)
  int match_type = -1;
  int match_constants = 0, match_blocks = 0;
  std::string defname;                 // the definition a call or raise belongs to
  source_form form = source_form::plain;
  const constructor *ctor = nullptr;
  const exception_decl *exn = nullptr;
  const record_type *record = nullptr;  // record_build
  const record_field *field = nullptr;  // record_field
  type *declared = nullptr;            // ccall: the extern's type (null: declared by arity)
  bool bounds_checked = false;         // vget, vset, sget, bset: the index is checked
  // vget, vset and (array ...) in a checked module: the element type found by the checker,
  // which tells whether the array is or may be a flat float array
  mutable type *element = nullptr;
  std::vector<type *> annotations;     // (: e t): t, schemes of its top-level form
};

struct lambda {
  std::string name;
  std::vector<variable *> params;
  expr_ptr body;
  std::vector<variable *> free;        // captured variables, in environment order
  lambda *parent = nullptr;
  position where;
};

} // namespace vornc
