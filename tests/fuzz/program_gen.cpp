// The program generator (program_gen.h). A program declares a record, a variant, exceptions
// and effects, then runs a series of tests and definitions of module values; each test computes
// a value of a random type and prints it (an exception it raises is caught and printed), and the
// last one may let its exception escape. Its prologue also gives polymorphic functions on arrays
// (which reach flat float arrays through the generic primitives) and a module value where a
// handler keeps a continuation that resume_saved resumes later. Expressions are made by type:
// `expr` chooses a form whose value has the wanted type among those that fit in the depth left,
// generating the operands for their own types. Work is bounded: loops run a few times, a recursive function
// takes fuel that each call decreases, a value accumulated in a loop is clamped in size, and
// functions are never assigned, so that no closure can reach itself.
#include "program_gen.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace progen {
namespace {

// splitmix64: the same sequence on every platform and library.
class rng {
 public:
  explicit rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return (int)(next() % (uint64_t)n); }
  bool chance(int percent) { return below(100) < percent; }
  template <class T> const T &pick(const std::vector<T> &v) { return v[(size_t)below((int)v.size())]; }

 private:
  uint64_t state_;
};

enum class kind { int_, bool_, float_, char_, string_, bytes_, unit_, array, list, record, shape, fun };

// A type: `a` is the element type of an array or list and a function's argument, `b` a
// function's result; both index the table of types.
struct type {
  kind k;
  int a = -1, b = -1;
  bool operator==(const type &) const = default;
};
using ty = int;

struct variable {
  std::string name;
  ty t;
  bool assignable;
};

// A recursive function being defined: calls of it in its body pass its fuel minus one.
struct recursion {
  std::string name, fuel;
  ty arg, result;
  int loop_depth;  // of its body
  int calls = 0;
};

enum effect { ask, say, pick, effect_count };  // int -> int, string -> unit, -> float

class generator {
 public:
  explicit generator(uint64_t seed) : r_(seed) {
    for (kind k : {kind::int_, kind::bool_, kind::float_, kind::char_, kind::string_, kind::bytes_,
                   kind::unit_, kind::record, kind::shape})
      intern({k});
  }

  std::string program(uint64_t seed);

 private:
  rng r_;
  std::vector<type> types_;
  std::vector<variable> scope_;
  std::vector<recursion> recursions_;
  int handled_[effect_count] = {};
  int loop_depth_ = 0;  // loops, recursive functions and function bodies around the expression
  int budget_ = 0;      // forms the current test may still generate
  int names_ = 0;
  bool backtraces_ = false;

  ty intern(type t) {
    for (size_t i = 0; i < types_.size(); i++)
      if (types_[i] == t) return (ty)i;
    types_.push_back(t);
    return (ty)types_.size() - 1;
  }
  ty of(kind k) { return intern({k}); }
  ty array_of(ty e) { return intern({kind::array, e}); }
  ty list_of(ty e) { return intern({kind::list, e}); }
  ty fun(ty a, ty b) { return intern({kind::fun, a, b}); }
  kind k(ty t) const { return types_[(size_t)t].k; }
  ty a(ty t) const { return types_[(size_t)t].a; }
  ty b(ty t) const { return types_[(size_t)t].b; }

  std::string fresh(const char *prefix) { return prefix + std::to_string(names_++); }

  ty scalar() {
    static const std::vector<kind> ks = {kind::int_, kind::int_, kind::float_, kind::string_,
                                         kind::bool_, kind::char_};
    return of(r_.pick(ks));
  }
  // Element types: no functions in arrays or lists, so that no value holds a closure.
  ty element() { return of(r_.pick(std::vector<kind>{kind::int_, kind::float_, kind::float_, kind::string_})); }
  ty random_type(int depth = 2) {
    switch (r_.below(14)) {
      case 0: case 1: return array_of(element());
      case 2: return list_of(of(kind::int_));
      case 3: return of(kind::record);
      case 4: return of(kind::shape);
      case 5: return of(kind::bytes_);
      case 6: return of(kind::unit_);
      case 7: case 8: return depth > 0 ? fun(scalar(), r_.chance(25) ? random_type(depth - 1) : scalar())
                                       : scalar();
      default: return scalar();
    }
  }

  std::string type_text(ty t) const {
    switch (k(t)) {
      case kind::int_: return "int";
      case kind::bool_: return "bool";
      case kind::float_: return "float";
      case kind::char_: return "char";
      case kind::string_: return "string";
      case kind::bytes_: return "bytes";
      case kind::unit_: return "unit";
      case kind::record: return "rec";
      case kind::shape: return "shape";
      case kind::array: return "(array " + type_text(a(t)) + ")";
      case kind::list: return "(list " + type_text(a(t)) + ")";
      case kind::fun: return "(-> " + type_text(a(t)) + " " + type_text(b(t)) + ")";
    }
    return "";
  }

  // A type whose values may grow without bound when assigned in a loop.
  bool sized(ty t) const {
    kind x = k(t);
    return x == kind::string_ || x == kind::bytes_ || x == kind::array || x == kind::list;
  }

  std::vector<const variable *> vars_of(ty t, bool assignable = false) const {
    std::vector<const variable *> v;
    for (const variable &x : scope_)
      if (x.t == t && (!assignable || x.assignable)) v.push_back(&x);
    return v;
  }

  // `body()` generated with the variable `name : t` in scope.
  std::string with_var(const std::string &name, ty t, bool assignable,
                       const std::function<std::string()> &body) {
    scope_.push_back({name, t, assignable});
    std::string s = body();
    scope_.pop_back();
    return s;
  }

  std::string nested(const std::function<std::string()> &body) {
    loop_depth_++;
    std::string s = body();
    loop_depth_--;
    return s;
  }

  std::string expr(ty t, int depth);
  std::string leaf(ty t);
  std::string literal(ty t);
  std::string generic(ty t, int depth);
  std::string specific(ty t, int depth);
  std::string of_int(int depth);
  std::string hash(int depth);
  std::string saving_handler(int depth);
  std::string shallow(int depth);
  std::string element_of(ty e, int depth);
  std::string of_bool(int depth);
  std::string of_float(int depth);
  std::string of_char(int depth);
  std::string of_string(int depth);
  std::string buffer(int depth);
  std::string printf(const char *function, int depth);
  std::string of_bytes(int depth);
  std::string finaliser(int depth);
  std::string of_unit(int depth);
  std::string of_array(ty t, int depth);
  std::string of_list(ty t, int depth);
  std::string of_record(int depth);
  std::string of_shape(int depth);
  std::string of_fun(ty t, int depth);
  std::string lambda(ty t, int depth);
  std::string application(ty t, int depth);
  std::string many_parameters(ty t, int depth);
  std::string match_shape(ty t, int depth);
  std::string match_list(ty t, int depth);
  std::string match_constants(ty t, int depth);
  std::string cond(ty t, int depth);
  std::string in_domain(ty t, int depth);
  std::string try_form(ty t, int depth);
  std::string exception_value(int depth);
  std::string handle(ty t, int depth);
  std::string effect_case(effect e, ty t, int depth);
  std::string letrec(ty t, int depth);
  std::string accumulate(ty t, int depth);
  std::string loop(int depth);
  std::string assignment(int depth);
  // Mostly a small index, which most arrays and strings have.
  std::string index(int depth) {
    int n = r_.below(100);
    if (n < 55) return std::to_string(r_.below(3));
    if (n < 85) return "(land " + expr(of(kind::int_), depth) + " 3)";
    return expr(of(kind::int_), depth);
  }
  // Mostly a small positive length.
  std::string small_count(int depth) {
    std::string n = expr(of(kind::int_), depth);
    return r_.chance(70) ? "(+ 1 (land " + n + " 7))" : "(land " + n + " 15)";
  }
  std::string show(ty t, const std::string &v);
  std::string test(bool caught);
  std::string global();
};

