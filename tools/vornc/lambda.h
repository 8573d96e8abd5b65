// The middle layer: the checked tree translated to a small lambda language (translate.cpp),
// which the optimisation passes rewrite and the emitter (emit.cpp) turns into instructions.
//
// Its terms: constants and loads, functions (closures) and recursive groups of them,
// application, let, primitive operations, conditionals, switches on a value's constructor or
// integer, static raise and catch (jumps to a join point with arguments, the code of matches
// and guards), sequences, assignment of locals, loops, exception handlers and raise. What the
// tree leaves implicit is explicit here: a variable both assigned and captured is a one-field
// block read with `field 0` and written with `setfield 0`; a match is its dispatch and its
// cases' code; an application without argument passes unit. Where an instruction records a
// debug event, the node keeps the event's source (`site`).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "program.h"

namespace vornc::lam {

struct node;
using ptr = std::unique_ptr<node>;

enum class kind {
  constant,    // the integer `value`
  global,      // the global `global` (a field of a module block, or a whole slot)
  self,        // the closure of the function whose body this is (a global naming it, read there)
  var,         // the local `var`: its word (a boxed variable's box)
  function,    // a closure of `fn`
  letrec,      // the functions `fns` bound to `vars`, one recursive group; then `args[0]`
  let,         // `var` bound to args[0] in args[1]
  alias,       // `var` another name of the local args[0] (a var) in args[1]: no code
  apply,       // args[0] applied to args[1..] (at least one)
  prim,        // `oper` of args (`value`: the field, tag or operand the operation takes)
  ccall,       // the primitive `name` of args
  if_,         // args[0] ? args[1] : args[2]
  and_, or_,   // args[0] && args[1], args[0] || args[1] (as values, 1 or 0)
  switch_,     // see below
  catch_,      // args[0] with the join points `handlers` in its scope and theirs
  raise_static,// to the join point `label`, passing args (`value`: see handler::eager)
  seq,         // args in turn; the value of the last
  assign,      // the local `var` (not boxed) := args[0]; unit
  set_global,  // the global `global` := args[0]; unit
  while_,      // while args[0] do args[1]; unit
  for_,        // for `var` = args[0] to (downto: `down`) args[1] do args[2]; unit
  try_,        // args[0], or when it raises, `var` bound to the exception in args[1]
  raise,       // raise args[0] (`value`: 0 raise, 1 reraise, 2 without backtrace)
};

// The operations of `prim` nodes: those of the tree (ast.h), and one the translation makes
// explicit.
enum class prim_op {
  tree,            // `oper` (ast.h), `value` its integer operand
  checked_store,   // args: array, index, value; the index checked against the length inline,
                   // out of bounds through the primitive `name`, which raises
};

struct function;

// A switch on the value of args[0]: by constructor (`constants` integers 0.. and `blocks` tags,
// a table of `constants + blocks` entries, each an index into `actions` or -1 for `fallback`)
// or by integer (`values[i]` going to `actions[i]`, the others to `fallback`). `fallback` is
// null when the table names every entry.
struct switch_info {
  bool by_constructor = true;
  int constants = 0, blocks = 0;
  std::vector<int> table;
  std::vector<int32_t> values;
  std::vector<ptr> actions;
  ptr fallback;
};

// A join point: `label` with `params` (pushed by the raise, in order, the last on top), whose
// code is `body`. `eager`: its code is placed at the first raise that reaches it, when that
// raise is at most `eager_depth` decisions deep (the raise's `value`, the tests of a match's
// decision tree that lead to it), instead of after the catch's own body and the handlers before
// it; the other raises branch there. A join point that nothing raises to has no code.
struct handler {
  int label = 0;
  std::vector<variable *> params;
  ptr body;
  bool eager = false;
};
inline constexpr int eager_depth = 8;

// Where a node's instruction records its debug event.
struct site {
  position start, end;
  std::string defname;
};

struct node {
  kind k;
  int32_t value = 0;
  global_ref global;
  variable *var = nullptr;
  op oper = op::add;
  prim_op pop = prim_op::tree;
  std::string name;              // ccall, checked_store: the primitive
  position where;                // the source of a ccall's instruction
  std::vector<ptr> args;
  std::vector<variable *> vars;  // letrec
  std::vector<std::unique_ptr<function>> fns;  // function (one), letrec
  std::unique_ptr<switch_info> sw;
  std::vector<handler> handlers;
  int label = 0;                 // raise_static
  bool down = false;             // for_
  bool has_site = false;
  lam::site at;
  const expr *source = nullptr;  // the tree's expression this node translates, where statements
                                 // start (null for the translation's own nodes)
};

// A function: its parameters (a function written without parameters takes unit), its body and
// the variables it captures, in the order of its environment's fields.
struct function {
  std::string name;
  std::vector<variable *> params;
  std::vector<variable *> free;
  ptr body;
  lam::site start;  // the body's source, where a frame that makes room records the event
};

// A module's code: its top-level forms in order, each stored in the module block's field
// `field`, or evaluated for its effects when -1.
struct module_code {
  std::string name;
  struct form {
    int field = -1;
    ptr body;
    lam::site start;  // as function::start
  };
  std::vector<form> forms;
  int labels = 0;  // the join-point labels used
  // The variables the translation made (a match's scrutinee, a handler's exception), which no
  // debug event records.
  std::set<const variable *> temporaries;
};

// Builders of nodes.
ptr constant(int32_t n);
ptr make(kind k, std::vector<ptr> args = {});

// The program's modules translated, in link order. New variables (of matches) are added to the
// program's.
std::vector<module_code> translate(program &p);

// The translation as text, one node per line, indented: for reading and for tests.
std::string print(const module_code &m);

} // namespace vornc::lam
