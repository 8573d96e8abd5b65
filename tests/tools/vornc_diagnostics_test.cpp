// The core-language compiler's errors: "file:line:column: message" for each kind of mistake,
// and no other outcome than a clean result or such an error on malformed input.
#include <gtest/gtest.h>

#include "compiler.h"
#include "vornc_mutations.h"
#include "exec_image.h"

namespace {

// Gives the text of the compiler's error, or an empty string when the sources compile. An
// exception of another type is not caught here and fails the calling test.
std::string error_of(const std::vector<vornc::source_file> &files) {
  try {
    vornc::compile(files);
  } catch (const vorntool::tool_error &e) {
    return e.what();
  }
  return "";
}

// The message is the complete text, with file, line and column, so a position that moves fails as
// well as a changed wording.
struct error_case {
  const char *source;
  const char *message;
};

const error_case errors[] = {
    // reader
    {"(define x (+ 1 2)", "m.vn:1:1: error: unclosed parenthesis"},
    {"(define x 1))", "m.vn:1:13: error: unexpected ')'"},
    {"(define s \"abc)", "m.vn:1:11: error: unterminated string"},
    {"(define s \"a\\qb\")", "m.vn:1:13: error: unknown escape \\q"},
    {"(define n 1073741824)", "m.vn:1:11: error: integer literal out of range: 1073741824"},
    {"(define n 12ab)", "m.vn:1:11: error: malformed integer 12ab"},
    {"(define c #\\bogus)", "m.vn:1:11: error: unknown character name #\\bogus"},
    // names
    {"(define (f x) (+ x y))", "m.vn:1:20: error: unbound name y"},
    {"(define x (Other.f 1))", "m.vn:1:12: error: unbound module Other"},
    {"(define x y) (define y 1)", "m.vn:1:11: error: y is used before its definition"},
    {"(define x 1) (define x 2)", "m.vn:1:22: error: duplicate definition of x"},
    {"(define (f x) (for (i 0 3) (set! i 1)))", "m.vn:1:34: error: i cannot be assigned"},
    // arities
    {"(extern p (-> int int int) \"vorn_p\") (define x (p 1))",
     "m.vn:1:48: error: primitive p expects 2 arguments, got 1"},
    {"(extern p (-> int int int) \"vorn_p\") (extern q (-> int int int int) \"vorn_p\")",
     "m.vn:1:38: error: primitive vorn_p declared with arity 3, earlier with 2"},
    {"(define x (+ 1))", "m.vn:1:11: error: + expects at least 2 arguments, got 1"},
    {"(define x (vector-ref 1))", "m.vn:1:11: error: vector-ref expects 2 arguments, got 1"},
    {"(data t A (B int)) (define v (B 1 2))", "m.vn:1:30: error: constructor B expects 1 argument, got 2"},
    {"(define v (A 1)) (data t A)", "m.vn:1:11: error: constructor A expects no arguments, got 1"},
    {"(data t A (B int)) (define v B)",
     "m.vn:1:30: error: constructor B expects 1 argument: it is applied, (B e ...)"},
    {"(define e (Failure))", "m.vn:1:11: error: exception Failure expects 1 argument, got 0"},
    // patterns
    {"(data t A (B int)) (define (f v) (match v ((B x y) x) (_ 0)))",
     "m.vn:1:44: error: pattern B expects 1 field, got 2"},
    {"(data t A) (data u C) (define (f v) (match v (A 1) (C 2)))",
     "m.vn:1:53: error: constructors of different types in one match"},
    {"(define (f v) (match v (_ 1) (2 3)))", "m.vn:1:30: error: case after a catch-all pattern is never used"},
    {"(define (f v) (match v (Zork 1)))", "m.vn:1:25: error: unknown constructor Zork"},
    {"(define (f v) (match v ((1 2) 1)))", "m.vn:1:25: error: bad pattern"},
    {"(data t A (B int)) (define (f g) (try (g 1) (A 0)))", "m.vn:1:45: error: a handler matches exceptions only"},
    {"(define (f g) (try (g 1) ((or Not_found 1) 0)))", "m.vn:1:26: error: a handler matches exceptions only"},
    {"(define (f g) (try (g 1) ((Failure a b) 0)))", "m.vn:1:27: error: pattern Failure expects 1 field, got 2"},
    // forms
    {"(define (f x) (letrec ((g 1)) g))", "m.vn:1:27: error: letrec binds functions only"},
    {"(define (f x y x) x)", "m.vn:1:16: error: duplicate parameter x"},
    {"(extern reperform (-> (eff 'a) (cont 'a 'b) 'l 'b) \"%reperform\")"
     " (define (f e k l) (begin (reperform e k l) 1))",
     "m.vn:1:91: error: %reperform must be in tail position"},
    {"(define (f x) (field x -1))", "m.vn:1:24: error: a field index must be an integer from 0 to 4194303"},
    {"(define (f x) (if x))", "m.vn:1:15: error: malformed if"},
    {"(exception lower)", "m.vn:1:1: error: malformed exception declaration: (exception Name type ...)"},
    {"(data t E) (exception E int)", "m.vn:1:23: error: constructor E is already declared"},
    {"(extern p \"vorn_p\" 2)", "m.vn:1:1: error: malformed extern: (extern name (-> type ... result) \"primitive\" [own])"},
    {"(open Nowhere)", "m.vn:1:1: error: open needs the name of a module linked before this one"},
};

TEST(VorncDiagnostics, Messages) {
  // The source is printed on failure because several cases differ in little else.
  for (const auto &c : errors) EXPECT_EQ(error_of({{"m.vn", c.source}}), c.message) << c.source;
}

TEST(VorncDiagnostics, PositionsNameTheFileOfTheFaultyModule) {
  EXPECT_EQ(error_of({{"a.vn", "(define (f x) x)"}, {"dir/b.vn", "\n\n  (define y (A.g 1))"}}),
            "dir/b.vn:3:14: error: unbound name A.g (did you mean A.f?)");
  EXPECT_EQ(error_of({{"a.vn", "(define x 1)"}, {"a.vn", "(define y 2)"}}),
            "a.vn:1:1: error: module A linked twice");
}

// Depth is bounded where the phases recurse: nesting in the text, and operators with many
// operands, which fold into deep trees; the deepest accepted expressions compile.
TEST(VorncDiagnostics, DeepExpressionsAreErrorsNotCrashes) {
  auto repeat = [](const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
  };
  EXPECT_EQ(error_of({{"m.vn", "(define x " + repeat("(- ", 500) + "1" + repeat(")", 501)}}),
            "m.vn:1:1508: error: lists nested too deeply (more than 500 levels)");
  EXPECT_NE(error_of({{"m.vn", "(define x (+ " + repeat("1 ", 5000) + "))"}}).find(
                "expression nested too deeply (more than 500 levels)"),
            std::string::npos);
  std::string clauses;
  for (int i = 0; i < 3990; i++) clauses += "((= x " + std::to_string(i) + ") " + std::to_string(i) + ")";
  EXPECT_EQ(error_of({{"m.vn", "(define (f x) (cond " + clauses + " (else 0)))"}}), "");
  EXPECT_EQ(error_of({{"m.vn", "(define x " + repeat("(- ", 490) + "1" + repeat(")", 491)}}), "");
  EXPECT_EQ(error_of({{"m.vn", "(define x (+ " + repeat("1 ", 490) + "))"}}), "");
}

// Mutations of real library sources (characters dropped, duplicated or swapped, the text cut
// short) compile or fail with diagnostics; nothing else may happen.
TEST(VorncDiagnostics, MalformedInputNeverCrashes) {
  std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                    "/stdlib/";
  std::vector<vornc::source_file> base;
  for (const char *m : {"pervasives.vn", "list.vn", "printf.vn", "hashtbl.vn"})
    base.push_back({m, vorntool::read_file(dir + m)});
  int failures = vornc_test::compile_mutations(base, "()\"\\#;. \nA1-x", 20261221, 400);
  EXPECT_GT(failures, 100);  // the mutations do reach the error paths
}

} // namespace