std::string generator::expr(ty t, int depth) {
  if (depth <= 0 || --budget_ <= 0) return leaf(t);
  if (r_.chance(12)) return leaf(t);
  std::string s = r_.chance(35) ? generic(t, depth) : "";
  return s.empty() ? specific(t, depth) : s;
}

std::string generator::leaf(ty t) {
  std::vector<const variable *> v = vars_of(t);
  if (!v.empty() && r_.chance(70)) return r_.pick(v)->name;
  return literal(t);
}

std::string generator::literal(ty t) {
  switch (k(t)) {
    case kind::int_:
      return r_.pick(std::vector<std::string>{"0", "1", "2", "3", "-1", "7", "42", "-100", "255", "1000",
                                               "max_int", "min_int", "0x3fffffff", "-1073741824"});
    case kind::bool_: return r_.chance(50) ? "true" : "false";
    case kind::float_:
      return r_.pick(std::vector<std::string>{"0.0", "1.0", "-2.5", "0.1", "3.25", "1e300", "-1e-300",
                                               "6.02e23", "(/. 0.0 0.0)", "(/. 1.0 0.0)"});
    case kind::char_:
      return r_.pick(std::vector<std::string>{"#\\a", "#\\z", "#\\space", "#\\x41", "#\\newline", "#\\xff", "#\\0"});
    case kind::string_:
      return r_.pick(std::vector<std::string>{"\"\"", "\"a\"", "\"hello\"", "\"x y\\n\"", "\"12\"", "\"-3\"",
                                               "\"0x1f\"", "\"2.5\"", "\"nan\"", "\"\\x00\\xff\""});
    case kind::bytes_:
      return r_.chance(50) ? "(Bytes.of_string " + literal(of(kind::string_)) + ")"
                           : "(Bytes.make " + std::to_string(r_.below(6)) + " " + literal(of(kind::char_)) + ")";
    case kind::unit_: return "()";
    case kind::array: {
      std::string s = "(array";
      for (int i = r_.chance(85) ? 1 + r_.below(5) : 0; i > 0; i--) s += " " + leaf(a(t));
      return s + ")";
    }
    case kind::list: {
      std::string s = "(list";
      for (int i = r_.below(4); i > 0; i--) s += " " + leaf(a(t));
      return s + ")";
    }
    case kind::record:
      return "(record (ri " + leaf(of(kind::int_)) + ") (rf " + leaf(of(kind::float_)) + ") (rs " +
             leaf(of(kind::string_)) + "))";
    case kind::shape:
      switch (r_.below(3)) {
        case 0: return "Sa";
        case 1: return "(Sb " + leaf(of(kind::int_)) + ")";
        default: return "(Sc " + leaf(of(kind::string_)) + " " + leaf(of(kind::float_)) + ")";
      }
    case kind::fun: {
      std::string x = fresh("x");
      return "(lambda (" + x + ") " + with_var(x, a(t), false, [&] { return leaf(b(t)); }) + ")";
    }
  }
  return "";
}

// Forms of any type.
std::string generator::generic(ty t, int depth) {
  int d = depth - 1;
  switch (r_.below(17)) {
    case 0: return "(if " + expr(of(kind::bool_), d) + " " + expr(t, d) + " " + expr(t, d) + ")";
    case 1: {
      ty u = random_type();
      std::string v = fresh("v"), init = expr(u, d);
      if (r_.chance(20)) init = "(: " + init + " " + type_text(u) + ")";
      return "(let ((" + v + " " + init + ")) " + with_var(v, u, k(u) != kind::fun, [&] { return expr(t, d); }) + ")";
    }
    case 2: return "(begin " + expr(of(kind::unit_), d) + " " + expr(t, d) + ")";
    case 3: return application(t, d);
    case 4: return match_shape(t, d);
    case 5: return match_list(t, d);
    case 6: return try_form(t, d);
    case 7: return r_.chance(30) ? "(raise " + exception_value(d) + ")" : "";
    case 8: return handle(t, d);
    case 9: return loop_depth_ < 3 ? letrec(t, d) : "";
    case 10: {
      // Only the innermost function, outside loops and functions in its body: each call makes
      // at most two more.
      if (recursions_.empty()) return "";
      recursion &rec = recursions_.back();
      if (rec.result != t || rec.calls >= 2 || rec.loop_depth != loop_depth_) return "";
      rec.calls++;
      std::string call = "(" + rec.name + " (- " + rec.fuel + " 1) ";
      ty arg = rec.arg;
      return call + expr(arg, d) + ")";
    }
    case 11: return loop_depth_ < 3 ? accumulate(t, d) : "";
    case 12: return many_parameters(t, d);
    case 13: return match_constants(t, d);
    case 14: return cond(t, d);
    case 15: return loop_depth_ == 0 && r_.chance(30) ? in_domain(t, d) : "";
    default: {
      std::string x = fresh("x");
      ty u = scalar();
      std::string arg = expr(u, d);
      return "((lambda (" + x + ") " + with_var(x, u, false, [&] { return expr(t, d); }) + ") " + arg + ")";
    }
  }
}

// A local function of three to seven parameters, applied to all its arguments at once, in two
// partial applications, or to a first few (a closure) that is then applied to the rest.
std::string generator::many_parameters(ty t, int d) {
  std::string f = fresh("f");
  std::vector<std::pair<std::string, ty>> params;
  for (int n = 3 + r_.below(5); n > 0; n--) params.push_back({fresh("p"), scalar()});
  size_t base = scope_.size();
  for (auto &[name, type] : params) scope_.push_back({name, type, false});
  std::string body = nested([&] { return expr(t, d); });
  scope_.resize(base);
  std::string head = "(lambda (";
  for (auto &[name, type] : params) head += name + " ";
  head.back() = ')';
  std::vector<std::string> args;
  for (auto &[name, type] : params) args.push_back(expr(type, d));
  size_t split = (size_t)r_.below((int)params.size());
  std::string call = "(" + f;
  for (size_t i = 0; i < split; i++) call += " " + args[i];
  if (split > 0) call = "(" + call + ")";
  for (size_t i = split; i < args.size(); i++) call += " " + args[i];
  return "(let ((" + f + " " + head + " " + body + "))) " + call + "))";
}

