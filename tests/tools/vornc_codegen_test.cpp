// The core-language compiler's code: the instructions each construct compiles to, short forms
// and fused pushes, tail calls, closures and recursive groups, boxed variables, loops and
// statements, constant folding, matches, handlers, primitives and effects, and the room deep
// frames make on the stack.
#include <gtest/gtest.h>

#include <algorithm>

#include "emit.h"
#include "compiler.h"
#include "vorn/fiber.h"

namespace {

// The listing of a one-module program.
std::string listing_of(const std::string &source, bool with_events = false) {
  return vornc::compile_listing({{"m.vn", source}}, with_events);
}

// The listing of the first function of a one-module program: from its label L0 on.
std::string function_code(const std::string &source) {
  std::string all = listing_of(source);
  size_t at = all.find("L0:\n");
  return at == std::string::npos ? all : all.substr(at);
}

// One construct: what is printed when the comparison fails, source is a whole module, and code is
// the exact listing from L0 to the end, later functions and the final label included.
struct code_case {
  const char *what;
  const char *source;
  const char *code;
};

const code_case cases[] = {
    {"compare-and-branch, OFFSETINT, a self tail call through the function's own closure",
     "(define (loop n acc) (if (= n 0) acc (loop (- n 1) (+ acc n))))",
     "L0:\nGRAB 1\nACC0\nBNEQ 0 L2\nACC1\nRETURN 2\nL2:\nACC0\nPUSHACC2\nADDINT\nPUSHACC1\n"
     "OFFSETINT -1\nPUSHOFFSETCLOSURE0\nAPPTERM2 4\nL1:\n"},
    {"a definition that is assigned somewhere is always read from its global",
     "(define (f x) (f x)) (set! f (lambda (x) x))",
     "L0:\nACC0\nPUSHGETGLOBALFIELD M 0\nAPPTERM1 2\nL1:\nACC0\nRETURN 1\nL2:\n"},
    {"non-tail calls with APPLY1 and constants on either side of a comparison",
     "(define (fib n) (if (< 1 n) (+ (fib (- n 1)) (fib (- n 2))) n))",
     "L0:\nACC0\nBGEINT 1 L2\nACC0\nOFFSETINT -2\nPUSHOFFSETCLOSURE0\nAPPLY1\nPUSHACC1\n"
     "OFFSETINT -1\nPUSHOFFSETCLOSURE0\nAPPLY1\nADDINT\nRETURN 1\nL2:\nACC0\nRETURN 1\nL1:\n"},
    {"a closure capturing a parameter reads it with ENVACC",
     "(define (adder n) (lambda (x) (+ x n)))",
     "L0:\nACC0\nCLOSURE 1 L2\nRETURN 1\nL2:\nENVACC2\nPUSHACC1\nADDINT\nRETURN 1\nL1:\n"},
    {"a recursive group is one CLOSUREREC; siblings are OFFSETCLOSURE 3 and -3",
     "(define (f x) (letrec ((ev (lambda (n) (if (= n 0) true (od (- n 1)))))"
     " (od (lambda (n) (if (= n 0) false (ev (- n 1)))))) (ev x)))",
     "L0:\nCLOSUREREC 2 0 L2 L3\nACC2\nPUSHACC2\nAPPTERM1 4\nL2:\nACC0\nBNEQ 0 L4\nCONST1\n"
     "RETURN 1\nL4:\nACC0\nOFFSETINT -1\nPUSHOFFSETCLOSURE3\nAPPTERM1 2\nL3:\nACC0\nBNEQ 0 L5\n"
     "CONST0\nRETURN 1\nL5:\nACC0\nOFFSETINT -1\nPUSHOFFSETCLOSUREM3\nAPPTERM1 2\nL1:\n"},
    {"an assigned variable read by a closure lives in a box, stepped by a constant in place",
     "(define (counter) (let ((n 0)) (lambda (u) (set! n (+ n 1)) n)))",
     "L0:\nCONST0\nMAKEBLOCK1 0\nPUSH\nCLOSURE 1 L2\nRETURN 2\nL2:\nENVACC2\nOFFSETREF 1\n"
     "ENVACC2\nGETFIELD0\nRETURN 1\nL1:\n"},
    {"a boxed variable given another value: SETFIELD0 on its box",
     "(define (counter) (let ((n 0)) (lambda (u) (set! n (* n 2)) n)))",
     "L0:\nCONST0\nMAKEBLOCK1 0\nPUSH\nCLOSURE 1 L2\nRETURN 2\nL2:\nCONST2\nPUSHENVACC2\n"
     "GETFIELD0\nMULINT\nPUSHENVACC2\nSETFIELD0\nENVACC2\nGETFIELD0\nRETURN 1\nL1:\n"},
    {"an assigned variable not captured stays on the stack: ASSIGN, or, on top of the stack "
     "and with a commutative operation, replaced in place (then found in the accumulator)",
     "(define (f x) (let ((n x)) (set! n (- 1 n)) (set! n (* n 3)) n))",
     "L0:\nACC0\nPUSH\nPUSHCONST1\nSUBINT\nASSIGN 0\nCONST3\nMULINT\nPUSH\nRETURN 2\nL1:\n"},
    {"a while test of variables repeated after the body, there finding the updated variable in "
     "the accumulator, the comparison mirrored",
     "(define (f n) (let ((k 0)) (while (< k n) (set! k (+ k 2))) k))",
     "L0:\nCONST0\nPUSH\nPUSHACC2\nGTINT\nBRANCHIFNOT L4\nL2:\nCHECK_SIGNALS\nCONST2\nADDINT\n"
     "PUSH\nPUSHACC2\nGTINT\nBRANCHIF L2\nL4:\nACC0\nRETURN 2\nL1:\n"},
    {"for with constant bounds and while: no entry test, CHECK_SIGNALS, the counter stepped in "
     "place and compared with the value past the limit at the bottom; a while test at the top "
     "and at the bottom; a loop whose value is unused leaves nothing",
     "(define (f g n) (for (i 1 10) (g i)) (while (< n 3) (g 1)))",
     "L0:\nGRAB 1\nCONST1\nPUSH\nL2:\nCHECK_SIGNALS\nACC0\nPUSHACC2\nAPPLY1\nCONST1\nADDINT\n"
     "PUSH\nBNEQ 11 L2\nL3:\nPOP 1\nACC1\nBLEINT 3 L6\nL4:\nCHECK_SIGNALS\nCONST1\nPUSHACC1\n"
     "APPLY1\nACC1\nBGTINT 3 L4\nL6:\nCONST0\nRETURN 2\nL1:\n"},
    {"for-down with a computed limit keeps the value past it in a slot: an entry test, then "
     "the stepped counter compared with that value",
     "(define (f g x) (for-down (i 9 x) (g i)))",
     "L0:\nGRAB 1\nACC1\nOFFSETINT -1\nPUSHCONSTINT 9\nPUSHACC1\nOFFSETINT 1\nPUSHACC1\nLTINT\n"
     "BRANCHIF L3\nL2:\nCHECK_SIGNALS\nACC0\nPUSHACC3\nAPPLY1\nCONSTINT -1\nADDINT\nPUSH\n"
     "PUSHACC2\nNEQ\nBRANCHIF L2\nL3:\nPOP 2\nCONST0\nRETURN 2\nL1:\n"},
    {"an empty constant range has no code; a let in a loop body leaves no unit",
     "(define (f g n) (for (i 5 2) (g i)) (let ((m n)) (set! m 3) (for (i 0 m) (g i)))"
     " (while (< n 3) (let ((y 1)) (g y))))",
     "L0:\nGRAB 1\nACC1\nPUSHCONST3\nASSIGN 0\nACC0\nOFFSETINT 1\nPUSHCONST0\nPUSHACC1\n"
     "OFFSETINT -1\nPUSHACC1\nGTINT\nBRANCHIF L3\nL2:\nCHECK_SIGNALS\nACC0\nPUSHACC4\nAPPLY1\n"
     "CONST1\nADDINT\nPUSH\nPUSHACC2\nNEQ\nBRANCHIF L2\nL3:\nPOP 3\nACC1\nBLEINT 3 L6\nL4:\n"
     "CHECK_SIGNALS\nCONST1\nPUSH\nPUSHACC2\nAPPLY1\nPOP 1\nACC1\nBGTINT 3 L4\nL6:\nCONST0\n"
     "RETURN 2\nL1:\n"},
    {"when, unless and a cond in statement position: no unit, no jump over a missing branch",
     "(define (f x g) (when (< x 3) (g 1)) (unless (= x 0) (g 2))"
     " (cond ((= x 1) (g 3)) ((= x 2) ()) (else (g 4))) x)",
     "L0:\nGRAB 1\nACC0\nBLEINT 3 L2\nCONST1\nPUSHACC2\nAPPLY1\nL2:\nACC0\nBEQ 0 L3\nCONST2\n"
     "PUSHACC2\nAPPLY1\nL3:\nACC0\nBNEQ 1 L5\nCONST3\nPUSHACC2\nAPPLY1\nBRANCH L4\nL5:\nACC0\n"
     "BEQ 2 L4\nCONSTINT 4\nPUSHACC2\nAPPLY1\nL4:\nACC0\nRETURN 2\nL1:\n"},
    {"constant operands: a constant expression is one constant (compared by compare-and-branch), "
     "constants on either side of + fold into one OFFSETINT",
     "(define (f x) (if (< x (* 4 5)) (+ 1 (- x 2) 3) (+ x x)))",
     "L0:\nACC0\nBLEINT 20 L2\nACC0\nOFFSETINT 2\nRETURN 1\nL2:\nACC0\nPUSHACC1\nADDINT\n"
     "RETURN 1\nL1:\n"},
    {"a match on a declared type is one SWITCH with integer and tag cases",
     "(data t A B (C int) (D int int))"
     " (define (f v) (match v (A 1) ((C x) x) ((D y _) y) (_ 0)))",
     "L0:\nACC0\nPUSH\nSWITCH 131074 L4 L5 L3 L2\nL4:\nCONST1\nRETURN 2\nL3:\nACC0\n"
     "GETFIELD0\nPUSH\nRETURN 3\nL2:\nACC0\nGETFIELD0\nPUSH\nRETURN 3\nL5:\nCONST0\n"
     "RETURN 2\nL1:\n"},
    {"dense integer cases: a range check, then SWITCH",
     "(define (f v) (match v (0 10) (1 11) (2 12) (5 15) (_ 0)))",
     "L0:\nACC0\nPUSH\nBULTINT 5 L6\nSWITCH 6 L2 L3 L4 L6 L6 L5\nL2:\nCONSTINT 10\nRETURN 2\n"
     "L3:\nCONSTINT 11\nRETURN 2\nL4:\nCONSTINT 12\nRETURN 2\nL5:\nCONSTINT 15\nRETURN 2\n"
     "L6:\nCONST0\nRETURN 2\nL1:\n"},
    {"sparse integer cases: BEQ each",
     "(define (f v) (match v (7 10) (-1 11) (_ 0)))",
     "L0:\nACC0\nPUSH\nBEQ 7 L2\nBEQ -1 L3\nBRANCH L4\nL2:\nCONSTINT 10\nRETURN 2\nL3:\n"
     "CONSTINT 11\nRETURN 2\nL4:\nCONST0\nRETURN 2\nL1:\n"},
    {"try: handlers compare constructors (a constant one with the exception in the accumulator); "
     "an unmatched exception is re-raised",
     "(define (f g) (try (g 1) (Not_found 0) ((Failure m) 1)))",
     "L0:\nPUSHTRAP L2\nCONST1\nPUSHACC5\nAPPLY1\nPOPTRAP\nRETURN 1\nL2:\nPUSH\n"
     "PUSHGETGLOBAL Not_found\nEQ\nBRANCHIF L4\nGETGLOBAL Failure\nPUSHACC1\nGETFIELD0\nEQ\n"
     "BRANCHIF L5\nBRANCH L6\nL4:\nCONST0\nRETURN 2\nL5:\nACC0\nGETFIELD1\nPUSHCONST1\n"
     "RETURN 3\nL6:\nACC0\nRERAISE\nL1:\n"},
    {"a handler whose cases all raise leaves no dead code after it (a POP of its exception)",
     "(define (f g) (try (g 1) ((Failure m) (raise Not_found))) (g 2))",
     "L0:\nPUSHTRAP L2\nCONST1\nPUSHACC5\nAPPLY1\nPOPTRAP\nBRANCH L3\nL2:\nPUSHGETGLOBAL Failure\n"
     "PUSHACC1\nGETFIELD0\nEQ\nBRANCHIFNOT L7\nL6:\nACC0\nGETFIELD1\nPUSHGETGLOBAL Not_found\n"
     "RAISE\nL7:\nACC0\nRERAISE\nL3:\nCONST2\nPUSHACC1\nAPPTERM1 2\nL1:\n"},
    {"primitives: C_CALL2, C_CALLN; four arguments: APPTERM 4",
     "(extern p6 (-> int int int int int 'a unit) \"vorn_six\")"
     " (extern p2 (-> 'a int unit) \"vorn_two\")"
     " (define (f a) (p2 a 1) (p6 1 2 3 4 5 a) (a 1 2 3 4))",
     "L0:\nCONST1\nPUSHACC1\nC_CALL2 vorn_two\nACC0\nPUSHCONSTINT 5\nPUSHCONSTINT 4\nPUSHCONST3\n"
     "PUSHCONST2\nPUSHCONST1\nC_CALLN 6 vorn_six\nCONSTINT 4\nPUSHCONST3\nPUSHCONST2\n"
     "PUSHCONST1\nPUSHACC4\nAPPTERM 4 5\nL1:\n"},
    {"four arguments, not in tail position: PUSH_RETADDR and APPLY 4",
     "(define (f a) (a 1 2 3 4) 0)",
     "L0:\nPUSH_RETADDR L2\nCONSTINT 4\nPUSHCONST3\nPUSHCONST2\nPUSHCONST1\nPUSHACC7\nAPPLY 4\n"
     "L2:\nCONST0\nRETURN 1\nL1:\n"},
    {"blocks, fields and vectors",
     "(type r (record (a int) (mutable b u))) (data u (U0 int) (U1 int) (U2 int) (U3 r int))"
     " (define (f x (v (array int)))"
     " (set-field! x b (U3 x 2)) (unsafe-vector-set! v 0 (unsafe-vector-ref v 1)))",
     "L0:\nGRAB 1\nCONST2\nPUSHACC1\nMAKEBLOCK2 3\nPUSHACC1\nSETFIELD1\nCONST1\nPUSHACC2\n"
     "GETVECTITEM\nPUSHCONST0\nPUSHACC3\nSETVECTITEM\nRETURN 2\nL1:\n"},
    {"tuples and records are blocks of tag 0: a tuple pattern binds the fields, a record's "
     "fields are its words in declaration order, and with copies the record from a local",
     "(type r (record (a int) (mutable b int)))"
     " (define (f p) (match p ((tuple x y) (set-field! y b (. x a)) (with y (a 1)))))",
     "L0:\nACC0\nPUSH\nL2:\nACC0\nGETFIELD0\nPUSHACC1\nGETFIELD1\nPUSHACC1\nGETFIELD0\n"
     "PUSHACC1\nSETFIELD1\nACC0\nPUSH\nGETFIELD1\nPUSHCONST1\nMAKEBLOCK2 0\nRETURN 5\nL1:\n"},
    {"short-circuit and/or as a value",
     "(define (f a b) (and (< a b) (or (= a 0) (not (= b 1)))))",
     "L0:\nGRAB 1\nACC1\nPUSHACC1\nLTINT\nBRANCHIFNOT L2\nACC0\nBEQ 0 L4\nCONST1\nPUSHACC2\nEQ\n"
     "BOOLNOT\nRETURN 2\nL4:\nCONST1\nRETURN 2\nL2:\nCONST0\nRETURN 2\nL1:\n"},
    {"effects: RESUMETERM and REPERFORMTERM in tail position, PERFORM",
     "(type fiber) (extern resume (-> fiber (-> int int) int fiber int) \"%resume\")"
     " (extern reperform (-> (eff 'a) (cont 'a 'b) fiber 'b) \"%reperform\") (effect E int int)"
     " (define (h k) (resume k (lambda (x) x) 1 k)) (define (g e k l) (reperform e k l))"
     " (define (p u) (%perform (E 1)))",
     "L0:\nACC0\nPUSHCONST1\nPUSH\nCLOSURE 0 L4\nPUSHACC3\nRESUMETERM 4\nRESTART\nL1:\nGRAB 2\n"
     "ACC2\nPUSHACC2\nPUSHACC2\nREPERFORMTERM 5\nL2:\nCONST1\nPUSHGETGLOBAL M.E\nMAKEBLOCK2 0\n"
     "PERFORM\nRETURN 1\nL4:\nACC0\nRETURN 1\nL3:\n"},
};

// A match with nested patterns is a decision tree: one SWITCH on the first field's constructor,
// the second field's integers tested once below each, a leaf pushing its case's variables (an
// or-pattern's two leaves share the case's code, L16), and a guard that fails going on with the
// tree of the cases after it (L4).
TEST(VorncCodegen, NestedPatternsAreADecisionTree) {
  EXPECT_EQ(function_code("(data shape Dot (Circle int) (Rect int int))"
                          "(define (f p) (match p ((tuple (Circle r) 1) r)"
                          " ((tuple (Circle r) 2) (+ r 1)) ((tuple (Rect w 0) (or 3 4)) w)"
                          " ((tuple (Rect w h) n) (when (> n h)) n) ((tuple _ n) n)))"),
            "L0:\nACC0\nPUSH\nGETFIELD0\nSWITCH 131073 L4 L2 L3\nL2:\nACC0\nGETFIELD1\n"
            "BEQ 1 L5\nBEQ 2 L6\nBRANCH L7\nL5:\nACC0\nGETFIELD0\nGETFIELD0\nPUSH\nRETURN 3\n"
            "L6:\nACC0\nGETFIELD0\nGETFIELD0\nPUSH\nOFFSETINT 1\nRETURN 3\nL7:\nACC0\n"
            "GETFIELD1\nPUSH\nL8:\nACC0\nRETURN 3\nL3:\nACC0\nGETFIELD0\nGETFIELD1\n"
            "BNEQ 0 L9\nACC0\nGETFIELD1\nBEQ 3 L10\nBEQ 4 L11\nBRANCH L12\nL10:\nACC0\n"
            "GETFIELD0\nGETFIELD0\nPUSH\nL13:\nACC0\nRETURN 3\nL11:\nACC0\nGETFIELD0\n"
            "GETFIELD0\nPUSH\nBRANCH L13\nL12:\nACC0\nGETFIELD0\nGETFIELD0\nPUSHACC1\n"
            "GETFIELD0\nGETFIELD1\nPUSHACC2\nGETFIELD1\nPUSH\nL14:\nACC1\nPUSHACC1\nGTINT\n"
            "BRANCHIFNOT L15\nACC0\nRETURN 5\nL15:\nPOP 3\nBRANCH L16\nL9:\nACC0\nGETFIELD0\n"
            "GETFIELD0\nPUSHACC1\nGETFIELD0\nGETFIELD1\nPUSHACC2\nGETFIELD1\nPUSH\n"
            "BRANCH L14\nL4:\nACC0\nGETFIELD1\nPUSH\nBRANCH L8\nL16:\nACC0\nGETFIELD1\nPUSH\n"
            "BRANCH L8\nL1:\n");
}

// The texts are compared whole, so a change in label numbering or in the choice of a short form
// fails here even if the program would compute the same result. After a deliberate change of the
// generated code the expected listings have to be updated with it.
TEST(VorncCodegen, Constructs) {
  // EXPECT rather than ASSERT lets the remaining constructs be checked after a mismatch.
  for (const auto &c : cases) EXPECT_EQ(function_code(c.source), c.code) << c.what;
}

// In a checked module an element access checks its index through the runtime's primitive
// unless it is named unsafe (a store into an array of ints tests it inline and calls the
// primitive out of line, after the functions, to raise); an array whose element type may be float (here a parameter) may be
// a flat float array, read and written only by the generic primitives, checked or not.
TEST(VorncCodegen, ElementAccessesInCheckedModules) {
  std::string all = vornc::compile_listing(
      {{"m.vn", "(define (f (a (array int)) (g (array 'a)) (s string) i)"
                " (vector-set! a i (vector-ref a i)) (vector-set! g i (vector-ref g i))"
                " (unsafe-vector-set! a i (unsafe-vector-ref a i))"
                " (unsafe-vector-set! g i (unsafe-vector-ref g i)) (string-ref s i))"}});
  EXPECT_EQ(all.substr(all.find("L0:\n")),
            "L0:\nGRAB 3\nACC3\nPUSHACC1\nC_CALL2 vorn_array_get_addr\nPUSHACC4\nPUSHACC2\n"
            "VECTLENGTH\nPUSHACC1\nUGEINT\nBRANCHIF L2\nACC2\nSETVECTITEM\n"
            "ACC3\nPUSHACC2\nC_CALL2 vorn_array_get\nPUSHACC4\n"
            "PUSHACC3\nC_CALL3 vorn_array_set\nACC3\nPUSHACC1\nGETVECTITEM\nPUSHACC4\nPUSHACC2\n"
            "SETVECTITEM\nACC3\nPUSHACC2\nC_CALL2 vorn_array_unsafe_get\nPUSHACC4\nPUSHACC3\n"
            "C_CALL3 vorn_array_unsafe_set\nACC3\nPUSHACC3\nC_CALL2 vorn_string_get\nRETURN 4\n"
            "L2:\nACC2\nC_CALL3 vorn_array_set_addr\nL1:\n");
}

TEST(VorncCodegen, IntegerLiterals) {
  // Octal, hexadecimal (any 31-bit pattern: 0x7fffffff is -1), decimal; their sum is folded
  // into one constant wrapped to 31 bits: 384 - 1 - 2^30. A character is its code.
  EXPECT_EQ(listing_of("(define a (+ 0o600 0x7fffffff -1073741824)) (define c #\\A)"),
            "module M\nCONSTINT -1073741441\nPUSHGETGLOBAL M\nSETFIELD0\nCONSTINT 65\n"
            "PUSHGETGLOBAL M\nSETFIELD1\n");
  // Past the range of OFFSETINT, a constant is added with ADDINT.
  EXPECT_EQ(listing_of("(define (f x) (+ x 0x3fffffff))"),
            "module M\nCLOSURE 0 L0\nPUSHGETGLOBAL M\nSETFIELD0\nBRANCH L1\nL0:\n"
            "CONSTINT 1073741823\nPUSHACC1\nADDINT\nRETURN 1\nL1:\n");
}

TEST(VorncCodegen, ModuleInitialisationStoresIntoTheModuleBlock) {
  // Definitions are fields of the module's block; string constants follow them; the module's
  // functions come after its initialisation, which jumps over them.
  EXPECT_EQ(listing_of("(define a 7) (define (f x) \"s\") (define b (f a))"),
            "module M\nCONSTINT 7\nPUSHGETGLOBAL M\nSETFIELD0\nCLOSURE 0 L0\nPUSHGETGLOBAL M\n"
            "SETFIELD1\nGETGLOBALFIELD M 0\nPUSHGETGLOBALFIELD M 1\nAPPLY1\nPUSHGETGLOBAL M\n"
            "SETFIELD2\nBRANCH L1\nL0:\nGETGLOBALFIELD M 3\nRETURN 1\nL1:\n");
}

TEST(VorncCodegen, EventsFollowCallsAndPrecedeRaises) {
  std::string l = listing_of("(define (f g)\n  (g 1)\n  (raise Not_found))", true);
  EXPECT_NE(l.find("APPLY1\nEVENT M.f 2:3\n"), std::string::npos) << l;
  EXPECT_NE(l.find("EVENT M.f 3:3\nRAISE\n"), std::string::npos) << l;
}

// A statement's event stands before the code of the first expression of each line, and
// changes no instruction: each program compiles to the same code written on one line.
TEST(VorncCodegen, StatementsChangeNoInstruction) {
  const char *programs[] = {
      // a let's body after the push of its variable, fused with the body's first load
      "(define (f x)\n  (let ((y (* x x)))\n    y))",
      // loops: a test that branches over a BRANCH, a line that starts with a BRANCH (to a
      // loop's test), which jumps to it go past
      "(define (f s n)\n  (let ((i 0))\n    (while (and (< i n) (s i)) (set! i (+ i 1)))\n"
      "    (while (and (> n i) (s n)) (set! n (- n 1)))\n    (if (< i n)\n        i\n"
      "        (- 0 1))))",
      // consecutive POPs, which merge, and a match
      "(define (g x h)\n  (let ((a (+ x 1)))\n    (let ((b (+ a 1)))\n      (h b)))\n"
      "  (match x\n    (0 1)\n    (_ 2)))",
  };
  for (const char *text : programs) {
    std::string one_line = text;
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    EXPECT_EQ(listing_of(text), listing_of(one_line)) << text;
    std::string l = listing_of(text, true);
    size_t statements = 0;
    for (size_t at = l.find("\nSTATEMENT M."); at != std::string::npos;
         at = l.find("\nSTATEMENT M.", at + 1))
      statements++;
    EXPECT_GE(statements, 3u) << l;
  }
  EXPECT_NE(listing_of(programs[0], true).find("MULINT\nPUSH\nSTATEMENT M.f 3:5\nRETURN 2\n"),
            std::string::npos)
      << listing_of(programs[0], true);
}

static_assert(vornc::stack_reserve_words == Stack_threshold_words,
              "the compiler counts on the words the interpreter keeps free at an application");

// (array x x ...) of n elements, x repeated: a frame n - 1 words deeper than where it starts.
std::string array_of(int n, const std::string &x) {
  std::string s = "(array";
  for (int i = 0; i < n; i++) s += " " + x;
  return s + ")";
}

TEST(VorncCodegen, DeepFramesMakeRoomAtTheirStart) {
  // A frame may use the reserve less the largest frame an instruction writes below it (6
  // words); one going deeper asks for what it needs at its start, after the GRAB (where a
  // partial application may have pushed all its arguments but one after the check).
  struct room_case {
    const char *what;
    std::string source;
    std::string start;  // the code from the function's label, or of the module, on
  };
  const std::string check = "C_CALL1 vorn_ensure_stack_capacity\n";
  const room_case rooms[] = {
      {"a one-parameter function at the reserve", "(define (f x) " + array_of(27, "x") + ")",
       "L0:\nACC0\nPUSHACC1\n"},
      {"one word deeper", "(define (f x) " + array_of(28, "x") + ")",
       "L0:\nCONSTINT 33\n" + check + "ACC0\nPUSHACC1\n"},
      {"two parameters, at the reserve less one", "(define (f x y) " + array_of(26, "x") + ")",
       "L0:\nGRAB 1\nACC0\nPUSHACC1\n"},
      {"two parameters, one word deeper", "(define (f x y) " + array_of(27, "x") + ")",
       "L0:\nGRAB 1\nCONSTINT 32\n" + check + "ACC0\nPUSHACC1\n"},
      {"a top-level form at the reserve", "(define a " + array_of(27, "1") + ")",
       "module M\nCONST1\nPUSHCONST1\n"},
      {"each top-level form on its own", "(define a 0) (define b " + array_of(28, "1") + ")",
       "module M\nCONST0\nPUSHGETGLOBAL M\nSETFIELD0\nCONSTINT 33\n" + check + "CONST1\n"},
  };
  for (const auto &r : rooms) {
    std::string code = r.start.rfind("module", 0) == 0
                           ? listing_of(r.source)
                           : function_code(r.source);
    EXPECT_EQ(code.substr(0, r.start.size()), r.start) << r.what;
  }
  // The call carries the function's position, for a Stack_overflow raised there.
  std::string events =
      listing_of("(define (f x)\n  " + array_of(40, "x") + ")", true);
  EXPECT_NE(events.find(check + "EVENT M.f 2:3\n"), std::string::npos) << events;
}

} // namespace

