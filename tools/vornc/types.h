// Types of the core language: variables with levels (for generalisation) and applied type
// constructors, unification with the occurs check, generalisation and instantiation of schemes,
// and printing with 'a, 'b, ... names.
//
// A type variable is unbound (`link` null) or stands for the type it links to; `repr` follows
// the links. An unbound variable's level is the depth of the `let` that created it; unifying
// it with a type lowers the levels of that type's variables to its own, so that after a `let`'s
// expression is inferred, the variables still above the enclosing level belong to it alone and
// are generalised (their level becomes `generic`). A scheme is a type whose generic variables
// are copied afresh at each use.
#pragma once

#include <climits>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vornc {

struct type_decl;

struct type {
  enum kind_t { var, con } kind = var;
  // var
  type *link = nullptr;
  int level = 0;
  // con
  const type_decl *decl = nullptr;
  std::vector<type *> args;
};

inline constexpr int generic_level = INT_MAX;

// A named type constructor. Built-in ones have no definition; an abbreviation stands for
// `body` with its parameters replaced; a rigid one (a variable of a declared signature while it
// is compared with the inferred type) is equal to itself only.
struct type_decl {
  std::string name;    // as printed ("int", "list", "M.t", "->", "*")
  int arity = 0;       // -1: any number of arguments (tuples)
  std::vector<type *> params;  // the generic variables `body` is written in
  type *body = nullptr;        // abbreviations
  bool abstract = false;       // declared without a definition: its values may be anything
};

// Owns every type and declaration of a compilation, and creates and compares them.
class type_store {
 public:
  type_store();

  // The built-in constructors.
  const type_decl *int_, *char_, *bool_, *unit_, *float_, *string_, *bytes_, *exn_,
      *floatarray_, *arrow_, *tuple_, *list_, *array_, *ref_, *option_, *result_, *eff_, *cont_;

  type_decl *new_decl(const std::string &name, int arity);
  type *new_var(int level);
  type *con(const type_decl *d, std::vector<type *> args = {});
  type *arrow(type *from, type *to) { return con(arrow_, {from, to}); }
  type *arrows(const std::vector<type *> &from, type *to);

  // The level of the `let` being inferred.
  int level = 1;
  type *fresh() { return new_var(level); }

  // Makes the two types equal; false when they cannot be (and then changes nothing).
  bool unify(type *a, type *b);
  // The generic variables of `t` (those above the current level) become generic.
  void generalise(type *t);
  // A copy of a scheme with fresh variables for its generic ones; with `fresh`, the copies
  // made so far (several types sharing variables), new ones made at `var_level`.
  type *instantiate(type *t);
  type *instantiate(type *t, std::map<type *, type *> &fresh, int var_level);
  // A copy of a scheme whose generic variables are rigid constructors: what a declared
  // signature must match.
  type *skolemise(type *t);
  // The type an abbreviation stands for, applied to its arguments (t itself otherwise).
  type *expand(type *t);

 private:
  std::deque<type> types_;
  std::deque<type_decl> decls_;
  // What unification changed (a variable linked, or a level lowered), undone when it fails.
  struct change {
    type *t;
    int level;
  };
  std::vector<change> trail_;
  bool unify_step(type *a, type *b);
  bool occurs_adjust(type *v, type *t);
  type *copy(type *t, std::map<type *, type *> &fresh, bool rigid, int var_level);
};

type *repr(type *t);

// Whether a scheme has generic variables.
bool polymorphic(type *t);

// Prints types with one naming of their variables, so that several types of one message
// agree ('a in one is 'a in the other).
class type_printer {
 public:
  std::string print(type *t);
  // As written in the source: (-> t ... r), (* t ...), (name t ...).
  std::string sexpr(type *t);

 private:
  std::map<type *, std::string> names_;
  std::string print(type *t, int precedence);
  std::string variable(type *t);
};

} // namespace vornc