std::string generator::specific(ty t, int depth) {
  switch (k(t)) {
    case kind::int_: return of_int(depth);
    case kind::bool_: return of_bool(depth);
    case kind::float_: return of_float(depth);
    case kind::char_: return of_char(depth);
    case kind::string_: return of_string(depth);
    case kind::bytes_: return of_bytes(depth);
    case kind::unit_: return of_unit(depth);
    case kind::array: return of_array(t, depth);
    case kind::list: return of_list(t, depth);
    case kind::record: return of_record(depth);
    case kind::shape: return of_shape(depth);
    case kind::fun: return of_fun(t, depth);
  }
  return "";
}

std::string generator::of_int(int depth) {
  int d = depth - 1;
  ty i = of(kind::int_);
  auto two = [&](const char *op) { return std::string("(") + op + " " + expr(i, d) + " " + expr(i, d) + ")"; };
  switch (r_.below(17)) {
    case 0: case 1: return two(r_.pick(std::vector<const char *>{"+", "-", "*", "land", "lor", "lxor"}));
    case 2: return two(r_.chance(50) ? "/" : "mod");
    case 3: {
      const char *op = r_.pick(std::vector<const char *>{"lsl", "lsr", "asr"});
      std::string n = r_.chance(85) ? "(land " + expr(i, d) + " 31)" : expr(i, d);
      return std::string("(") + op + " " + expr(i, d) + " " + n + ")";
    }
    case 4: return r_.chance(50) ? "(neg " + expr(i, d) + ")" : "(abs " + expr(i, d) + ")";
    case 5: return two(r_.chance(50) ? "min" : "max");
    case 6:
      switch (r_.below(4)) {
        case 0: return "(string_length " + expr(of(kind::string_), d) + ")";
        case 1: return "(Bytes.length " + expr(of(kind::bytes_), d) + ")";
        case 2: return "(vector-length " + expr(array_of(element()), d) + ")";
        default: return "(List.length " + expr(list_of(i), d) + ")";
      }
    case 7: return "(. " + expr(of(kind::record), d) + " ri)";
    case 8: return "(int_of_float " + expr(of(kind::float_), d) + ")";
    case 9: return element_of(i, d);
    case 10: {
      ty u = random_type(1);
      return "(compare " + expr(u, d) + " " + expr(u, d) + ")";
    }
    case 11: {
      std::string acc = fresh("a"), x = fresh("x");
      ty e = r_.chance(50) ? i : element();
      bool list = r_.chance(40);
      if (list) e = i;
      std::string f = nested([&] {
        return with_var(acc, i, false, [&] { return with_var(x, e, false, [&] { return expr(i, d); }); });
      });
      return std::string(list ? "(List.fold_left" : "(Array.fold_left") + " (lambda (" + acc + " " + x + ") " +
             f + ") " + expr(i, d) + " " + expr(list ? list_of(i) : array_of(e), d) + ")";
    }
    case 12: return "(int_of_string " + expr(of(kind::string_), d) + ")";
    case 13:
      if (r_.chance(50)) return "(char_code " + expr(of(kind::char_), d) + ")";
      return hash(d);
    case 14: {
      // A deep recursion, which grows the stack (of a fiber, inside a handler).
      if (loop_depth_ > 0 || !recursions_.empty()) return leaf(i);
      std::string f = fresh("deep"), n = fresh("n");
      std::string base = with_var(n, i, false, [&] { return expr(i, d); });
      return "(letrec ((" + f + " (lambda (" + n + ") (if (<= " + n + " 0) " + base + " (+ 1 (" + f + " (- " +
             n + " 1))))))) (" + f + " " + r_.pick(std::vector<std::string>{"1000", "20000", "100000"}) + "))";
    }
    case 15:
      if (handled_[ask] > 0 || r_.chance(5)) return "(Effect.perform (Ask " + expr(i, d) + "))";
      switch (r_.below(3)) {
        case 0: return saving_handler(d);
        case 1: return shallow(d);
        default: return "(resume_saved " + expr(i, d) + ")";
      }
    default: return "(String.index " + expr(of(kind::string_), d) + " " + expr(of(kind::char_), d) + ")";
  }
}

// Hashing a value (not a function, whose hash would depend on where its code is), or a table
// whose keys are values.
std::string generator::hash(int d) {
  ty key = r_.pick(std::vector<ty>{of(kind::int_), of(kind::string_), of(kind::float_), of(kind::record),
                                   of(kind::shape), array_of(element())});
  if (r_.chance(40)) return "(Hashtbl.hash " + expr(key, d) + ")";
  std::string h = fresh("h"), s = "(let ((" + h + " (Hashtbl.create " + small_count(d) + ")))";
  for (int n = 1 + r_.below(6); n > 0; n--)
    s += " (Hashtbl.replace " + h + " " + expr(key, d) + " " + expr(of(kind::int_), d) + ")";
  if (r_.chance(30)) s += " (Hashtbl.remove " + h + " " + expr(key, d) + ")";
  return s + " (+ (Hashtbl.length " + h + ") (Hashtbl.find " + h + " " + expr(key, d) + ")))";
}

// A handler of Ask whose case keeps the continuation in the module value `saved`, for
// resume_saved to resume after the handler has returned.
std::string generator::saving_handler(int d) {
  ty i = of(kind::int_);
  handled_[ask]++;
  std::string body = expr(i, d);
  handled_[ask]--;
  std::string n = fresh("n"), k = fresh("k");
  std::string value = with_var(n, i, false, [&] { return expr(i, d); });
  return "(handle " + body + " ((Ask " + n + ") " + k + " (set! saved (Some " + k + ")) " + value + "))";
}

// A fiber run by a shallow handler, whose effect case (given effects of no known type) declines,
// so that they go to the handlers around, or drops the fiber.
std::string generator::shallow(int d) {
  ty i = of(kind::int_);
  std::string x = fresh("x"), v = fresh("v"), e = fresh("e"), p = fresh("p"), k = fresh("k");
  std::string body = nested([&] { return with_var(x, i, false, [&] { return expr(i, d); }); });
  std::string value = with_var(v, i, false, [&] { return expr(i, d); });
  std::string effect = r_.chance(50) ? "None" : "(Some (lambda (" + k + ") " + expr(i, d) + "))";
  return "(Effect.continue_with (Effect.fiber (lambda (" + x + ") " + body + ")) " + expr(i, d) + " (lambda (" + v +
         ") " + value + ") (lambda (" + e + ") " + expr(i, d) + ") (lambda (" + p + ") " + effect + "))";
}