// The builder's frame depth: each instruction's stack effect, a join checked against the depth
// its branches recorded, a label nothing falls into taking that depth, and slots dropped only
// where nothing falls through.
TEST(VorncCodegen, TheBuilderChecksTheFrameDepth) {
  using vornc::opcode;
  vornc::code_builder code;
  code.start_frame(1);
  int join = code.new_label(), other = code.new_label();
  code.push();
  code.constant(1);
  code.push();
  EXPECT_EQ(code.depth(), 3);
  code.emit(opcode::ADDINT);
  code.branch(opcode::BRANCHIF, other);  // at depth 2
  code.pop(1);
  code.branch(opcode::BRANCH, join);     // at depth 1
  code.place(other);                     // not fallen into: depth 2 again
  EXPECT_EQ(code.depth(), 2);
  EXPECT_EQ(code.deepest(), 3);
  EXPECT_THROW(code.drop(1), std::logic_error);  // code falls through here
  EXPECT_THROW(code.place(join), std::logic_error);  // one word too deep
  code.pop(1);
  code.place(join);
  code.emit(opcode::RETURN, {vornc::imm(1)});
  code.drop(0);
  EXPECT_NO_THROW(code.check_depth(1, "the end"));
  EXPECT_THROW(code.check_depth(0, "the end"), std::logic_error);
}

