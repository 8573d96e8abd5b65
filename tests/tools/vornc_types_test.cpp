// The type checker: ill-typed programs refused with the position and both types, well-typed
// ones (polymorphism, recursion across definitions, annotations, declared types) accepted, and
// checking leaving the generated code as it was.
#include <gtest/gtest.h>

#include "compiler.h"
#include "exec_image.h"
#include "vornc_mutations.h"
#include "library.h"
#include "diagnostics.h"
#include "exec_image.h"

namespace {

// A typed prelude and list module, linked before the program (m.vn).
const vornc::source_file prelude = {"pervasives.vn", R"(
(data (list 'a) Nil (Cons 'a (list 'a)))
(data (option 'a) None (Some 'a))
(extern print_int (-> int unit) "vorn_print_int")
(extern print_string (-> string unit) "vorn_print_string")
(extern string_length (-> string int) "vorn_ml_string_length")
(extern bytes_create (-> int bytes) "vorn_create_bytes")
(extern equal (-> 'a 'a bool) "vorn_equal")
(exception Exit)
(define (ignore x) ())
)"};
const vornc::source_file list = {"list.vn", R"(
(define (length l) (match l (Nil 0) ((Cons _ t) (+ 1 (length t)))))
(define (map f l) (match l (Nil Nil) ((Cons h t) (Cons (f h) (map f t)))))
)"};

std::string error_of(const std::string &program) {
  try {
    vornc::compile({prelude, list, {"m.vn", program}});
  } catch (const vorntool::tool_error &e) {
    return e.what();
  }
  return "";
}

struct type_error_case {
  const char *source;
  const char *message;
};

const type_error_case type_errors[] = {
    // applications
    {"(define x 5) (print_int (x 3))",
     "m.vn:1:26: error: this expression has type int; it is not a function, it cannot be applied"},
    {"(define (f) 5) (define h (f)) (define n (h ()))",
     "m.vn:1:42: error: this expression has type int; it is not a function, it cannot be applied"},
    {"(define (f x) (+ x 1)) (define n (f))",
     "m.vn:1:35: error: this expression has type int -> int but an expression was expected of type "
     "unit -> 'a"},
    {"(define (f a b) (+ a b)) (print_int (f 1 2 3))",
     "m.vn:1:38: error: this function has type int -> int -> int; it is applied to too many "
     "arguments"},
    {"(define y (+ \"abc\" 1))",
     "m.vn:1:14: error: this expression has type string but an expression was expected of type int"},
    {"(define n (List.length 5))",
     "m.vn:1:24: error: this expression has type int but an expression was expected of type 'a list"},
    {"(define (f g) (+ (g 1) (g \"one\")))",
     "m.vn:1:27: error: this expression has type string but an expression was expected of type int"},
    {"(define (f x) (x x))",
     "m.vn:1:18: error: this expression has type 'a -> 'b but an expression was expected of type 'a"},
    {"(define l (List.map (lambda (x) (+ x 1)) (Cons \"a\" Nil)))",
     "m.vn:1:48: error: this expression has type string but an expression was expected of type int"},
    // the type expected of a value reaches the part of it that is wrong
    {"(define n (+ 1 (if true \"a\" \"b\")))",
     "m.vn:1:25: error: this expression has type string but an expression was expected of type int"},
    {"(define n (+ 1 (let ((x 1)) (print_int x) (match x (0 1) (_ \"b\")))))",
     "m.vn:1:61: error: this expression has type string but an expression was expected of type int"},
    {"(define a (: (array 1 \"x\") (array int)))",
     "m.vn:1:23: error: this expression has type string but an expression was expected of type int"},
    {"(define t (: (tuple 1 (Some \"x\")) (* int (option int))))",
     "m.vn:1:29: error: this expression has type string but an expression was expected of type int"},
    // control
    {"(define (f x) (if x 1 2) (+ x 1))",
     "m.vn:1:29: error: this expression has type bool but an expression was expected of type int"},
    {"(define v (if true 1 \"one\"))",
     "m.vn:1:22: error: this expression has type string but an expression was expected of type int"},
    {"(define (f x) (when x 1))",
     "m.vn:1:23: error: this expression has type int but an expression was expected of type unit"},
    {"(define (f x) (cond ((= x 0) \"zero\") ((= x 1) 1) (else \"many\")))",
     "m.vn:1:47: error: this expression has type int but an expression was expected of type string"},
    {"(define (f) (while 1 ()))",
     "m.vn:1:20: error: this expression has type int but an expression was expected of type bool"},
    {"(define (f) (for (i 0 \"ten\") (print_int i)))",
     "m.vn:1:23: error: this expression has type string but an expression was expected of type int"},
    {"(define (f x) (and x (print_int 1)))",
     "m.vn:1:22: error: this expression has type unit but an expression was expected of type bool"},
    // variables, polymorphism and the value restriction
    {"(define (f) (let ((n 1)) (set! n \"one\")))",
     "m.vn:1:34: error: this expression has type string but an expression was expected of type int"},
    {"(define (f) (let ((a (array))) (vector-set! a 0 1) (vector-set! a 0 \"one\")))",
     "m.vn:1:69: error: this expression has type string but an expression was expected of type int"},
    {"(define (f) (let ((id (lambda (x) x))) (id 1) (+ (id \"a\") 1)))",
     "m.vn:1:50: error: this expression has type string but an expression was expected of type int"},
    {"(define r None) (set! r (Some 1)) (define s (match r ((Some x) (string_length x)) (None 0)))",
     "m.vn:1:79: error: this expression has type int but an expression was expected of type string"},
    {"(define m (List.map (lambda (x) x))) (define a (m (Cons 1 Nil))) (define b (m (Cons \"a\" Nil)))",
     "m.vn:1:85: error: this expression has type string but an expression was expected of type int"},
    // a definition that is not generalised is one type, also where a later one uses it
    {"(define cell (array None)) (define (put x) (vector-set! cell 0 (Some x))) (define u (put 1))"
     " (define n (match (vector-ref cell 0) ((Some s) (string_length s)) (None 0)))",
     "m.vn:1:156: error: this expression has type int but an expression was expected of type string"},
    {"(define (f u) (let ((cell (array None))) (let ((put (lambda (x) (vector-set! cell 0 (Some x)))))"
     " (put 1) (match (vector-ref cell 0) ((Some s) (string_length s)) (None 0)))))",
     "m.vn:1:158: error: this expression has type int but an expression was expected of type string"},
    {"(define cell (array None)) (val put (-> 'a unit)) (define (put x) (vector-set! cell 0 (Some x)))",
     "m.vn:1:51: error: put is declared with type 'a -> unit but its definition has type 'b -> unit, "
     "whose 'b is one type, not generalised, not any type"},
    {"(define (f) (set! List.length (lambda (l) 0)))",
     "m.vn:1:13: error: List.length has the polymorphic type 'a list -> int and cannot be assigned"},
    {"(define (even n) (if (= n 0) true (odd (- n 1))))\n(define (odd n) (if (= n 0) 0 (even (- n 1))))",
     "m.vn:2:31: error: this expression has type bool but an expression was expected of type int"},
    // comparisons compare words
    {"(define b (= \"a\" \"b\"))",
     "m.vn:1:11: error: this comparison compares integers, characters or booleans, not values of "
     "type string (equal and compare compare structures, == physical identity)"},
    {"(define (smaller a b) (if (< a b) a b)) (define s (smaller \"a\" \"b\"))",
     "m.vn:1:60: error: this expression has type string but an expression was expected of type int"},
    {"(define c (+ #\\a 1))",
     "m.vn:1:14: error: this expression has type char but an expression was expected of type int"},
    // constructors, patterns, exceptions
    {"(define l (Cons 1 (Cons \"two\" Nil)))",
     "m.vn:1:25: error: this expression has type string but an expression was expected of type int"},
    {"(define l (list 1 \"two\"))",
     "m.vn:1:19: error: this expression has type string but an expression was expected of type int"},
    {"(define l (: (list 1 2) (list string)))",
     "m.vn:1:20: error: this expression has type int but an expression was expected of type string"},
    {"(define l (: (list 1 2) (array int)))",
     "m.vn:1:14: error: this expression has type int list but an expression was expected of type "
     "int array"},
    {"(define (f x) (match x ((Some y) y) (0 1)))",
     "m.vn:1:38: error: this pattern matches values of type int but a pattern was expected which "
     "matches values of type 'a option"},
    {"(define (f x) (match x ((Some s) (string_length s)) (_ 0))) (define n (f (Some 1)))",
     "m.vn:1:80: error: this expression has type int but an expression was expected of type string"},
    {"(define (f x) (match (+ x 1) (true 0) (_ 1)))",
     "m.vn:1:31: error: this pattern matches values of type bool but a pattern was expected which "
     "matches values of type int"},
    {"(define (f x) (match x (#\\a 1) (_ (+ x 1))))",
     "m.vn:1:38: error: this expression has type char but an expression was expected of type int"},
    {"(define (f) (raise 1))",
     "m.vn:1:20: error: this expression has type int but an expression was expected of type exn"},
    {"(define (f) (raise (Failure 1)))",
     "m.vn:1:29: error: this expression has type int but an expression was expected of type string"},
    {"(define (f g) (try (g 1) (Exit \"none\") ((Failure m) (string_length m))))",
     "m.vn:1:53: error: this expression has type int but an expression was expected of type string"},
    {"(define (f g) (try (g 1) ((Failure m) (+ m 1))))",
     "m.vn:1:42: error: this expression has type string but an expression was expected of type int"},
    {"(define (f x) (match x ((Some (Cons 1.5 _)) 0) (_ 1)))",
     "m.vn:1:37: error: bad pattern"},
    {"(define (f x) (match x ((Some (Cons 1 _)) 0) ((Some (Cons #\\a _)) 1) (_ 2)))",
     "m.vn:1:59: error: this pattern matches values of type char but a pattern was expected which "
     "matches values of type int"},
    {"(define (f x) (match x ((tuple (Some a) (Some a)) a) (_ 0)))",
     "m.vn:1:47: error: duplicate name a in pattern"},
    {"(define (f x) (match x ((Some (tuple a b)) (+ a 1)) (_ 0))) (define y (f (Some (tuple \"a\" 1))))",
     "m.vn:1:87: error: this expression has type string but an expression was expected of type int"},
    {"(define (f x) (match x ((Some y) (when y) 0) (_ (+ x 1))))",
     "m.vn:1:52: error: this expression has type bool option but an expression was expected of "
     "type int"},
    {"(define (f x) (match x ((Some y) (when (+ y 1)) 0) (_ 1)))",
     "m.vn:1:40: error: this expression has type int but an expression was expected of type bool"},
    {"(define (f x) (match x ((or (Some y) None) 0)))",
     "m.vn:1:38: error: this alternative does not bind y, which the first binds"},
    {"(define (f x) (match x ((or None (Some y)) 0)))",
     "m.vn:1:34: error: this alternative binds y, which the first does not"},
    {"(define (f x) (match x ((or (tuple 1 y) (tuple y #\\a)) 0) (_ 1)))",
     "m.vn:1:41: error: this alternative binds y to a value of type int but the first binds it to "
     "one of type char"},
    {"(define (f x) (match x ((tuple a (or (Some a) (Some a))) 0)))",
     "m.vn:1:34: error: duplicate name a in pattern"},
    {"(define (f x) (match x ((or 1 #\\a) 0) (_ 1)))",
     "m.vn:1:31: error: this pattern matches values of type char but a pattern was expected which "
     "matches values of type int"},
    {"(define (f x) (match x ((or 1) 0) (_ 1)))",
     "m.vn:1:25: error: an or-pattern has at least two alternatives: (or p1 p2 ...)"},
    {"(define (f x) (match x ((as (Some y) o) (+ o 1)) (_ 0)))",
     "m.vn:1:44: error: this expression has type 'a option but an expression was expected of type int"},
    {"(define (f x) (match x ((as y z) 0)))",
     "m.vn:1:29: error: an alias of a variable: write the variable alone"},
    {"(define (f x) (match x ((as (Some y)) 0)))",
     "m.vn:1:25: error: malformed alias: (as pattern name)"},
    {"(define (f x) (match (+ x 1) (\"one\" 1) (_ 0)))",
     "m.vn:1:31: error: this pattern matches values of type string but a pattern was expected "
     "which matches values of type int"},
    {"(define (f x) (match x ((tuple a b) 0) ((tuple (Some c) d) 1)))",
     "m.vn:1:40: error: case after a catch-all pattern is never used"},
    {"(define e Failure)", "m.vn:1:11: error: exception Failure expects 1 argument"},
    {"(exception Bad 'a)", "m.vn:1:16: error: type variable 'a is not bound here"},
    // primitives, strings and bytes
    {"(define n (string_length 3))",
     "m.vn:1:26: error: this expression has type int but an expression was expected of type string"},
    {"(define c (string-ref (bytes_create 1) 0))",
     "m.vn:1:23: error: this expression has type bytes but an expression was expected of type string"},
    {"(define (f b) (bytes-set! b 0 1))",
     "m.vn:1:31: error: this expression has type int but an expression was expected of type char"},
    {"(extern p 2 \"vorn_p\")",
     "m.vn:1:11: error: an extern declares the type of the primitive: (-> type ... result)"},
    {"(extern p int \"vorn_p\")",
     "m.vn:1:1: error: malformed extern: (extern name (-> type ... result) \"primitive\" [own])"},
    {"(extern magic (-> int int string) \"%identity\")",
     "m.vn:1:1: error: %identity takes 1 argument and is not the program's own"},
    {"(extern magic (-> int string) \"%magic\")",
     "m.vn:1:1: error: unknown primitive of the compiler %magic"},
    {"(define (f x) (field x 0))",
     "m.vn:1:15: error: raw block operations and effect instructions are allowed only in modules "
     "marked (%untyped)"},
    // annotations and declared types
    {"(define x (: 1 string))",
     "m.vn:1:14: error: this expression has type int but an expression was expected of type string"},
    {"(define (f (x string)) (+ x 1))",
     "m.vn:1:27: error: this expression has type string but an expression was expected of type int"},
    {"(define (f x) (: (+ x 1) 'a) (: x bool))",
     "m.vn:1:33: error: this expression has type int but an expression was expected of type bool"},
    {"(define x (: Nil (list int int)))", "m.vn:1:18: error: type list expects 1 argument, got 2"},
    {"(define x (: 1 nat))", "m.vn:1:16: error: unbound type nat"},
    {"(type t (list t))", "m.vn:1:1: error: the type abbreviation M.t is cyclic"},
    {"(type (pair 'a) (option 'a)) (define p (: (Some 1) (pair string)))",
     "m.vn:1:49: error: this expression has type int but an expression was expected of type string"},
    {"(type (pair 'a) (option 'a)) (define p (: 1 (pair string)))",
     "m.vn:1:43: error: this expression has type int but an expression was expected of type "
     "string M.pair"},
    {"(data (tree 'a) Leaf (Node (tree 'a) 'a (tree 'a))) (define t (Node Leaf 1 (Node Leaf \"x\" Leaf)))",
     "m.vn:1:87: error: this expression has type string but an expression was expected of type int"},
    {"(val f (-> 'a 'a)) (define (f x) (+ x 1))",
     "m.vn:1:20: error: f is declared with type 'a -> 'a but its definition has type int -> int"},
    {"(val f (-> int int)) (define (f x) x) (define s (string_length (f 1)))",
     "m.vn:1:64: error: this expression has type int but an expression was expected of type string"},
    {"(val g int)", "m.vn:1:6: error: val of g, which this module does not define"},
    {"(data t (A 'b))", "m.vn:1:12: error: type variable 'b is not bound here"},
    {"(data int A)", "m.vn:1:7: error: type int is built in"},
    // tuples and records
    {"(type r (record (a int) (mutable b string))) (define x (record (a 1) (b 2)))",
     "m.vn:1:73: error: this expression has type int but an expression was expected of type string"},
    {"(type r (record (a int) (mutable b string))) (define x (record (a 1)))",
     "m.vn:1:56: error: field b of M.r is not given"},
    {"(type r (record (a int) (mutable b string))) (define x (record (a 1) (a 2) (b \"\")))",
     "m.vn:1:71: error: field a is given twice"},
    {"(type r (record (a int) (b string))) (define (f x) (set-field! x a 1))",
     "m.vn:1:66: error: field a is not mutable"},
    {"(type r (record (a int))) (type s (record (c int))) (define x (record (a 1) (c 2)))",
     "m.vn:1:78: error: field c is not a field of M.r"},
    {"(type r (record (a int))) (define (f x) (. x b))",
     "m.vn:1:46: error: unbound field b"},
    {"(type r (record (a int))) (define (f x) (+ (. x a) 1)) (define y (f (tuple 1 2)))",
     "m.vn:1:69: error: this expression has type int * int but an expression was expected of type M.r"},
    {"(type r (record (a int) (a int)))",
     "m.vn:1:26: error: field a is already declared in this module"},
    {"(type r (record (a int))) (type s (record (a int)))",
     "m.vn:1:44: error: field a is already declared in this module"},
    {"(type r (record))",
     "m.vn:1:9: error: a record has at least one field: (record (name type) ...)"},
    {"(type r (record (A int)))",
     "m.vn:1:17: error: malformed field: (name type) or (mutable name type)"},
    {"(define (f p) (match p ((tuple a b) (+ a b)))) (define y (f (tuple 1 \"2\")))",
     "m.vn:1:70: error: this expression has type string but an expression was expected of type int"},
    {"(define (f p) (match p ((tuple a b c) a))) (define y (f (tuple 1 2)))",
     "m.vn:1:57: error: this expression has type int * int but an expression was expected of type 'a * 'b * 'c"},
    {"(define x (tuple 1))",
     "m.vn:1:11: error: malformed tuple: (tuple e1 e2 ...)"},
    {"(define (f p) (match p ((tuple a) a)))",
     "m.vn:1:25: error: a tuple pattern has at least two components"},
    {"(define (f p) (match p (1 0) ((tuple a b) a)))",
     "m.vn:1:15: error: patterns of different kinds in one match"},
    {"(type (r 'a) (record (mutable v 'a))) (define x (record (v Nil))) (define (f) (set-field! x v (Cons 1 Nil)) (set-field! x v (Cons \"a\" Nil)))",
     "m.vn:1:131: error: this expression has type string but an expression was expected of type int"},
    {"(type r (record (a int) (b string))) (define (f x) (match x ((record (b s)) (+ s 1))))",
     "m.vn:1:80: error: this expression has type string but an expression was expected of type int"},
    {"(type r (record (a int))) (define (f x) (match x ((record (a n)) n))) (define y (f (tuple 1 2)))",
     "m.vn:1:84: error: this expression has type int * int but an expression was expected of type M.r"},
    {"(type r (record (a int))) (define (f x) (match x ((record (a n) (a m)) n)))",
     "m.vn:1:66: error: field a is named twice"},
    {"(type r (record (a int))) (type s (record (c int))) (define (f x) (match x ((record (a n) (c m)) n)))",
     "m.vn:1:92: error: field c is not a field of M.r"},
    {"(type r (record (a int))) (define (f x) (match x ((record a) 0)))",
     "m.vn:1:59: error: malformed field pattern: (field x)"},
    {"(type r (record (a int))) (define (f x) (match x ((record) 0)))",
     "m.vn:1:51: error: a record pattern names at least one field: (record (f x) ...)"},
    {"(type r (record (a int))) (define (f x) (match x (0 1) ((record (a n)) n)))",
     "m.vn:1:41: error: patterns of different kinds in one match"},
    {"(type r (record (a int))) (define (f x) (match x ((record (a n)) n) (_ 0)))",
     "m.vn:1:69: error: case after a catch-all pattern is never used"},
    {"(type r (record (a int))) (define (f x) (with x (b 1)))",
     "m.vn:1:50: error: unbound field b"},
    {"(define (f x) (. x List.a))",
     "m.vn:1:20: error: unbound field List.a"},
    // effects
    {"(effect Ask int) (define (f) (+ (%perform Ask) \"x\"))",
     "m.vn:1:48: error: this expression has type string but an expression was expected of type int"},
    {"(effect Ask)", "m.vn:1:1: error: malformed effect declaration: (effect Name type ... result)"},
    // names
    {"(define (f) (print_innt 1))", "m.vn:1:14: error: unbound name print_innt (did you mean print_int?)"},
    {"(define x (Som 1))", "m.vn:1:12: error: unknown constructor Som (did you mean Some?)"},
    {"(define (f x) (match x ((Smoe y) y) (_ 0)))",
     "m.vn:1:26: error: unknown constructor Smoe (did you mean Some?)"},
    {"(define (f x) (match x (Non 0) (_ 1)))", "m.vn:1:25: error: unknown constructor Non (did you mean None?)"},
    {"(define x (: 1 innt))", "m.vn:1:16: error: unbound type innt (did you mean int?)"},
    {"(define x (: Nil (List.t int)))", "m.vn:1:19: error: unbound type List.t"},
    {"(type r (record (size int))) (define (f x) (. x szie))",
     "m.vn:1:49: error: unbound field szie (did you mean size?)"},
    {"(define (f) (Lsit.length Nil))", "m.vn:1:14: error: unbound module Lsit (did you mean List?)"},
    {"(define (f) (List.lenght Nil))",
     "m.vn:1:14: error: unbound name List.lenght (did you mean List.length?)"},
};

TEST(VorncTypes, IllTypedProgramsAreRefusedWithPositionAndTypes) {
  for (const auto &c : type_errors) EXPECT_EQ(error_of(c.source), c.message) << c.source;
  // names longer than anyone types get no suggestion: comparing them would take quadratic time
  std::string name(65, 'a');
  EXPECT_EQ(error_of("(define " + name + " 1) (define x " + name + "b)"),
            "m.vn:1:88: error: unbound name " + name + "b");
}

const char *well_typed[] = {
    // let-polymorphism, at two types
    "(define (f) (let ((id (lambda (x) x))) (id 1) (string_length (id \"a\"))))",
    "(define (id x) x) (define n (+ (id 1) (string_length (id \"a\"))))",
    // functions calling each other across definitions, a later one used at two types
    "(define (even n) (if (= n 0) true (odd (- n 1)))) (define (odd n) (if (= n 0) false (even (- n 1))))",
    "(define (use) (+ (List.length (Cons 1 Nil)) (List.length (Cons \"a\" Nil))))",
    "(define (g) (twice 1)) (define (twice x) (+ x x))",
    // curried partial and over-application
    "(define (add a b) (+ a b)) (define inc (add 1)) (define three (inc 2))",
    "(define (adder a) (lambda (b) (+ a b))) (define five (adder 2 3))",
    // (f) applies f to unit
    "(define (f) 5) (define n (+ (f) 1))",

    // letrec, loops, comparisons of characters and booleans
    "(define (f s) (letrec ((count (lambda (i n) (if (= i n) 0 (+ 1 (count (+ i 1) n))))))"
    "  (count 0 (string_length s))))",
    "(define (f s) (for (i 0 3) (when (= (string-ref s i) #\\a) (print_int i))) (= true false))",
    // patterns and exceptions
    "(define (f x) (match x ((Some h) h) (_ 0)))",
    "(define (f x) (match x ((Cons (Some 0) Nil) 0) ((Cons (Some a) _) a) (_ 1)))"
    "(define (h x) (match x ((Cons (tuple a true) _) a) (_ 1)))"
    "(define (g e) (try (e ()) ((Failure _) 0) ((Invalid_argument m) (string_length m))))",
    "(define (f x) (match x ((Some (as (tuple a _) p)) (when (> a 0)) p) ((or None (Some _)) (tuple 0 \"\"))))"
    "(define (g s) (match s (\"a\" 1) ((as _ t) (when (= (string_length t) 2)) 2) (_ 3)))",
    "(type r (record (a (option int)) (b string))) (define (f x) (match x ((record (a (Some n))) n)"
    " ((record (b s)) (string_length s))))",
    "(define (f b) (match b (true 1) (false 0))) (define n (f (= 1 2)))",
    "(define (f g) (try (g ()) ((Failure m) (string_length m)) (Exit 0)))",
    "(exception Pair int string) (define (f) (raise (Pair 1 \"x\")))",
    // declared types, annotations, abbreviations
    "(data (tree 'a) Leaf (Node (tree 'a) 'a (tree 'a)))"
    "(define (size t) (match t (Leaf 0) ((Node l _ r) (+ (size l) 1 (size r)))))"
    "(define n (+ (size (Node Leaf 1 Leaf)) (size (Node Leaf \"x\" Leaf))))",
    "(type (pair 'a) (option 'a)) (define p (: (Some 1) (pair int)))",
    "(define id (: (lambda (x) x) (-> 'a 'a))) (define n (+ (id 1) (string_length (id \"a\"))))",
    "(define (first (l (list 'a)) (d 'a)) (match l (Nil d) ((Cons h _) h)))",
    "(val id (-> 'a 'a)) (define (id x) x) (define n (+ (id 1) (string_length (id \"a\"))))",
    "(val f (-> int int)) (define (f x) x)",
    // primitives given types, also polymorphic ones; a prelude type from another module
    "(define same (equal (Cons 1 Nil) Nil)) (define (f (o (option string))) o)",
    "(effect Ask int) (define (f) (+ (%perform Ask) 1))",
    // tuples and records: polymorphic, updated functionally (also at another type), assigned
    "(define (swap p) (match p ((tuple a b) (tuple b a))))"
    "(define n (match (swap (tuple \"a\" 1)) ((tuple i s) (+ i (string_length s)))))",
    "(type (box 'a) (record (mutable v 'a) (name string)))"
    "(define (get b) (. b v)) (define n (+ (get (record (v 1) (name \"i\"))) (string_length"
    " (get (record (name \"s\") (v \"x\"))))))",
    "(type (tagged 'a) (record (tag 'a) (size int))) (define t (record (tag 1) (size 2)))"
    "(define u (string_length (. (with t (tag \"x\")) tag)))",
    "(type r (record (mutable count int))) (define (bump c) (set-field! c M.count (+ (. c count) 1)))",
    "(type (box 'a) (record (v 'a) (name string))) (define (get b) (match b ((record (v x)) x)))"
    "(define n (+ (get (record (v 1) (name \"i\"))) (string_length (get (record (name \"s\") (v \"x\"))))))",

    "(define pairs (Cons (tuple 1 Nil) Nil)) (define p (tuple (tuple 1 2) \"x\"))",
    // a float-array literal is an array of floats, read and written as arrays are
    "(define a (float-array 1.5 2.0)) (define (get i) (: (vector-ref a i) float))"
    "(define n (vector-length a)) (define (put i) (vector-set! a i (get 0)))",
    "(extern to_string (-> bytes string) \"%identity\")"
    "(define n (string_length (to_string (bytes_create 2))))",
    // an untyped module's names have any type
    "(define (f x) (field x 0)) (%untyped)",
};

TEST(VorncTypes, WellTypedProgramsAreAccepted) {
  for (const char *source : well_typed) EXPECT_EQ(error_of(source), "") << source;
}

// Mutations of typed sources (characters dropped, duplicated or swapped, the text cut short)
// compile or fail with diagnostics; nothing else may happen.
TEST(VorncTypes, MalformedTypedInputNeverCrashes) {
  std::string all;
  for (const char *w : well_typed) all += std::string(w) + "\n";
  const std::vector<vornc::source_file> base = {prelude, list, {"m.vn", all}};
  int failures = vornc_test::compile_mutations(base, "()'\"#;. \nA1-x:*>", 20270105, 600);
  EXPECT_GT(failures, 200);
}

// (list ...) needs the prelude's constructors.
TEST(VorncTypes, ListsNeedTheirConstructors) {
  auto error = [](const std::string &source) {
    try {
      vornc::compile({{"m.vn", source}});
    } catch (const vorntool::tool_error &e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string message = ": error: (list ...) builds lists of the constructors Nil and "
                              "(Cons head tail) of one type, which are not declared so";
  EXPECT_EQ(error("(data (t) (Cons int)) (define l (list 1 2))"), "m.vn:1:33" + message);
  EXPECT_EQ(error("(define l (list))"), "m.vn:1:11" + message);
}

// Names defined by an untyped module are of any type from a checked one.
TEST(VorncTypes, UntypedModulesAreOpenToCheckedOnes) {
  EXPECT_EQ(error_of(""), "");
  try {
    vornc::compile({prelude, {"old.vn", "(define (f x) (field x 0)) (%untyped)"},
                    {"m.vn", "(define a (+ (Old.f 1) 1)) (define b (string_length (Old.f 2)))"}});
  } catch (const vorntool::tool_error &e) {
    ADD_FAILURE() << e.what();
  }
}

// Constructors, exceptions and effects belong to their module: its own declarations shadow
// those of the modules it opens, which shadow one another the last opened first, and M.C names
// M's.
TEST(VorncTypes, ConstructorsBelongToTheirModule) {
  const vornc::source_file a = {"a.vn", "(data t Empty (Leaf int)) (exception Oops int)"
                                        "(define (size x) (match x (Empty 0) ((Leaf n) n)))"};
  const vornc::source_file b = {"b.vn", "(data u Empty Full) (exception Oops string) (effect Ask int)"};
  auto error = [&](const std::string &source) {
    try {
      vornc::compile({prelude, a, b, {"m.vn", source}});
    } catch (const vorntool::tool_error &e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const type_error_case cases[] = {
      {"(data s Empty) (define x (A.size Empty))",
       "m.vn:1:34: error: this expression has type M.s but an expression was expected of type A.t"},
      {"(data s Empty) (define x (A.size A.Empty)) (define y (match Empty (Empty 1)))", ""},
      {"(open A) (define x (A.size Empty))", ""},
      {"(open A) (open B) (define x (A.size Empty))",
       "m.vn:1:37: error: this expression has type B.u but an expression was expected of type A.t"},
      {"(open B) (open A) (define x (+ (A.size Empty) (A.size (Leaf 1))))", ""},
      {"(open A) (data s Full) (define x (match Full (Full (A.size (Leaf 1)))))", ""},
      {"(define x (A.size Empty))", "m.vn:1:19: error: unknown constructor Empty (did you mean A.Empty?)"},
      {"(define x (A.size A.Emty))", "m.vn:1:19: error: unknown constructor A.Emty (did you mean A.Empty?)"},
      {"(open A) (open B) (define x (raise (Oops 1)))",
       "m.vn:1:42: error: this expression has type int but an expression was expected of type string"},
      {"(open B) (exception Oops int) (define x (raise (Oops 1)))", ""},
      {"(define (f g) (try (g ()) ((A.Oops n) n) ((B.Oops s) (string_length s))))", ""},
      {"(exception Failure int) (define x (raise (Failure 1)))", ""},
      {"(open B) (define (f) (+ (%perform Ask) 1))", ""},
      {"(data s Empty Empty)", "m.vn:1:15: error: constructor Empty is already declared"},
      {"(exception E) (data s E)", "m.vn:1:23: error: constructor E is already declared"},
  };
  for (const auto &c : cases) EXPECT_EQ(error(c.source), c.message) << c.source;
}

// A definition of another module that is not generalised is one type there too.
TEST(VorncTypes, DefinitionsNotGeneralisedStayOneTypeInOtherModules) {
  try {
    vornc::compile({prelude, {"a.vn", "(define cell (array None))"},
                    {"m.vn", "(define (put x) (vector-set! A.cell 0 (Some x))) (define u (put 1))\n"
                             "(define n (match (vector-ref A.cell 0) ((Some s) (string_length s)) (None 0)))"}});
    ADD_FAILURE() << "a string read from an int option array";
  } catch (const vorntool::tool_error &e) {
    EXPECT_EQ(std::string(e.what()), "m.vn:2:65: error: this expression has type int but an "
                                     "expression was expected of type string");
  }
}

std::string error_with_stdlib(const std::string &program) {
  std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                    "/stdlib";
  try {
    vornc::compile(vornc::with_standard_library(dir, {{"main.vn", program}}));
  } catch (const vorntool::tool_error &e) {
    return e.what();
  }
  return "";
}

// The standard library's prelude and List module give their types to programs.
TEST(VorncTypes, TheStandardLibraryGivesTypes) {
  auto error = error_with_stdlib;
  EXPECT_EQ(error("(define x 5) (print_int (x 3))"),
            "main.vn:1:26: error: this expression has type int; it is not a function, it cannot "
            "be applied");
  EXPECT_EQ(error("(print_int (+ \"abc\" 1))"),
            "main.vn:1:15: error: this expression has type string but an expression was expected "
            "of type int");
  EXPECT_EQ(error("(print_int (List.length 5))"),
            "main.vn:1:25: error: this expression has type int but an expression was expected of "
            "type 'a list");
  EXPECT_EQ(error("(define d (Domain.spawn (lambda (u) 1))) (print_string (Domain.join d))"),
            "main.vn:1:56: error: this expression has type int but an expression was expected of "
            "type string");
  EXPECT_EQ(error("(Condition.wait (Condition.create ()) (Condition.create ()))"),
            "main.vn:1:39: error: this expression has type Condition.t but an expression was "
            "expected of type Mutex.t");
  EXPECT_EQ(error("(define k (Domain.dls_new_key (lambda (u) 0))) (Domain.dls_set k \"zero\")"),
            "main.vn:1:66: error: this expression has type string but an expression was expected "
            "of type int");
  EXPECT_EQ(error("(Sys.set_signal Sys.sigint (Sys.Signal_handle (lambda (n) (+ n 1))))"),
            "main.vn:1:47: error: this expression has type int -> int but an expression was "
            "expected of type int -> unit");
  EXPECT_EQ(error("(define w (Weak.create 2)) (Weak.set w 0 (Some 1)) (Weak.set w 1 (Some \"x\"))"),
            "main.vn:1:72: error: this expression has type string but an expression was expected "
            "of type int");
  EXPECT_EQ(error("(define t (with Memprof.null_tracker (Memprof.on_alloc_minor (lambda (i) (Some 1)))))"
                  "(define u (with Memprof.null_tracker (Memprof.on_alloc_minor (lambda (i) (Some \"a\")))))"
                  "(define p (Memprof.start 0.5 1 (with t (Memprof.on_dealloc_minor print_string))))"),
            "main.vn:1:238: error: this expression has type string -> unit but an expression was "
            "expected of type int -> unit");
  EXPECT_EQ(error("(Array.set (Array.make 2 1) 0 \"x\")"),
            "main.vn:1:31: error: this expression has type string but an expression was expected "
            "of type int");
  EXPECT_EQ(error("(print_string (String.concat \",\" (list 1 2)))"),
            "main.vn:1:40: error: this expression has type int but an expression was expected of "
            "type string");
  EXPECT_EQ(error("(print_string (Bytes.create 3))"),
            "main.vn:1:15: error: this expression has type bytes but an expression was expected "
            "of type string");
  EXPECT_EQ(error("(print_string (List.nth (list \"a\" \"b\") 1))\n"
                  "(print_int (List.fold_left + 0 (list 1 2 3)))"),
            "");
  EXPECT_EQ(error("(print_string (vector-ref (Array.map string_of_int (array 1 2)) 0))"), "");
}

// A program main.vn with the standard library and Unix.
static std::vector<vornc::source_file> with_unix(const std::string &program) {
  std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                    "/stdlib";
  return vornc::with_standard_library(
      dir, {{dir + "/unix.vn", vorntool::read_file(dir + "/unix.vn")}, {"main.vn", program}});
}

// Opening Unix brings its interface only: not its raw primitives, nor its own exit, which
// flushes nothing, in place of the prelude's.
TEST(VorncTypes, UnixGivesItsInterfaceOnly) {
  try {
    vornc::compile(with_unix("(open Unix) (define x (prim_exit 0))"));
    ADD_FAILURE() << "Unix's primitive visible";
  } catch (const vorntool::tool_error &e) {
    EXPECT_EQ(std::string(e.what()), "main.vn:1:24: error: unbound name prim_exit (Unix.prim_exit is "
                                     "not in the interface of Unix)");
  }
  std::string listing = vornc::compile_listing(with_unix("(open Unix) (exit 0)"));
  std::string main = listing.substr(listing.find("module Main\n"));
  main = main.substr(0, main.find("module Std_exit"));
  EXPECT_NE(main.find("GETGLOBALFIELD Pervasives"), std::string::npos) << main;
  EXPECT_EQ(main.find("Unix"), std::string::npos) << main;
}

// The prelude's raw primitives (unchecked positions, channels of bare descriptors, the exit
// that skips the at-exit functions) are its own; what programs use of it stays in reach.
TEST(VorncTypes, PreludeGivesItsInterfaceOnly) {
  std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                    "/stdlib";
  auto error = [&](const std::string &program) -> std::string {
    try {
      vornc::compile(vornc::with_standard_library(dir, {{"main.vn", program}}));
    } catch (const vorntool::tool_error &e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error("(define b (bytes_create 1)) (blit_string \"abc\" 0 b 0 3)"),
            "main.vn:1:30: error: unbound name blit_string (Pervasives.blit_string is not in the "
            "interface of Pervasives)");
  EXPECT_EQ(error("(Pervasives.sys_exit 0)"),
            "main.vn:1:2: error: Pervasives.sys_exit is not in the interface of Pervasives");
  EXPECT_EQ(error("(output_substring stdout \"ab\" 0 1) (flush_all ()) (do_at_exit ())\n"
                  "(Printf.printf \"%d %s\" (string_length \"x\") (Bytes.unsafe_to_string (Bytes.create 1)))"),
            "");
}

// A bigarray's kind and layout are in its type: an element of another type, a blit between
// kinds, a C-layout operation on a Fortran array and an Array2 where an Array1 goes are refused.
TEST(VorncTypes, BigarrayKindsAreTypes) {
  std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                    "/stdlib";
  auto error = [&](const std::string &program) -> std::string {
    try {
      vornc::compile(vornc::with_standard_library(
          dir, {{"main.vn", "(open Bigarray)\n"
                            "(define f (Array1.create float64 c_layout 2))\n"
                            "(define c (Array1.create char c_layout 2))\n" +
                                program}}));
    } catch (const vorntool::tool_error &e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error("(Array1.set f 0 1)"),
            "main.vn:4:17: error: this expression has type int but an expression was expected of "
            "type float");
  EXPECT_EQ(error("(Array1.set c 0 (Int32.of_int 1))"),
            "main.vn:4:17: error: this expression has type Int32.t but an expression was expected "
            "of type char");
  EXPECT_EQ(error("(Array1.blit f (Array1.create float32 c_layout 2))"),
            "main.vn:4:16: error: this expression has type (float, Bigarray.float32_elt, "
            "Bigarray.c_layout) Array1.t but an expression was expected of type (float, "
            "Bigarray.float64_elt, Bigarray.c_layout) Array1.t");
  EXPECT_EQ(error("(sub_left (create int fortran_layout (array 2)) 0 1)"),
            "main.vn:4:11: error: this expression has type (int, Bigarray.int_elt, "
            "Bigarray.fortran_layout) Bigarray.t but an expression was expected of type ('a, 'b, "
            "Bigarray.c_layout) Bigarray.t");
  EXPECT_EQ(error("(Array1.dim (Array2.create int c_layout 1 1))"),
            "main.vn:4:13: error: this expression has type (int, Bigarray.int_elt, "
            "Bigarray.c_layout) Array2.t but an expression was expected of type ('a, 'b, 'c) "
            "Array1.t");
  EXPECT_EQ(error("(print_float (Array1.get f 0)) (print_char (Array1.get c 1))\n"
                  "(print_int (Array2.get (Array2.create int8_unsigned c_layout 1 1) 0 0))"),
            "");
}

// The Unix library's types: its descriptors are not channels, its exit is not Pervasives' (the
// program's own output goes through the standard channels still), records and option kinds.
TEST(VorncTypes, TheUnixLibraryGivesTypes) {
  auto error = [&](const std::string &program) -> std::string {
    try {
      vornc::compile(with_unix(program));
    } catch (const vorntool::tool_error &e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error("(open Unix) (print_string \"x\") (output_string stdout \"x\")"),
            "main.vn:1:47: error: this expression has type Unix.file_descr but an expression was "
            "expected of type out_channel");
  EXPECT_EQ(error("(open Unix) (Unix.exit 0)"),
            "main.vn:1:14: error: unbound name Unix.exit (did you mean Unix._exit?)");
  EXPECT_EQ(error("(open Unix) (print_string (. (stat \"f\") st_size))"),
            "main.vn:1:27: error: this expression has type int but an expression was expected "
            "of type string");
  EXPECT_EQ(error("(open Unix) (print_int (. (lstat_64 \"f\") st_size))"),
            "main.vn:1:24: error: this expression has type Unix.int64 but an expression was "
            "expected of type int");
  EXPECT_EQ(error("(open Unix) (getsockopt_int (socket None PF_INET SOCK_STREAM 0) SO_REUSEADDR)"),
            "main.vn:1:65: error: this expression has type Unix.socket_bool_option but an "
            "expression was expected of type Unix.socket_int_option");
  EXPECT_EQ(error("(open Unix) (match (waitpid Nil 0) ((tuple _ (WEXITED \"0\")) ()) (_ ()))"),
            "main.vn:1:55: error: this pattern matches values of type string but a pattern was "
            "expected which matches values of type int");
  EXPECT_EQ(error("(open Unix)\n"
                  "(define t (times))\n"
                  "(print_float (. t tms_utime)) (print_int (. (gmtime (time ())) tm_sec))"),
            "");
}

// Printf's functions take the arguments their literal format's conversions name, curried; the
// format is checked when compiling.
TEST(VorncTypes, PrintfFormatsAreChecked) {
  const type_error_case cases[] = {
      {"(Printf.printf \"%d items\" \"x\")",
       "main.vn:1:27: error: this expression has type string but an expression was expected of "
       "type int"},
      {"(print_string (Printf.sprintf \"%s=%5.2f\" \"x\" 1))",
       "main.vn:1:46: error: this expression has type int but an expression was expected of "
       "type float"},
      {"(Printf.fprintf stderr \"%c%b\" #\\a 1)",
       "main.vn:1:35: error: this expression has type int but an expression was expected of "
       "type bool"},
      {"(Printf.eprintf \"%d %s\" 1 \"a\" 2)",
       "main.vn:1:1: error: this function has type int -> string -> unit; it is applied to too "
       "many arguments"},
      {"(print_string (Printf.sprintf \"%d %d\" 1))",
       "main.vn:1:15: error: this expression has type int -> string but an expression was "
       "expected of type string"},
      {"(Printf.fprintf \"%d\" 1)",
       "main.vn:1:22: error: the format of Printf.fprintf must be a literal string (its "
       "conversions are checked when compiling)"},
      {"(Printf.fprintf 1 \"%d\" 1)",
       "main.vn:1:17: error: this expression has type int but an expression was expected of "
       "type out_channel"},
      {"(define f \"%d\")\n(Printf.printf f 1)",
       "main.vn:2:16: error: the format of Printf.printf must be a literal string (its "
       "conversions are checked when compiling)"},
      {"(define p Printf.sprintf)",
       "main.vn:1:11: error: Printf.sprintf is not a value: it is applied to a literal format "
       "string, (Printf.sprintf \"...\" arg ...)"},
      {"(Printf.printf)", "main.vn:1:1: error: Printf.printf expects a literal format string"},
      {"(Printf.fprintf stdout)",
       "main.vn:1:1: error: Printf.fprintf expects a channel and a literal format string"},
      {"(Printf.printf \"a %q b\" 1)",
       "main.vn:1:19: error: bad conversion %q in the format: 'q' is not a conversion (d i u x "
       "X o f F e E g G a A s c b, or %% for a percent sign)"},
      {"(Printf.printf \"a\\tb\\n%q\")",
       "main.vn:1:23: error: bad conversion %q in the format: 'q' is not a conversion (d i u x "
       "X o f F e E g G a A s c b, or %% for a percent sign)"},
      {"(Printf.printf \"\\x25q\")",
       "main.vn:1:17: error: bad conversion %q in the format: 'q' is not a conversion (d i u x "
       "X o f F e E g G a A s c b, or %% for a percent sign)"},
      {"(Printf.printf \"%ld\" 1)",
       "main.vn:1:17: error: bad conversion %l in the format: 'l' is not a conversion (d i u x "
       "X o f F e E g G a A s c b, or %% for a percent sign)"},
      {"(Printf.printf \"%-\\n\")",
       "main.vn:1:17: error: bad conversion %-\\x0a in the format: '\\x0a' is not a conversion "
       "(d i u x X o f F e E g G a A s c b, or %% for a percent sign)"},
      {"(Printf.printf \"100%\")",
       "main.vn:1:20: error: bad conversion % in the format: the format ends before its "
       "conversion letter"},
      {"(Printf.printf \"%-5.\")",
       "main.vn:1:17: error: bad conversion %-5. in the format: the format ends before its "
       "conversion letter"},
      {"(Printf.printf \"%--5d\" 1)",
       "main.vn:1:17: error: bad conversion %-- in the format: the flag - is repeated"},
      {"(Printf.printf \"%1000d\" 1)",
       "main.vn:1:17: error: bad conversion %1000 in the format: a width is at most 999"},
      {"(Printf.printf \"%.1000f\" 1.0)",
       "main.vn:1:17: error: bad conversion %.1000 in the format: a precision is at most 999"},
      {"(Printf.printf \"%#d\" 1)",
       "main.vn:1:17: error: bad conversion %#d in the format: the flag # is only for %o %x %X "
       "and floats"},
      {"(Printf.printf \"%5.3s\" \"abc\")",
       "main.vn:1:17: error: bad conversion %5.3s in the format: %s takes no precision"},
      {"(Printf.printf \"%05c\" #\\a)",
       "main.vn:1:17: error: bad conversion %05c in the format: %c takes no flag but -"},
      {"(open Printf)\n(printf \"%d\" \"x\")",
       "main.vn:2:14: error: this expression has type string but an expression was expected of "
       "type int"},
      // well typed: partial application, every kind of conversion, a shadowing definition
      {"(define p (Printf.printf \"%d-%s\\n\" 5)) (p \"a\") (p \"b\")\n"
       "(print_string (Printf.sprintf \"%i %u %x %X %o %F %e %E %g %G %a %A %s %c %b %%\" 1 2 3 4 "
       "5 1.0 2.0 3.0 4.0 5.0 6.0 7.0 \"s\" #\\c true))",
       ""},
      {"(open Printf) (define (printf x) (+ x 1)) (define n (printf 2))", ""},
  };
  for (auto &c : cases) EXPECT_EQ(error_with_stdlib(c.source), c.message) << c.source;
}

// Mutated Printf calls (formats, arguments, parentheses) meet a diagnostic, over a Printf of
// the functions the calls are made of.
TEST(VorncTypes, MalformedPrintfCallsNeverCrash) {
  const vornc::source_file printf_module = {"printf.vn", R"(
(extern of_int (-> string int string) "vorn_format_int")
(extern of_float (-> string float string) "vorn_format_float")
(define (of_char c) "c")
(define (of_bool b) (if b "true" "false"))
(define (pad_left w s) s)
(define (pad_right w s) s)
(define (concat l) "")
(define (output_stdout s) (print_string s))
(define (output_stderr s) (print_string s))
)"};
  const char *program = R"(
(Printf.printf "%d|%-5s|%+.3f|%#x|%c|%6b|%%\n" 1 "a" 1.5 255 #\z true)
(define row (Printf.sprintf "%s=%05i"))
(print_string (row "n" 2))
(Printf.eprintf "%e %G %o\n" 1.0 2.0 8)
)";
  const std::vector<vornc::source_file> base = {prelude, printf_module, {"m.vn", program}};
  try {
    vornc::compile(base);
  } catch (const vorntool::tool_error &e) {
    ADD_FAILURE() << e.what();
  }
  int failures = vornc_test::compile_mutations(base, "()\"%-+ #.09dsfcbxi\n", 20270104, 600);
  EXPECT_GT(failures, 200);
}

std::string warnings_of(const std::string &program) {
  std::vector<std::string> warnings;
  vornc::compile({prelude, list, {"m.vn", program}}, {}, &warnings);
  std::string all;
  for (auto &w : warnings) all += w + "\n";
  return all;
}

// A match without catch-all that may fail is named with a value it does not match; a case
// whose values an earlier case matches is never used. Matches that cannot fail, handlers of
// exceptions and untyped modules give no warning.
TEST(VorncTypes, WarningsForMatchesThatMayFailAndCasesNeverUsed) {
  const type_error_case cases[] = {
      {"(data shape Dot (Circle int) (Rect int int) Empty)\n"
       "(define (a s) (match s ((Circle r) r) (Dot 0) (Empty 1)))\n"
       "(define (b s) (match s ((Circle r) r) (Dot 0)))",
       "m.vn:2:15: warning: this match is not exhaustive; for example, (Rect _ _) is not matched\n"
       "m.vn:3:15: warning: this match is not exhaustive; for example, Empty is not matched\n"},
      {"(define (f o) (match o ((Some x) x)))",
       "m.vn:1:15: warning: this match is not exhaustive; for example, None is not matched\n"},
      {"(define (f n) (match n (0 \"a\") (1 \"b\") (0 \"c\")))",
       "m.vn:1:41: warning: this case is never used: the cases before it match all its values\n"
       "m.vn:1:15: warning: this match is not exhaustive; for example, 2 is not matched\n"},
      {"(define (f c) (match c (#\\a 1) (#\\b 2)))",
       "m.vn:1:15: warning: this match is not exhaustive; for example, #\\c is not matched\n"},
      {"(define (f b) (match b (true 1)))",
       "m.vn:1:15: warning: this match is not exhaustive; for example, false is not matched\n"},
      {"(define (f e) (match e (Out_of_memory 1) ((Sys_error _) 2)))",
       "m.vn:1:15: warning: this match is not exhaustive; for example, (Failure _) is not matched\n"},
      {"(define (f o) (match o ((Some x) x) (None 0) ((Some y) y)))",
       "m.vn:1:47: warning: this case is never used: the cases before it match all its values\n"},
      {"(define (f o) (match o ((Some (Some x)) x) ((Some x) 0) ((Some None) 1)))",
       "m.vn:1:58: warning: this case is never used: the cases before it match all its values\n"
       "m.vn:1:15: warning: this match is not exhaustive; for example, None is not matched\n"},
      {"(define (g s) (match s (\"a\" 1) (\"a\" 2) (_ 3)))",
       "m.vn:1:33: warning: this case is never used: the cases before it match all its values\n"},
      // nested patterns, or-patterns, guards
      {"(define (f l) (match l (Nil 0) ((Cons (Some x) _) x)))",
       "m.vn:1:15: warning: this match is not exhaustive; for example, (Cons None _) is not matched\n"},
      {"(define (f p) (match p ((tuple true _) 0) ((tuple false true) 1)))",
       "m.vn:1:15: warning: this match is not exhaustive; for example, (tuple false false) is not "
       "matched\n"},
      {"(type r (record (a (option int)) (b bool)))"
       "(define (f x) (match x ((record (a None)) 0) ((record (a (Some _)) (b true)) 1)))",
       "m.vn:1:58: warning: this match is not exhaustive; for example, (record (a (Some _)) (b "
       "false)) is not matched\n"},
      {"(define (f o) (match o ((or None (Some 0)) 0) ((Some 1) 1) ((or (Some 0) (Some 1)) 2)))",
       "m.vn:1:61: warning: this case is never used: the cases before it match all its values\n"
       "m.vn:1:15: warning: this match is not exhaustive; for example, (Some 2) is not matched\n"},
      {"(define (f o) (match o ((Some x) (when (> x 0)) x) (None 0)))",
       "m.vn:1:15: warning: this match is not exhaustive; for example, (Some _) is not matched\n"},
      {"(define (f e) (match e ((Failure \"a\") 0)))",
       "m.vn:1:15: warning: this match is not exhaustive; for example, Out_of_memory is not matched\n"},
      {"(define (f o) (match o ((Some x) (when (> x 0)) x) ((Some x) 0) (None 1)))"
       "(define (g l) (match l ((Cons (tuple a true) _) a) ((Cons (tuple a false) _) a) (Nil 0)))", ""},
      {"(define (f o) (match o ((Some x) x) (None 0)))"
       "(define (g n) (match n (0 1) (_ 2)))"
       "(define (h k) (try (k ()) (Exit 0)))"
       "(define (u o) (match o ((Some x) x))) (%untyped)", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(warnings_of(c.source), c.message) << c.source;
  // a pattern too wide to search gives no warning, and no crash
  std::string wide = "(define (f x) (match x ((tuple";
  for (int i = 0; i < 5000; i++) wide += " true";
  EXPECT_EQ(warnings_of(wide + ") 0)))"), "");
  std::string deep = "(define (f x) (match x (";
  for (int i = 0; i < 480; i++) deep += "(Some ";
  deep += "_" + std::string(480, ')') + " 0) (_ 1)))";
  EXPECT_EQ(warnings_of(deep), "");
}

// Handlers: each effect case binds its effect's fields and a continuation from the effect's
// result to the handler's; the value, exception and effect cases all have the handler's type.
const type_error_case handler_errors[] = {
    // an effect resumed with a value of another type than its result
    {"(effect Ask int) (define x (handle (+ 1 (Effect.perform Ask)) (Ask k (Effect.continue k \"one\"))))",
     "main.vn:1:89: error: this expression has type string but an expression was expected of type int"},
    // a continuation's value used at another type than the handler's
    {"(effect Ask int) (define x (handle (+ 1 (Effect.perform Ask)) (Ask k (string_length (Effect.continue k 1)))))",
     "main.vn:1:85: error: this expression has type int but an expression was expected of type string"},
    {"(effect Ask int) (define (f k) (Effect.continue k 1)) (define x (handle 1 (Ask k (string_length (f k)))))",
     "main.vn:1:97: error: this expression has type int but an expression was expected of type string"},
    // cases whose types disagree
    {"(effect Ask int) (define x (handle 1 (Ask k \"no\")))",
     "main.vn:1:45: error: this expression has type string but an expression was expected of type int"},
    {"(define x (handle 1 (value v (string_length v))))",
     "main.vn:1:45: error: this expression has type int but an expression was expected of type string"},
    {"(define x (handle 1 (exception (Failure m) m)))",
     "main.vn:1:44: error: this expression has type string but an expression was expected of type int"},
    {"(effect Ask int) (effect Say string unit) (define x (handle 0 (Ask k 1) ((Say s) k s)))",
     "main.vn:1:84: error: this expression has type string but an expression was expected of type int"},
    {"(effect Say string unit) (define x (handle (Effect.perform (Say \"a\")) ((Say s) k (Effect.continue k (+ s 1)))))",
     "main.vn:1:104: error: this expression has type string but an expression was expected of type int"},
    {"(effect Ask int) (define x (handle 1 (Ask (k (cont string int)) 2)))",
     "main.vn:1:38: error: k is annotated with type (string, int) cont but has type (int, int) cont"},
    // the effect case of match_with cannot resume: its effect's result is unknown there
    {"(effect Ask int) (define x (Effect.match_with (lambda (u) (Effect.perform Ask)) () (lambda (v) v)"
     " (lambda (e) (raise e)) (lambda (eff) (Some (lambda (k) (Effect.continue k 1))))))",
     "main.vn:1:122: error: this expression has type 'a -> ((int, 'b) cont -> 'b) option but an "
     "expression was expected of type Effect.performed -> ((Effect.answer, int) cont -> int) option"},
    {"(define x (+ 1 (Effect.continue_with (Effect.fiber (lambda (x) (+ x 1))) \"a\" (lambda (v) v) (lambda (e) (raise e))"
     " (lambda (e) None))))",
     "main.vn:1:74: error: this expression has type string but an expression was expected of type int"},
    // malformed handlers
    {"(define x (handle))", "main.vn:1:11: error: malformed handle: (handle body case ...)"},
    {"(define x (handle 1 (Ask k)))",
     "main.vn:1:21: error: malformed handler case: (value v e ...), (exception pattern e ...) or (Effect k e ...)"},
    {"(define x (handle 1 (Foo k 1)))", "main.vn:1:22: error: unknown constructor Foo"},
    {"(define x (handle 1 ((Some y) k 1)))",
     "main.vn:1:22: error: an effect case names its effect: ((Effect x ...) k e ...), or is x or _ "
     "for every effect"},
    {"(define x (handle 1 (Failure k 1)))",
     "main.vn:1:22: error: exception Failure expects fields"},
    {"(define x (handle 1 (Exit k 1)))",
     "main.vn:1:22: error: an effect case names its effect: ((Effect x ...) k e ...), or is x or _ "
     "for every effect"},
    {"(define x (handle 1 (value v 1) (value w 2)))", "main.vn:1:33: error: a second value case"},
    {"(define x (handle 1 (exception 1 2)))", "main.vn:1:21: error: a handler matches exceptions only"},
    {"(effect Ask int) (define x (handle 1 ((as Ask e) k (+ e 1))))",
     "main.vn:1:55: error: this expression has type int eff but an expression was expected of type int"},
    // guards and catch-alls of effect cases
    {"(effect Ask int) (define x (handle 1 ((Ask) k (when 1) (Effect.continue k 1))))",
     "main.vn:1:39: error: exception Ask has no fields"},
    {"(effect Ask int int) (define x (handle 1 ((Ask n) k (when n) (Effect.continue k 1))))",
     "main.vn:1:59: error: this expression has type int but an expression was expected of type bool"},
    {"(effect Ask int) (define x (handle 1 (e k (Effect.continue k 1))))",
     "main.vn:1:62: error: this expression has type int but an expression was expected of type "
     "Effect.answer"},
    {"(effect Ask int) (define x (handle 1 (e k (Effect.discontinue k Exit)) (Ask k 2)))",
     "main.vn:1:72: error: case after a catch-all pattern is never used"},
    // shallow handlers: the fiber resumed with its argument, its effects' continuations shallow
    {"(define x (continue-with (Effect.fiber (lambda ((n int)) n)) \"a\"))",
     "main.vn:1:62: error: this expression has type string but an expression was expected of type int"},
    {"(define x (continue-with (Effect.fiber string_length) \"a\" (value n (+ n \"b\"))))",
     "main.vn:1:73: error: this expression has type string but an expression was expected of type int"},
    {"(effect Yield int unit) (define (f k) (continue-with k () ((Yield n) k (continue-with k 1))))",
     "main.vn:1:89: error: this expression has type int but an expression was expected of type unit"},
    {"(effect Yield int unit) (define (f k) (continue-with k () ((Yield n) k (Effect.continue k ()))))",
     "main.vn:1:89: error: this expression has type (unit, 'a) Effect.shallow but an expression was "
     "expected of type ('b, 'c) cont"},
    {"(define x (discontinue-with (Effect.fiber string_length) 1))",
     "main.vn:1:58: error: this expression has type int but an expression was expected of type exn"},
    {"(define x (continue-with (Effect.fiber string_length)))",
     "main.vn:1:11: error: malformed continue-with: (continue-with k value case ...)"},
};

// Two effects of different results in one handler; a continuation kept for later.
const char *well_typed_handlers =
    "(effect Ask int) (effect Name string) (effect Log string unit)\n"
    "(data step (Done int) (Paused (cont unit step)))\n"
    "(define x (handle (+ (Effect.perform Ask) (string_length (Effect.perform Name)))\n"
    "  (value (v int) (+ v 1)) (exception (Failure m) (string_length m)) (exception e 0)\n"
    "  (Ask k (Effect.continue k 1)) (Name k (Effect.continue k \"n\"))\n"
    "  ((Log s) k (Effect.discontinue k Exit))))\n"
    "(define s (handle (begin (Effect.perform (Log \"a\")) (Done 1)) ((Log s) k (Paused k))))\n"
    // guards and a catch-all; a shallow handler stepping a fiber, its continuation kept
    "(define g (handle (Effect.perform Ask) (Ask k (when false) (Effect.continue k 1))"
    "  (e k (Effect.discontinue k Exit))))\n"
    "(data shallow_step (Stepped string (Effect.shallow unit int)) (Ended int))\n"
    "(define (step k v) (continue-with k v (value n (Ended n)) (exception e (Ended 0))"
    "  ((Log s) k (Stepped s k)) (_ k (discontinue-with k Exit (value n (Ended n))))))\n"
    "(define t (step (Effect.fiber (lambda ((u unit)) (Effect.perform (Log \"x\")) 1)) ()))\n";

TEST(VorncTypes, HandlersTypeEachEffectCase) {
  for (const auto &c : handler_errors) EXPECT_EQ(error_with_stdlib(c.source), c.message) << c.source;
  // two effects of different results in one handler; a continuation kept for later
  EXPECT_EQ(error_with_stdlib(well_typed_handlers), "");
  EXPECT_EQ(error_of("(define x (handle 1))"),
            "m.vn:1:11: error: handle needs the module Effect, linked before this one");
}

// Mutations of handlers, and of the checked Effect module, meet diagnostics only.
TEST(VorncTypes, MalformedHandlersNeverCrash) {
  std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                    "/stdlib";
  auto base = vornc::with_standard_library(dir, {{"main.vn", well_typed_handlers}});
  int failures = vornc_test::compile_mutations(base, "()'\"#;. \nA1-x:*>kv", 20270104, 400);
  EXPECT_GT(failures, 100);
}


// A module with an interface: a private helper, an abstract abbreviation, an abstract variant
// and record, and visible types that name the abstract one.
const vornc::source_file counter = {"counter.vn", R"(
(type t int)
(data (shape 'a) Circle (Square 'a int))
(type (r 'a) (record (x t) (mutable y 'a)))
(type (hidden 'a) (record (z 'a)))
(type u (list t))
(data v (V t))
(exception Oops t)
(interface (type t) (type (shape 'a)) (type (hidden 'a)) (val make (-> int t)) get shape_of
           mk_hidden (val one u))
(define (make n) n)
(define (get (c t)) (+ (helper c) 0))
(define (helper x) (+ x 1))
(define (shape_of x) (Square x 1))
(define (mk_hidden x) (record (z x)))
(define one (list 1))
)"};

std::string error_with_counter(const std::string &program) {
  try {
    vornc::compile({prelude, list, counter, {"m.vn", program}});
  } catch (const vorntool::tool_error &e) {
    return e.what();
  }
  return "";
}

const type_error_case interface_errors[] = {
    // what the interface does not name is not visible, qualified or opened
    {"(define n (Counter.helper 1))",
     "m.vn:1:12: error: Counter.helper is not in the interface of Counter"},
    {"(open Counter) (define n (helper 1))",
     "m.vn:1:27: error: unbound name helper (Counter.helper is not in the interface of Counter)"},
    {"(open Counter) (define n (helpr 1))", "m.vn:1:27: error: unbound name helpr"},
    // an abstract type is not its representation, nor are the types naming it
    {"(define n (+ 1 (Counter.make 1)))",
     "m.vn:1:16: error: this expression has type Counter.t but an expression was expected of type int"},
    {"(define n (Counter.get 1))",
     "m.vn:1:24: error: this expression has type int but an expression was expected of type Counter.t"},
    {"(define n (: (list 1) Counter.u))",
     "m.vn:1:20: error: this expression has type int but an expression was expected of type Counter.t"},
    {"(define w (Counter.V 1))",
     "m.vn:1:22: error: this expression has type int but an expression was expected of type Counter.t"},
    {"(define w (record (Counter.x 1) (Counter.y 2)))",
     "m.vn:1:30: error: this expression has type int but an expression was expected of type Counter.t"},
    {"(define e (Counter.Oops 1))",
     "m.vn:1:25: error: this expression has type int but an expression was expected of type Counter.t"},
    // the constructors and fields of an abstract type are not visible
    {"(define c Counter.Circle)",
     "m.vn:1:11: error: constructor Counter.Circle is not visible here: its type Counter.shape is "
     "abstract outside its module"},
    {"(open Counter) (define (f s) (match s ((Square a b) a) (_ 0)))",
     "m.vn:1:41: error: constructor Square is not visible here: its type Counter.shape is abstract "
     "outside its module"},
    {"(define z (. (Counter.mk_hidden 1) Counter.z))", "m.vn:1:36: error: field Counter.z is not visible here: its type Counter.hidden is "
     "abstract outside its module"},
    // the interface itself
    {"(interface f)", "m.vn:1:12: error: the interface names f, which this module does not define"},
    {"(interface (type u))",
     "m.vn:1:18: error: the interface makes abstract a type this module does not declare"},
    {"(type (t 'a) int) (interface (type t))", "m.vn:1:36: error: type t has 1 parameter, not 0"},
    {"(define (f x) x) (interface f f)", "m.vn:1:31: error: f is named twice in the interface"},
    {"(interface (f))",
     "m.vn:1:12: error: malformed interface item: name, (val name type), (type name) or "
     "(type (name 'a ...))"},
    {"(interface) (interface)", "m.vn:1:13: error: a second interface of the module"},
    {"(type t int) (interface (val f (-> t string))) (define (f x) x)",
     "m.vn:1:48: error: f is declared with type M.t -> string but its definition has type 'a -> 'a"},
};

TEST(VorncTypes, InterfacesHideDefinitionsAndRepresentations) {
  for (const auto &c : interface_errors) EXPECT_EQ(error_with_counter(c.source), c.message) << c.source;
  EXPECT_EQ(error_with_counter("(define a (Counter.make 1)) (define b (Counter.get a))"
                               "(define s (Counter.shape_of \"x\")) (define l (List.length Counter.one))"
                               "(define r (record (Counter.x a) (Counter.y \"y\")))"
                               "(define w (Counter.V (. r Counter.x)))"
                               "(define (f e) (match e ((Counter.Oops m) (Counter.get m)) (_ 0))) (open Counter)"
                               "(define c (get (make 2)))"),
            "");
}

// A module's code is as without its interface, also where its element types are abbreviations
// naming an abstract type.
TEST(VorncTypes, InterfacesLeaveTheCodeAsItIs) {
  const std::string m = "(type (t 'a) 'a) (type u (t int)) (define (get (a (array u))) (vector-ref a 0))"
                        "(define (put (a (array u)) x) (vector-set! a 0 x))\n";
  auto listing = [&](const std::string &text) {
    return vornc::compile_listing({prelude, {"m.vn", text}});
  };
  EXPECT_EQ(listing(m + "(interface (type (t 'a)) (val get (-> (array u) u)) put)"), listing(m));
}

TEST(VorncTypes, InterfacesArePrinted) {
  EXPECT_EQ(vornc::compile_interfaces({prelude, list, counter}, {"counter.vn"}),
            "; module Counter\n"
            "(type (hidden 'a))\n"
            "(type (r 'a) (record (x Counter.t) (mutable y 'a)))\n"
            "(type (shape 'a))\n"
            "(type t)\n"
            "(type u (list Counter.t))\n"
            "(data v (V Counter.t))\n"
            "(exception Oops Counter.t)\n"
            "(val make (-> int Counter.t))\n"
            "(val get (-> Counter.t int))\n"
            "(val shape_of (-> 'a (Counter.shape 'a)))\n"
            "(val mk_hidden (-> 'a (Counter.hidden 'a)))\n"
            "(val one Counter.u)\n");
  EXPECT_EQ(vornc::compile_interfaces({prelude, {"old.vn", "(define (f x) x) (%untyped)"}},
                                      {"old.vn"}),
            "; module Old\n(val f 'a)\n");
  // a module of the library, given, takes its place in the link order
  std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                    "/stdlib";
  std::string list = dir + "/list.vn";
  std::string text = vornc::compile_interfaces(
      vornc::with_library_modules_given(dir, {{list, vorntool::read_file(list)}}), {list});
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1)),
            "; module List\n(val length (-> (list 'a) int))");
}

// Mutations of a module with an interface and of its user meet diagnostics only.
TEST(VorncTypes, MalformedInterfacesNeverCrash) {
  const std::vector<vornc::source_file> base = {
      prelude, list, counter,
      {"m.vn", "(define a (Counter.make 1)) (define b (Counter.get a)) (open Counter)"}};
  int failures = vornc_test::compile_mutations(base, "()'\"#;. \nA1-x:*>", 20270106, 300);
  EXPECT_GT(failures, 100);
}

} // namespace