std::string generator::of_bool(int depth) {
  int d = depth - 1;
  ty i = of(kind::int_), f = of(kind::float_), s = of(kind::string_);
  switch (r_.below(8)) {
    case 0: case 1:
      return std::string("(") + r_.pick(std::vector<const char *>{"=", "<>", "<", "<=", ">", ">="}) + " " +
             expr(i, d) + " " + expr(i, d) + ")";
    case 2:
      return std::string("(") + r_.pick(std::vector<const char *>{"=.", "<>.", "<.", "<=.", ">.", ">=."}) + " " +
             expr(f, d) + " " + expr(f, d) + ")";
    case 3: return "(String.equal " + expr(s, d) + " " + expr(s, d) + ")";
    case 4:
      switch (r_.below(3)) {
        case 0: return "(not " + expr(of(kind::bool_), d) + ")";
        case 1: return "(and " + expr(of(kind::bool_), d) + " " + expr(of(kind::bool_), d) + ")";
        default: return "(or " + expr(of(kind::bool_), d) + " " + expr(of(kind::bool_), d) + ")";
      }
    case 5: {
      ty u = random_type(1);
      const char *op = r_.pick(std::vector<const char *>{"equal", "not_equal", "less", "greater_equal", "=="});
      return std::string("(") + op + " " + expr(u, d) + " " + expr(u, d) + ")";
    }
    case 6: return "(List.mem " + expr(i, d) + " " + expr(list_of(i), d) + ")";
    default: return "(String.starts_with " + expr(s, d) + " " + expr(s, d) + ")";
  }
}

std::string generator::of_float(int depth) {
  int d = depth - 1;
  ty f = of(kind::float_);
  switch (r_.below(8)) {
    case 0: case 1:
      return std::string("(") + r_.pick(std::vector<const char *>{"+.", "-.", "*.", "/."}) + " " + expr(f, d) +
             " " + expr(f, d) + ")";
    case 2:
      return std::string("(") + r_.pick(std::vector<const char *>{"sqrt", "floor", "abs_float", "~-."}) + " " +
             expr(f, d) + ")";
    case 3: return "(float_of_int " + expr(of(kind::int_), d) + ")";
    case 4: return "(. " + expr(of(kind::record), d) + " rf)";
    case 5: return element_of(f, d);
    case 6: return "(float_of_string " + expr(of(kind::string_), d) + ")";
    default:
      if (handled_[pick] > 0 || r_.chance(5)) return "(Effect.perform Pick)";
      return "(Array.fold_left (lambda (p q) (+. p q)) " + expr(f, d) + " " + expr(array_of(f), d) + ")";
  }
}

// An element of an array, read directly or through a polymorphic function.
std::string generator::element_of(ty e, int d) {
  const char *get = r_.pick(std::vector<const char *>{"(vector-ref ", "(vector-ref ", "(poly_get "});
  if (r_.chance(10)) {
    std::string a = fresh("a");
    std::string read = "(unsafe-vector-ref " + a + " 0)";
    return "(let ((" + a + " " + expr(array_of(e), d) + ")) (if (> (vector-length " + a + ") 0) " + read +
           " (poly_get " + a + " 0)))";
  }
  return get + expr(array_of(e), d) + " " + index(d) + ")";
}

std::string generator::of_char(int depth) {
  int d = depth - 1;
  if (r_.chance(50)) return "(string-ref " + expr(of(kind::string_), d) + " " + index(d) + ")";
  return "(bytes-ref " + expr(of(kind::bytes_), d) + " " + index(d) + ")";
}

std::string generator::of_string(int depth) {
  int d = depth - 1;
  ty s = of(kind::string_), i = of(kind::int_);
  switch (r_.below(11)) {
    case 0: case 1: return "(^ " + expr(s, d) + " " + expr(s, d) + ")";
    case 2:
      switch (r_.below(3)) {
        case 0: return "(string_of_int " + expr(i, d) + ")";
        case 1: return "(string_of_float " + expr(of(kind::float_), d) + ")";
        default: return "(string_of_bool " + expr(of(kind::bool_), d) + ")";
      }
    case 3: return "(String.sub " + expr(s, d) + " " + index(d) + " " + index(d) + ")";
    case 4: return "(Bytes.to_string " + expr(of(kind::bytes_), d) + ")";
    case 5: return printf("Printf.sprintf", d);
    case 6: {
      std::string n = r_.chance(10) ? "1000" : small_count(d);
      return "(String.make " + n + " " + expr(of(kind::char_), d) + ")";
    }
    case 7: return "(String.concat " + expr(s, d) + " (list " + expr(s, d) + " " + expr(s, d) + "))";
    case 8: return r_.chance(50) ? "(. " + expr(of(kind::record), d) + " rs)" : buffer(d);
    case 9: return element_of(s, d);
    default: {
      std::string n = fresh("i");
      std::string c = nested([&] { return with_var(n, i, false, [&] { return expr(of(kind::char_), d); }); });
      return "(String.init " + small_count(d) + " (lambda (" + n + ") " + c + "))";
    }
  }
}

// The contents of a buffer to which strings, ranges of strings and characters are added.
std::string generator::buffer(int d) {
  std::string b = fresh("buf"), s = "(let ((" + b + " (Buffer.create " + small_count(d) + ")))";
  for (int n = 1 + r_.below(4); n > 0; n--) {
    switch (r_.below(3)) {
      case 0: s += " (Buffer.add_string " + b + " " + expr(of(kind::string_), d) + ")"; break;
      case 1:
        s += " (Buffer.add_substring " + b + " " + expr(of(kind::string_), d) + " " + index(d) + " " + index(d) + ")";
        break;
      default: s += " (Buffer.add_char " + b + " " + expr(of(kind::char_), d) + ")";
    }
  }
  return s + " (Buffer.contents " + b + "))";
}

// A call of `function` (sprintf or printf) with a random format and its arguments: conversions
// of each type with the flags, width and precision they accept, between pieces of text.
std::string generator::printf(const char *function, int d) {
  std::string format, args;
  for (int n = 1 + r_.below(3); n > 0; n--) {
    if (r_.chance(50)) format += r_.pick(std::vector<std::string>{"|", " ", "%%", "x=", "\\n"});
    int c = r_.below(10);
    std::string flags, width = r_.chance(30) ? std::to_string(r_.chance(90) ? 1 + r_.below(19) : 999) : "";
    std::string precision = r_.chance(30) ? "." + std::to_string(r_.chance(90) ? r_.below(20) : 999) : "";
    if (c < 6) {  // numbers
      bool is_int = c < 3;
      char letter = is_int ? r_.pick(std::vector<char>{'d', 'i', 'u', 'x', 'X', 'o'})
                           : r_.pick(std::vector<char>{'f', 'F', 'e', 'E', 'g', 'G', 'a', 'A'});
      for (char f : std::string("-0+ #"))
        if (r_.chance(20) && !(f == '#' && (letter == 'd' || letter == 'i' || letter == 'u'))) flags += f;
      format += "%" + flags + width + precision + letter;
      args += " " + expr(of(is_int ? kind::int_ : kind::float_), d);
    } else {
      char letter = r_.pick(std::vector<char>{'s', 'c', 'b', 's'});
      format += std::string("%") + (r_.chance(30) ? "-" : "") + width + letter;
      args += " " + expr(of(letter == 's' ? kind::string_ : letter == 'c' ? kind::char_ : kind::bool_), d);
    }
  }
  return std::string("(") + function + " \"" + format + "\"" + args + ")";
}