// Jumps to a BRANCH go to its target (along a chain, not round a cycle); a BRANCH nothing reaches
// any more is left out, and a trap's handler is not moved; a conditional branch over a BRANCH
// is inverted.
TEST(VorncCodegen, BranchesToBranchesAreThreaded) {
  using vornc::opcode;
  vornc::code_builder code;
  int a = code.new_label(), b = code.new_label(), c = code.new_label(), h = code.new_label(),
      loop = code.new_label();
  code.branch(opcode::BRANCHIF, a);
  code.branch(opcode::PUSHTRAP, h);
  code.compare_branch(opcode::BEQ, 1, loop);
  code.emit(opcode::RETURN, {vornc::imm(1)});
  code.place(a);
  code.branch(opcode::BRANCH, h);
  code.place(h);
  code.branch(opcode::BRANCH, c);
  code.place(b);
  code.constant(0);
  code.emit(opcode::RETURN, {vornc::imm(1)});
  code.place(c);
  code.constant(1);
  code.emit(opcode::RETURN, {vornc::imm(1)});
  code.place(loop);
  code.branch(opcode::BRANCH, loop);
  EXPECT_EQ(vornc::listing(vornc::thread_branches(code.items())),
            "BRANCHIF L2\nPUSHTRAP L3\nBEQ 1 L4\nRETURN 1\nL0:\nL3:\nBRANCH L2\nL1:\nCONST0\n"
            "RETURN 1\nL2:\nCONST1\nRETURN 1\nL4:\nBRANCH L4\n");
  // A conditional branch over a BRANCH to what follows it is inverted (here twice).
  vornc::code_builder over;
  int next = over.new_label(), far = over.new_label(), last = over.new_label();
  over.branch(opcode::BRANCHIF, next);
  over.branch(opcode::BRANCH, far);
  over.place(next);
  over.compare_branch(opcode::BLTINT, 3, last);
  over.branch(opcode::BRANCH, far);
  over.place(last);
  over.emit(opcode::RETURN, {vornc::imm(1)});
  over.place(far);
  over.emit(opcode::RETURN, {vornc::imm(2)});
  EXPECT_EQ(vornc::listing(vornc::thread_branches(over.items())),
            "BRANCHIFNOT L1\nL0:\nBGEINT 3 L1\nL2:\nRETURN 1\nL1:\nRETURN 2\n");
}