std::string generator::of_bytes(int depth) {
  int d = depth - 1;
  switch (r_.below(3)) {
    case 0: return "(Bytes.make " + small_count(d) + " " + expr(of(kind::char_), d) + ")";
    case 1: return "(Bytes.of_string " + expr(of(kind::string_), d) + ")";
    default: {
      std::string v = fresh("b");
      std::string set = with_var(v, of(kind::bytes_), false, [&] {
        return "(bytes-set! " + v + " " + index(d) + " " + expr(of(kind::char_), d) + ")";
      });
      return "(let ((" + v + " " + expr(of(kind::bytes_), d) + ")) " + set + " " + v + ")";
    }
  }
}

std::string generator::of_unit(int depth) {
  int d = depth - 1;
  switch (r_.below(12)) {
    case 0: {
      ty e = element();
      std::string set = r_.chance(30) ? "(poly_set " : "(vector-set! ";
      return set + expr(array_of(e), d) + " " + index(d) + " " + expr(e, d) + ")";
    }
    case 1: return "(set-field! " + expr(of(kind::record), d) + " rf " + expr(of(kind::float_), d) + ")";
    case 2: return "(bytes-set! " + expr(of(kind::bytes_), d) + " " + index(d) + " " + expr(of(kind::char_), d) + ")";
    case 3: case 4: return assignment(d);
    case 5:
      if (loop_depth_ == 0 && r_.chance(40))
        return r_.pick(std::vector<std::string>{"(Gc.full_major ())", "(Gc.major ())", "(Gc.compact ())"});
      if (r_.chance(20)) return finaliser(d);
      return r_.chance(70) ? "(Gc.minor ())" : "(Gc.major_slice 0)";
    case 6: case 7: return loop_depth_ < 3 ? loop(d) : "(Gc.minor ())";
    case 8:
      if (r_.chance(40))
        return std::string(r_.chance(50) ? "(when " : "(unless ") + expr(of(kind::bool_), d) + " " +
               expr(of(kind::unit_), d) + " " + expr(of(kind::unit_), d) + ")";
      return "(ignore " + expr(random_type(), d) + ")";
    case 9: {
      ty e = element();
      std::string x = fresh("x");
      std::string body = nested([&] { return with_var(x, e, false, [&] { return expr(of(kind::unit_), d); }); });
      bool list = k(e) == kind::int_ && r_.chance(50);
      return std::string(list ? "(List.iter" : "(Array.iter") + " (lambda (" + x + ") " + body + ") " +
             expr(list ? list_of(e) : array_of(e), d) + ")";
    }
    case 10:
      if (handled_[say] > 0 || r_.chance(5)) return "(Effect.perform (Say " + expr(of(kind::string_), d) + "))";
      return r_.chance(50) ? "(print_string " + expr(of(kind::string_), d) + ")" : printf("Printf.printf", d);
    default: {
      ty e = element();
      if (r_.chance(50))
        return "(Array.fill " + expr(array_of(e), d) + " " + index(d) + " " + index(d) + " " + expr(e, d) + ")";
      return "(Array.blit " + expr(array_of(e), d) + " " + index(d) + " " + expr(array_of(e), d) + " " + index(d) +
             " " + index(d) + ")";
    }
  }
}

// A finaliser on a value (which raises Invalid_argument unless it is a block in the heap); it
// runs whenever the collector finds the value dead, so it allocates and collects but gives no
// output.
std::string generator::finaliser(int d) {
  ty t = r_.pick(std::vector<ty>{of(kind::record), of(kind::bytes_), array_of(element()), of(kind::string_)});
  std::string x = fresh("x");
  std::string body = r_.pick(std::vector<std::string>{"(ignore (Array.make 3 " + x + "))", "(Gc.minor ())",
                                                      "(ignore (Bytes.make 100 #\\f))", "()"});
  return "(Gc.finalise (lambda (" + x + ") " + body + ") " + expr(t, d) + ")";
}

std::string generator::of_array(ty t, int depth) {
  int d = depth - 1;
  ty e = a(t);
  switch (r_.below(8)) {
    case 0: {
      // Sometimes larger than the minor heap takes.
      std::string n = r_.chance(15) ? r_.pick(std::vector<std::string>{"257", "300", "1000"}) : small_count(d);
      return "(Array.make " + n + " " + expr(e, d) + ")";
    }
    case 1: {
      std::string n = fresh("i");
      std::string body = nested([&] { return with_var(n, of(kind::int_), false, [&] { return expr(e, d); }); });
      return "(Array.init " + small_count(d) + " (lambda (" + n + ") " + body + "))";
    }
    case 2: return "(Array.append " + expr(t, d) + " " + expr(t, d) + ")";
    case 3: return "(Array.sub " + expr(t, d) + " " + index(d) + " " + index(d) + ")";
    case 4: {
      ty from = element();
      std::string x = fresh("x");
      std::string body = nested([&] { return with_var(x, from, false, [&] { return expr(e, d); }); });
      return "(Array.map (lambda (" + x + ") " + body + ") " + expr(array_of(from), d) + ")";
    }
    case 5:
      if (r_.chance(50)) return "(poly_pair " + expr(e, d) + " " + expr(e, d) + ")";
      return std::string(r_.chance(50) ? "(Array.copy " : "(poly_swap ") + expr(t, d) + ")";
    case 6:
      if (k(e) == kind::int_) return "(Array.of_list " + expr(list_of(e), d) + ")";
      [[fallthrough]];
    default: {
      std::string s = "(array";
      for (int n = r_.below(5); n > 0; n--) s += " " + expr(e, d);
      return s + ")";
    }
  }
}

std::string generator::of_list(ty t, int depth) {
  int d = depth - 1;
  ty i = of(kind::int_);
  switch (r_.below(7)) {
    case 0: return "(Cons " + expr(i, d) + " " + expr(t, d) + ")";
    case 1: {
      std::string x = fresh("x");
      std::string body = nested([&] { return with_var(x, i, false, [&] { return expr(i, d); }); });
      return "(List.map (lambda (" + x + ") " + body + ") " + expr(t, d) + ")";
    }
    case 2: return r_.chance(50) ? "(List.rev " + expr(t, d) + ")" : "(List.append " + expr(t, d) + " " + expr(t, d) + ")";
    case 3: {
      std::string n = fresh("i");
      std::string body = nested([&] { return with_var(n, i, false, [&] { return expr(i, d); }); });
      return "(List.init " + small_count(d) + " (lambda (" + n + ") " + body + "))";
    }
    case 4: {
      std::string x = fresh("x");
      std::string body = nested([&] { return with_var(x, i, false, [&] { return expr(of(kind::bool_), d); }); });
      return "(List.filter (lambda (" + x + ") " + body + ") " + expr(t, d) + ")";
    }
    case 5: return "(Array.to_list " + expr(array_of(i), d) + ")";
    default: {
      std::string s = "(list";
      for (int n = r_.below(5); n > 0; n--) s += " " + expr(i, d);
      return s + ")";
    }
  }
}

std::string generator::of_record(int depth) {
  int d = depth - 1;
  std::string ri = "(ri " + expr(of(kind::int_), d) + ")", rf = "(rf " + expr(of(kind::float_), d) + ")",
              rs = "(rs " + expr(of(kind::string_), d) + ")";
  switch (r_.below(3)) {
    case 0: return "(record " + ri + " " + rf + " " + rs + ")";
    case 1: return "(record " + rs + " " + ri + " " + rf + ")";
    default: return "(with " + expr(of(kind::record), d) + " " + (r_.chance(50) ? ri : rs + " " + rf) + ")";
  }
}

std::string generator::of_shape(int depth) {
  int d = depth - 1;
  switch (r_.below(4)) {
    case 0: return "Sa";
    case 1: return "(Sb " + expr(of(kind::int_), d) + ")";
    case 2: return "(Sc " + expr(of(kind::string_), d) + " " + expr(of(kind::float_), d) + ")";
    default: return "(Sd " + expr(of(kind::shape), d) + ")";
  }
}

std::string generator::of_fun(ty t, int depth) {
  if (k(b(t)) == kind::fun && r_.chance(50)) {
    // A function of two parameters, applied partially where it is used.
    std::string x = fresh("x"), y = fresh("y");
    std::string body = nested([&] {
      return with_var(x, a(t), false, [&] { return with_var(y, a(b(t)), false, [&] { return expr(b(b(t)), depth - 1); }); });
    });
    return "(lambda (" + x + " " + y + ") " + body + ")";
  }
  return lambda(t, depth);
}

std::string generator::lambda(ty t, int depth) {
  std::string x = fresh("x");
  std::string body = nested([&] { return with_var(x, a(t), false, [&] { return expr(b(t), depth - 1); }); });
  return "(lambda (" + x + ") " + body + ")";
}

// A function in scope applied to as many arguments as give a `t`, or a function made here.
std::string generator::application(ty t, int depth) {
  std::vector<std::pair<const variable *, int>> candidates;
  for (const variable &v : scope_) {
    ty u = v.t;
    for (int n = 1; k(u) == kind::fun; n++) {
      u = b(u);
      if (u == t) candidates.push_back({&v, n});
    }
  }
  if (candidates.empty()) {
    ty arg = scalar();
    return "(" + lambda(fun(arg, t), depth) + " " + expr(arg, depth) + ")";
  }
  auto [v, n] = r_.pick(candidates);
  std::string s = "(" + v->name;
  ty u = v->t;
  for (int i = 0; i < n; i++, u = b(u)) s += " " + expr(a(u), depth);
  return s + ")";
}

std::string generator::match_shape(ty t, int depth) {
  std::string n = fresh("n"), s = fresh("s"), f = fresh("f"), x = fresh("x");
  std::string out = "(match " + expr(of(kind::shape), depth);
  out += " (Sa " + expr(t, depth) + ")";
  out += with_var(n, of(kind::int_), false, [&] {
    std::string c;
    if (r_.chance(40)) c = " ((Sb " + n + ") (when (> " + n + " 0)) " + expr(t, depth) + ")";
    return c + " ((Sb " + n + ") " + expr(t, depth) + ")";
  });
  out += with_var(s, of(kind::string_), false, [&] {
    return with_var(f, of(kind::float_), false, [&] { return " ((Sc " + s + " " + f + ") " + expr(t, depth) + ")"; });
  });
  if (r_.chance(50)) {
    out += " ((Sd (Sd " + x + ")) " + with_var(x, of(kind::shape), false, [&] { return expr(t, depth); }) + ")";
    out += " ((Sd _) " + expr(t, depth) + ")";
  } else if (r_.chance(70)) {
    out += " (_ " + expr(t, depth) + ")";
  }  // otherwise Sd is not matched: Match_failure
  return out + ")";
}

// A match on integers (dense or not), characters or strings, with or-patterns and guards, or on
// a tuple of them.
std::string generator::match_constants(ty t, int depth) {
  std::string out;
  auto arm = [&](const std::string &pattern) {
    std::string guard = r_.chance(15) ? " (when " + expr(of(kind::bool_), depth) + ")" : "";
    out += " (" + pattern + guard + " " + expr(t, depth) + ")";
  };
  auto constant = [&](kind c) -> std::string {
    switch (c) {
      case kind::int_: return std::to_string(r_.chance(70) ? r_.below(8) : r_.below(2000) - 1000);
      case kind::char_: return r_.pick(std::vector<std::string>{"#\\a", "#\\b", "#\\0", "#\\xff", "#\\space"});
      default: return r_.pick(std::vector<std::string>{"\"\"", "\"a\"", "\"hello\"", "\"12\"", "\"ab\""});
    }
  };
  kind c = r_.pick(std::vector<kind>{kind::int_, kind::int_, kind::char_, kind::string_});
  if (r_.chance(25)) {
    std::string x = fresh("x");
    out = "(match (tuple " + expr(of(c), depth) + " " + expr(of(kind::int_), depth) + ")";
    for (int n = 1 + r_.below(3); n > 0; n--) arm("(tuple " + constant(c) + " " + constant(kind::int_) + ")");
    arm("(tuple _ " + constant(kind::int_) + ")");
    out += " ((tuple " + x + " _) " + with_var(x, of(c), false, [&] { return expr(t, depth); }) + ")";
    return out + ")";
  }
  out = "(match " + expr(of(c), depth);
  for (int n = 1 + r_.below(6); n > 0; n--) {
    if (r_.chance(20)) arm("(or " + constant(c) + " " + constant(c) + ")");
    else arm(constant(c));
  }
  if (r_.chance(85)) {
    std::string x = fresh("x");
    out += " (" + x + " " + with_var(x, of(c), false, [&] { return expr(t, depth); }) + ")";
  }  // otherwise Match_failure when no constant matches
  return out + ")";
}

// A value computed by another domain while this one waits for it: no handler of this domain
// is around its effects.
std::string generator::in_domain(ty t, int depth) {
  int handled[effect_count];
  std::copy(std::begin(handled_), std::end(handled_), handled);
  std::fill(std::begin(handled_), std::end(handled_), 0);
  std::string u = fresh("u");
  std::string body = nested([&] { return expr(t, depth); });
  std::copy(std::begin(handled), std::end(handled), handled_);
  return "(Domain.join (Domain.spawn (lambda (" + u + ") " + body + ")))";
}

std::string generator::cond(ty t, int depth) {
  std::string out = "(cond";
  for (int n = 1 + r_.below(4); n > 0; n--) out += " (" + expr(of(kind::bool_), depth) + " " + expr(t, depth) + ")";
  return out + " (else " + expr(t, depth) + "))";
}

std::string generator::match_list(ty t, int depth) {
  std::string h = fresh("h"), rest = fresh("t");
  ty l = list_of(of(kind::int_));
  std::string out = "(match " + expr(l, depth) + " (Nil " + expr(t, depth) + ")";
  out += with_var(h, of(kind::int_), false, [&] {
    return with_var(rest, l, false, [&] { return " ((Cons " + h + " " + rest + ") " + expr(t, depth) + ")"; });
  });
  return out + ")";
}

std::string generator::exception_value(int depth) {
  switch (r_.below(7)) {
    case 0: return "(Ex_int " + expr(of(kind::int_), depth) + ")";
    case 1: return "(Ex_str " + expr(of(kind::string_), depth) + ")";
    case 2: return "Ex_unit";
    case 3: return "(Failure " + expr(of(kind::string_), depth) + ")";
    case 4: return "Not_found";
    case 5: return "(Invalid_argument " + expr(of(kind::string_), depth) + ")";
    default: return "Exit";
  }
}

std::string generator::try_form(ty t, int depth) {
  std::string out = "(try " + expr(t, depth);
  std::string n = fresh("n"), s = fresh("s");
  if (r_.chance(60)) out += " ((Ex_int " + n + ") " + with_var(n, of(kind::int_), false, [&] { return expr(t, depth); }) + ")";
  if (r_.chance(40)) out += " ((Ex_str " + s + ") " + with_var(s, of(kind::string_), false, [&] { return expr(t, depth); }) + ")";
  if (r_.chance(30)) out += " (Ex_unit " + expr(t, depth) + ")";
  if (r_.chance(30)) out += " ((Failure " + s + ") " + with_var(s, of(kind::string_), false, [&] { return expr(t, depth); }) + ")";
  if (r_.chance(30)) out += " ((Invalid_argument _) " + expr(t, depth) + ")";
  if (r_.chance(20)) out += " (Division_by_zero " + expr(t, depth) + ")";
  if (r_.chance(40)) out += " (_ " + expr(t, depth) + ")";
  else out += " (Not_found " + expr(t, depth) + ")";
  return out + ")";
}

// A deep handler of some of the effects, whose body is of `t` or of another type that its value
// case turns into a `t`.
std::string generator::handle(ty t, int depth) {
  bool takes[effect_count];
  bool any = false;
  for (int e = 0; e < effect_count; e++) any |= (takes[e] = r_.chance(50));
  if (!any) takes[r_.below(effect_count)] = true;
  ty body_type = r_.chance(50) ? t : random_type(1);
  for (int e = 0; e < effect_count; e++) handled_[e] += takes[e];
  std::string body = expr(body_type, depth);
  for (int e = 0; e < effect_count; e++) handled_[e] -= takes[e];
  std::string out = "(handle " + body;
  if (body_type != t || r_.chance(40)) {
    std::string v = fresh("v");
    out += " (value " + v + " " + with_var(v, body_type, false, [&] { return expr(t, depth); }) + ")";
  }
  if (r_.chance(40)) {
    std::string n = fresh("n");
    out += " (exception (Ex_int " + n + ") " + with_var(n, of(kind::int_), false, [&] { return expr(t, depth); }) + ")";
  }
  if (r_.chance(20)) out += " (exception Not_found " + expr(t, depth) + ")";
  for (int e = 0; e < effect_count; e++)
    if (takes[e]) out += " " + effect_case((effect)e, t, depth);
  return out + ")";
}

// A case of effect `e` in a handler of type `t`: it resumes the continuation, once or (an
// error) twice, discontinues it, or drops it.
std::string generator::effect_case(effect e, ty t, int depth) {
  static const kind results[effect_count] = {kind::int_, kind::unit_, kind::float_};
  ty result = of(results[e]);
  std::string kv = fresh("k"), x = fresh("x");
  std::string head = e == ask ? "((Ask " + x + ") " + kv : e == say ? "((Say " + x + ") " + kv : "(Pick " + kv;
  ty field = e == ask ? of(kind::int_) : of(kind::string_);
  auto in_scope = [&](const std::function<std::string()> &f) { return e == pick ? f() : with_var(x, field, false, f); };
  std::string body = in_scope([&] {
    auto resume = [&] { return "(Effect.continue " + kv + " " + expr(result, depth) + ")"; };
    switch (r_.below(8)) {
      case 0: case 1: case 2: return resume();
      case 3: {
        std::string v = fresh("v"), rv = resume();
        return "(let ((" + v + " " + rv + ")) " + with_var(v, t, false, [&] { return expr(t, depth); }) + ")";
      }
      case 4: return "(Effect.discontinue " + kv + " " + exception_value(depth) + ")";
      case 5: return expr(t, depth);
      case 6: return "(begin (ignore " + resume() + ") " + resume() + ")";
      default: return "(begin " + expr(of(kind::unit_), depth) + " " + resume() + ")";
    }
  });
  return head + " " + body + ")";
}

// A recursive function of fuel and one argument, called with a little fuel.
std::string generator::letrec(ty t, int depth) {
  std::string f = fresh("f"), fuel = fresh("fuel"), x = fresh("x");
  ty arg = r_.chance(70) ? scalar() : random_type(0);
  std::string body = nested([&] {
    return with_var(fuel, of(kind::int_), false, [&] {
      return with_var(x, arg, false, [&] {
        std::string base = expr(t, depth);
        recursions_.push_back({f, fuel, arg, t, loop_depth_});
        std::string step = expr(t, depth);
        if (recursions_.back().calls == 0) step = "(" + f + " (- " + fuel + " 1) " + expr(arg, depth - 1) + ")";
        recursions_.pop_back();
        return "(if (<= " + fuel + " 0) " + base + " " + step + ")";
      });
    });
  });
  return "(letrec ((" + f + " (lambda (" + fuel + " " + x + ") " + body + "))) (" + f + " " +
         std::to_string(r_.below(6)) + " " + expr(arg, depth) + "))";
}

// A value of `t` assigned in a loop.
std::string generator::accumulate(ty t, int depth) {
  std::string v = fresh("acc");
  std::string init = expr(t, depth);
  std::string body = with_var(v, t, k(t) != kind::fun, [&] { return loop(depth); });
  return "(let ((" + v + " " + init + ")) " + body + " " + v + ")";
}

std::string generator::loop(int depth) {
  std::string i = fresh("i");
  ty it = of(kind::int_);
  switch (r_.below(3)) {
    case 0: {
      std::string body = nested([&] { return with_var(i, it, false, [&] { return expr(of(kind::unit_), depth); }); });
      std::string hi = r_.chance(70) ? std::to_string(r_.below(7)) : "(land " + expr(it, depth - 1) + " 7)";
      return "(for (" + i + " " + std::to_string(r_.below(3)) + " " + hi + ") " + body + ")";
    }
    case 1: {
      std::string body = nested([&] { return with_var(i, it, false, [&] { return expr(of(kind::unit_), depth); }); });
      return "(for-down (" + i + " " + std::to_string(r_.below(7)) + " " + std::to_string(r_.below(3)) + ") " +
             body + ")";
    }
    default: {
      std::string test = expr(of(kind::bool_), depth - 1);
      std::string body = nested([&] { return with_var(i, it, false, [&] { return expr(of(kind::unit_), depth); }); });
      return "(let ((" + i + " 0)) (while (and (< " + i + " " + std::to_string(r_.below(8)) + ") " + test + ") " + body +
             " (set! " + i + " (+ " + i + " 1))))";
    }
  }
}

// An assignment of a local or module value; what may grow is clamped.
std::string generator::assignment(int depth) {
  std::vector<const variable *> v;
  for (const variable &x : scope_)
    if (x.assignable) v.push_back(&x);
  if (v.empty()) return "(Gc.minor ())";
  const variable *x = r_.pick(v);
  std::string name = x->name;
  ty t = x->t;
  if (k(t) == kind::int_ && r_.chance(50)) {
    // An update of the variable by an operation of itself.
    const char *op = r_.pick(std::vector<const char *>{"+", "*", "land", "lor", "lxor", "-"});
    std::string e = expr(t, depth);
    return "(set! " + name + (r_.chance(50) ? std::string(" (") + op + " " + name + " " + e + "))"
                                            : std::string(" (") + op + " " + e + " " + name + "))");
  }
  std::string e = expr(t, depth);
  if (sized(t)) {
    static const char *clamps[] = {"clamp_string", "clamp_bytes", "clamp_array", "clamp_list"};
    kind c = k(t);
    e = std::string("(") + clamps[c == kind::string_ ? 0 : c == kind::bytes_ ? 1 : c == kind::array ? 2 : 3] + " " + e + ")";
  }
  return "(set! " + name + " " + e + ")";
}

// Code printing the value of variable `v` of type `t`.
std::string generator::show(ty t, const std::string &v) {
  switch (k(t)) {
    case kind::int_: return "(Printf.printf \"%d;\" " + v + ")";
    case kind::bool_: return "(Printf.printf \"%b;\" " + v + ")";
    case kind::float_: return "(Printf.printf \"%.17g;\" " + v + ")";
    case kind::char_: return "(Printf.printf \"%d;\" (char_code " + v + "))";
    case kind::string_: return "(Printf.printf \"%d:%s;\" (string_length " + v + ") " + v + ")";
    case kind::bytes_: return "(Printf.printf \"%s;\" (Bytes.to_string " + v + "))";
    case kind::unit_: return "(print_string \"();\")";
    case kind::record: return "(Printf.printf \"{%d %.17g %s};\" (. " + v + " ri) (. " + v + " rf) (. " + v + " rs))";
    case kind::shape: return "(show_shape " + v + ")";
    case kind::array: case kind::list: {
      std::string x = fresh("x");
      return std::string(k(t) == kind::array ? "(Array.iter" : "(List.iter") + " (lambda (" + x + ") " +
             show(a(t), x) + ") " + v + ")";
    }
    case kind::fun: {
      std::string y = fresh("y");
      return "(let ((" + y + " (" + v + " " + literal(a(t)) + "))) " + show(b(t), y) + ")";
    }
  }
  return "";
}

std::string generator::test(bool caught) {
  ty t = random_type();
  std::string v = fresh("r");
  budget_ = 60 + r_.below(200);
  std::string e = expr(t, 3 + r_.below(4));
  std::string body = "(let ((" + v + " " + e + ")) " + show(t, v) + ")";
  if (!caught) return body + "\n";
  // With backtraces recorded, the backtrace of the exception caught, through handlers and fibers.
  std::string trace = backtraces_ && r_.chance(50) ? " (Printexc.print_backtrace stdout)" : "";
  return "(try " + body + " (e (Printf.printf \"exception %s;\" (Printexc.to_string e))" + trace +
         "))\n(print_newline ())\n";
}

// A module value, visible (and assignable) in the tests after it.
std::string generator::global() {
  ty t = random_type();
  std::string g = fresh("g");
  budget_ = 40 + r_.below(60);
  std::string e = expr(t, 2 + r_.below(3));
  std::string fallback = literal(t);
  scope_.push_back({g, t, k(t) != kind::fun});
  return "(define " + g + " (: (try " + e + " (_ " + fallback + ")) " + type_text(t) + "))\n";
}

const char prologue[] =
    "(exception Ex_int int)\n"
    "(exception Ex_str string)\n"
    "(exception Ex_unit)\n"
    "(effect Ask int int)\n"
    "(effect Say string unit)\n"
    "(effect Pick float)\n"
    "(type rec (record (ri int) (mutable rf float) (rs string)))\n"
    "(data shape Sa (Sb int) (Sc string float) (Sd shape))\n"
    "(extern char_code (-> char int) \"%identity\")\n"
    "(define (show_shape s)\n"
    "  (match s\n"
    "    (Sa (print_string \"Sa;\"))\n"
    "    ((Sb n) (Printf.printf \"Sb %d;\" n))\n"
    "    ((Sc s f) (Printf.printf \"Sc %s %.17g;\" s f))\n"
    "    ((Sd x) (print_string \"Sd \") (show_shape x))))\n"
    "(define (clamp_string s) (if (> (string_length s) 64) (String.sub s 0 64) s))\n"
    "(define (clamp_bytes b) (if (> (Bytes.length b) 64) (Bytes.make 1 #\\c) b))\n"
    "(define (clamp_array a) (if (> (vector-length a) 64) (Array.sub a 0 64) a))\n"
    "(define (clamp_list l) (if (> (List.length l) 64) Nil l))\n"
    "(define (poly_get a i) (vector-ref a i))\n"
    "(define (poly_set a i x) (vector-set! a i x))\n"
    "(define (poly_pair x y) (array x y))\n"
    "(define (poly_swap a)\n"
    "  (when (> (vector-length a) 1)\n"
    "    (let ((x (unsafe-vector-ref a 0)))\n"
    "      (unsafe-vector-set! a 0 (unsafe-vector-ref a 1))\n"
    "      (unsafe-vector-set! a 1 x)))\n"
    "  a)\n"
    "(define saved (: None (option (cont int int))))\n"
    "(define (resume_saved v)\n"
    "  (match saved\n"
    "    (None v)\n"
    "    ((Some k) (when (= (land v 3) 0) (set! saved None)) (Effect.continue k v))))\n";

std::string generator::program(uint64_t seed) {
  std::string out = "; generated from seed " + std::to_string(seed) + "\n";
  out += prologue;
  backtraces_ = r_.chance(50);
  if (backtraces_) out += "(Printexc.record_backtrace true)\n";
  int forms = 3 + r_.below(8);
  for (int i = 0; i < forms; i++) out += r_.chance(25) ? global() : test(true);
  if (r_.chance(15)) out += test(false);
  return out;
}

} // namespace

std::string generate(uint64_t seed) { return generator(seed).program(seed); }

} // namespace progen
