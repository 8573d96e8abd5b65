// The interpreter on hand-encoded code: threading, the machine's sequences (application,
// return, partial application, raise, traps, primitive calls, stack growth), integer
// arithmetic, callbacks and reified code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "vorn/alloc.h"
#include "vorn/array.h"
#include "vorn/bigarray.h"
#include "vorn/callback.h"
#include "vorn/codefrag.h"
#include "vorn/debugger.h"
#include "vorn/domain.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/fix_code.h"
#include "vorn/floats.h"
#include "vorn/gc_ctrl.h"
#include "vorn/instruct.h"
#include "vorn/minor_gc.h"
#include "vorn/interp.h"
#include "vorn/md5.h"
#include "vorn/prims.h"
#include "vorn/roots.h"
#include "vorn/str.h"

namespace {

// Code under construction: words, labels, and offsets resolved at the end. An offset word
// holds (target - base) in words, base being the word itself unless given.
struct code {
  std::vector<opcode_t> words;
  std::map<std::string, size_t> labels;
  struct fixup {
    size_t at, base;
    std::string label;
  };
  std::vector<fixup> fixups;

  code &operator()(opcode_t w) {
    words.push_back(w);
    return *this;
  }
  code &label(const std::string &l) {
    labels[l] = words.size();
    return *this;
  }
  code &ofs(const std::string &l) { return ofs_from(l, words.size()); }
  code &ofs_from(const std::string &l, size_t base) {
    fixups.push_back({words.size(), base, l});
    words.push_back(0);
    return *this;
  }
  size_t here() const { return words.size(); }

  // Threaded and registered, ready to run; never freed.
  code_t finish() {
    for (const fixup &f : fixups) words[f.at] = (opcode_t)(labels.at(f.label) - f.base);
    code_t c = new opcode_t[words.size()];
    std::copy(words.begin(), words.end(), c);
    vorn_register_code_fragment((char *)c, (char *)(c + words.size()), DIGEST_IGNORE, nullptr);
    vorn_thread_code(c, words.size() * sizeof(opcode_t));
    return c;
  }
};

// Primitives of the tests, by number.
enum { P_FAIL, P_CALLBACK, P_ADD3, P_SUMN, P_BLOCK, P_HALF, P_ADD_FLOAT, P_SUB_FLOAT, P_MUL_FLOAT,
       P_DIV_FLOAT, P_FLOAT_OF_INT, P_TAKE_CONTINUATION, P_COLLECT_NEXT, P_TEXT, P_ARRAY_GET,
       P_ARRAY_GET_ADDR, P_STRING_GET, P_BYTES_GET };

value prim_fail(value) { vorn_failwith("boom"); }
// Calls the closure with 10; a raised exception comes back as the pair (exn, 0).
value prim_callback(value clos) {
  value r = vorn_callback_exn(clos, Val_int(10));
  if (Is_exception_result(r)) return vorn_alloc_2(0, Extract_exception(r), Val_int(0));
  return r;
}
value prim_add3(value a, value b, value c) { return Val_long(Long_val(a) + Long_val(b) + Long_val(c)); }
// A fresh block of the fields 10 ... 15.
value prim_block(value) {
  value b = vorn_alloc_small(6, 0);
  for (mlsize_t i = 0; i < 6; i++) Field(b, i) = Val_long(10 + (intnat)i);
  return b;
}
value prim_half(value) { return vorn_copy_double(0.5); }
value prim_text(value) { return vorn_copy_string("abc"); }
// Its argument, with a minor collection requested: the next allocation makes it.
value prim_collect_next(value v) {
  vorn_request_minor_gc();
  return v;
}
value prim_sumn(value *args, int n) {
  intnat s = 0;
  for (int i = 0; i < n; i++) s = s * 10 + Long_val(args[i]);
  return Val_long(s);
}

struct interpreter : ::testing::Test {
  static void SetUpTestSuite() {
    static bool started = false;
    if (started) return;
    started = true;
    vorn_test_start_runtime();
    value data = vorn_global_data;
    vorn_bytecode_interpreter(nullptr, 0, vorn_atom(0), 0);
    vorn_modify_generational_global_root(&vorn_global_data, data);
    vorn_ext_table_init(&vorn_prim_table, 8);
    for (void *p : {(void *)prim_fail, (void *)prim_callback, (void *)prim_add3, (void *)prim_sumn,
                    (void *)prim_block, (void *)prim_half, (void *)vorn_add_float,
                    (void *)vorn_sub_float, (void *)vorn_mul_float, (void *)vorn_div_float,
                    (void *)vorn_float_of_int, (void *)vorn_continuation_use_noexc,
                    (void *)prim_collect_next, (void *)prim_text, (void *)vorn_array_get,
                    (void *)vorn_array_get_addr, (void *)vorn_string_get, (void *)vorn_bytes_get})
      vorn_ext_table_add(&vorn_prim_table, p);
  }

  static value run(code &c) { return vorn_interprete(c.finish(), 0); }
};

} // namespace

TEST_F(interpreter, StopReturnsUnitAndKeepsTheStack) {
  value *sp = vorn_state->current_stack->sp;
  code c;
  c(STOP);
  EXPECT_EQ(run(c), Val_unit);
  EXPECT_EQ(vorn_state->current_stack->sp, sp);
}

TEST_F(interpreter, UnimplementedOpcodesRunAsStop) {
  for (opcode_t bad : {153, -1}) {
    code c;
    c(CONSTINT)(42)(bad)(CONSTINT)(7)(STOP);
    EXPECT_EQ(run(c), Val_int(42)) << bad;
  }
}

TEST_F(interpreter, SwitchOccupiesItsTable) {
  // 3 integer cases and 2 tag cases: 7 words; threading goes on after them, so the CONSTINT
  // that follows runs threaded.
  for (int k = 0; k < 3; k++) {
    code c;
    c(CONSTINT)(k)(SWITCH)(3 | 2 << 16);
    size_t table = c.here();
    c.ofs_from("a", table).ofs_from("b", table).ofs_from("c", table);
    c.ofs_from("t0", table).ofs_from("t1", table);
    c.label("a")(CONSTINT)(100)(STOP);
    c.label("b")(CONSTINT)(101)(STOP);
    c.label("c")(CONSTINT)(102)(STOP);
    c.label("t0")(CONSTINT)(200)(STOP);
    c.label("t1")(CONSTINT)(201)(STOP);
    EXPECT_EQ(run(c), Val_int(100 + k));
  }
  // A block of tag 1 with 3 integer cases takes table entry 4.
  code c;
  c(CONSTINT)(5)(MAKEBLOCK1)(1)(SWITCH)(3 | 2 << 16);
  size_t table = c.here();
  for (const char *l : {"a", "a", "a", "t0", "t1"}) c.ofs_from(l, table);
  c.label("a")(CONSTINT)(0)(STOP);
  c.label("t0")(CONSTINT)(200)(STOP);
  c.label("t1")(GETFIELD0)(STOP);
  EXPECT_EQ(run(c), Val_int(5));
}

TEST_F(interpreter, IntegerArithmetic) {
  struct {
    opcode_t op;
    intnat a, b, result;  // accu = a, sp[0] = b
  } cases[] = {
      {ADDINT, Max_long, 1, Min_long},  {SUBINT, Min_long, 1, Max_long},
      {MULINT, 1 << 19, 1 << 11, Min_long}, {DIVINT, -7, 2, -3},
      {MODINT, -7, 2, -1},              {DIVINT, Min_long, -1, Min_long},
      {MODINT, Min_long, -1, 0},        {ANDINT, 12, 10, 8},
      {ORINT, 12, 10, 14},              {XORINT, 12, 10, 6},
      {LSLINT, 1, 33, 2},               {LSRINT, -1, 1, Max_long},
      {ASRINT, -8, 2, -2},              {LTINT, -1, 1, 1},
      {ULTINT, -1, 1, 0},               {UGEINT, -1, 1, 1},
      {EQ, 3, 3, 1},                    {NEQ, 3, 3, 0},
  };
  for (const auto &k : cases) {
    code c;
    c(CONSTINT)(k.b)(PUSHCONSTINT)(k.a)(k.op)(STOP);
    EXPECT_EQ(run(c), Val_long(k.result)) << vorn_opcode_names[k.op] << " " << k.a << " " << k.b;
  }
  code neg;
  neg(CONSTINT)(Min_long)(NEGINT)(STOP);
  EXPECT_EQ(run(neg), Val_long(Min_long));
}

TEST_F(interpreter, CompareAndBranchUsesUntaggedOperands) {
  struct {
    opcode_t op;
    intnat operand, accu;
    bool taken;
  } cases[] = {
      {BEQ, 5, 5, true},       {BNEQ, 5, 5, false},     {BLTINT, 4, 5, true},
      {BLEINT, 5, 5, true},    {BGTINT, 4, 5, false},   {BGEINT, 6, 5, true},
      {BULTINT, 5, -1, true},  {BUGEINT, 5, -1, false},
  };
  for (const auto &k : cases) {
    code c;
    c(CONSTINT)(k.accu)(k.op)(k.operand).ofs("yes")(CONSTINT)(0)(STOP);
    c.label("yes")(CONSTINT)(1)(STOP);
    EXPECT_EQ(run(c), Val_int(k.taken)) << vorn_opcode_names[k.op];
  }
}

TEST_F(interpreter, DivisionByZeroIsAnExceptionResult) {
  for (opcode_t op : {DIVINT, MODINT}) {
    code c;
    c(CONSTINT)(0)(PUSHCONSTINT)(7)(op)(STOP);
    value r = run(c);
    ASSERT_TRUE(Is_exception_result(r));
    EXPECT_EQ(Extract_exception(r), Field(vorn_global_data, ZERO_DIVIDE_EXN));
  }
}

// f x y z = x*100 + y*10 + z, as RESTART/GRAB code; applied partially and over-applied.
static void add_f(code &c) {
  c.label("f_restart")(RESTART);
  c.label("f")(GRAB)(2);
  c(ACC2)(PUSHCONSTINT)(10)(PUSHACC3)(MULINT)(PUSHCONSTINT)(100)(PUSHACC3)(MULINT)(ADDINT)
   (ADDINT)(RETURN)(3);
}

TEST_F(interpreter, PartialApplicationAndOverApplication) {
  // ((f 1) 2) 3 through one-argument applications.
  code c;
  c(BRANCH).ofs("main");
  add_f(c);
  c.label("main")(CLOSURE)(0).ofs("f")(PUSHACC0);
  c(CONSTINT)(1)(PUSHACC1)(APPLY1);    // f 1
  c(PUSHCONSTINT)(2)(PUSHACC1)(APPLY1);  // (f 1) 2
  c(PUSHCONSTINT)(3)(PUSHACC1)(APPLY1);  // ((f 1) 2) 3
  c(STOP);
  EXPECT_EQ(run(c), Val_int(123));

  // g a = f, applied to four arguments: RETURN re-applies its result to the extra ones.
  code e;
  e(BRANCH).ofs("main");
  add_f(e);
  e.label("g")(CLOSURE)(0).ofs("f")(RETURN)(1);
  e.label("main")(PUSH_RETADDR).ofs("ret");
  e(CONSTINT)(3)(PUSHCONSTINT)(2)(PUSHCONSTINT)(1)(PUSHCONSTINT)(0);
  e(PUSH)(CLOSURE)(0).ofs("g")(APPLY)(4);
  e.label("ret")(STOP);
  EXPECT_EQ(run(e), Val_int(123));
}

TEST_F(interpreter, TailCallLoopRunsInConstantStack) {
  // loop n acc = if n = 0 then acc else loop (n-1) (acc+1), 10^6 iterations by APPTERM2.
  code c;
  c(BRANCH).ofs("main");
  c.label("loop_restart")(RESTART);
  c.label("loop")(GRAB)(1);
  c(ACC0)(BNEQ)(0).ofs("more")(ACC1)(RETURN)(2);
  c.label("more")(ACC1)(OFFSETINT)(1)(PUSHACC1)(OFFSETINT)(-1)(PUSH)(OFFSETCLOSURE0)
   (APPTERM2)(4);
  c.label("main")(CLOSUREREC)(1)(0);
  c.ofs_from("loop", c.here());
  c(CONSTINT)(0)(PUSHCONSTINT)(1000000)(PUSHACC2)(APPLY2)(STOP);
  stack_info *before = vorn_state->current_stack;
  EXPECT_EQ(run(c), Val_int(1000000));
  EXPECT_EQ(vorn_state->current_stack, before);  // never grew
}

TEST_F(interpreter, PrimitiveCallsPassTheirArguments) {
  code c;
  c(CONSTINT)(3)(PUSHCONSTINT)(2)(PUSHCONSTINT)(1)(C_CALL3)(P_ADD3)(STOP);
  EXPECT_EQ(run(c), Val_int(6));
  code n;
  n(CONSTINT)(4)(PUSHCONSTINT)(3)(PUSHCONSTINT)(2)(PUSHCONSTINT)(1)(PUSHCONSTINT)(5);
  n(PUSHCONSTINT)(6)(C_CALLN)(6)(P_SUMN)(STOP);
  // The array starts with accu, then the words that were on top.
  EXPECT_EQ(run(n), Val_int(651234));
}

TEST_F(interpreter, RaiseFromAPrimitiveReachesTheTrapWithItsStack) {
  // PUSHTRAP with two words below it; the primitive raises from under one more push.
  code c;
  c(CONSTINT)(11)(PUSH)(CONSTINT)(22)(PUSH);
  c(PUSHTRAP).ofs("handler");
  c(CONSTINT)(1)(PUSH)(CONSTINT)(2)(C_CALL1)(P_FAIL)(STOP);
  // accu = the exception; the stack as before PUSHTRAP: sp[0] = 22, sp[1] = 11.
  c.label("handler")(GETFIELD1)(PUSHACC1)(PUSHACC3)(MAKEBLOCK3)(0)(STOP);
  value r = run(c);
  ASSERT_FALSE(Is_exception_result(r));
  EXPECT_EQ(Field(r, 0), Val_int(11));
  EXPECT_EQ(Field(r, 1), Val_int(22));
  EXPECT_STREQ(String_val(Field(r, 2)), "boom");
  EXPECT_EQ(vorn_state->trap_sp_off, 1);
}

TEST_F(interpreter, CallbackExceptionComesBackAsAResult) {
  // The closure raises its argument wrapped in a Failure; the primitive receives the
  // exception result, and the outer trap is untouched.
  code c;
  c(BRANCH).ofs("main");
  c.label("raiser")(ACC0)(MAKEBLOCK1)(0)(RAISE);
  c.label("main")(PUSHTRAP).ofs("outer");
  c(CLOSURE)(0).ofs("raiser")(C_CALL1)(P_CALLBACK)(POPTRAP)(STOP);
  c.label("outer")(CONSTINT)(-1)(STOP);
  value *sp = vorn_state->current_stack->sp;
  value r = run(c);
  ASSERT_TRUE(Is_block(r));
  EXPECT_EQ(Field(Field(r, 0), 0), Val_int(10));
  EXPECT_EQ(Field(r, 1), Val_int(0));
  EXPECT_EQ(vorn_state->current_stack->sp, sp);
}

TEST_F(interpreter, CallbackWithMoreArgumentsThanTheArity) {
  // A closure of arity 2 returning a closure of arity 2: four arguments in one callback.
  code c;
  c(BRANCH).ofs("main");
  add_f(c);
  c.label("h_restart")(RESTART);
  c.label("h")(GRAB)(1)(ACC1)(PUSHACC1)(ADDINT)(CLOSURE)(1).ofs("k")(RETURN)(2);
  c.label("k_restart")(RESTART);
  c.label("k")(GRAB)(1)(ACC1)(PUSHACC1)(MULINT)(PUSHENVACC2)(MULINT)(RETURN)(2);
  c.label("main")(CLOSURE)(0).ofs("h")(STOP);
  value h = run(c);
  value args[] = {Val_int(1), Val_int(2), Val_int(3), Val_int(4)};
  EXPECT_EQ(vorn_callbackN_exn(h, 4, args), Val_int((1 + 2) * 3 * 4));
}

TEST_F(interpreter, DeepRecursionGrowsTheStackThenOverflows) {
  // down n = 1 + down (n - 1), never ending; the handler catches Stack_overflow.
  uintnat saved_limit = vorn_max_stack_wsize.load();
  vorn_max_stack_wsize.store(1 << 16);
  code c;
  c(BRANCH).ofs("main");
  c.label("down")(ACC0)(OFFSETINT)(-1)(PUSH)(OFFSETCLOSURE0)(APPLY1)(OFFSETINT)(1)(RETURN)(1);
  c.label("main")(PUSHTRAP).ofs("handler");
  c(CLOSUREREC)(1)(0);
  c.ofs_from("down", c.here());
  c(CONSTINT)(0)(PUSHACC1)(APPLY1)(STOP);
  c.label("handler")(STOP);
  int64_t id = vorn_state->current_stack->id;
  value r = run(c);
  vorn_max_stack_wsize.store(saved_limit);
  EXPECT_EQ(r, Field(vorn_global_data, STACK_OVERFLOW_EXN));
  stack_info *s = vorn_state->current_stack;
  EXPECT_EQ(s->id, id);
  EXPECT_GE(Stack_high(s) - Stack_base(s), (intnat)(1 << 16));
}

TEST_F(interpreter, AllocationAcrossMinorCollections) {
  // Builds the list [1; ...; n] by MAKEBLOCK2, allocating throw-away closures on the way, far
  // more than the minor heap holds; then sums the list, which survived on the stack.
  const int n = 40000;
  code c;
  c(CONSTINT)(0)(PUSHCONSTINT)(n);  // stack [list], accu = i
  c.label("build")(BEQ)(0).ofs("sum");
  c(PUSH);                                                    // [i, list]
  for (int k = 0; k < 3; k++) c(CLOSURE)(1).ofs("build")(ACC0);  // garbage capturing i
  c(ACC1)(PUSHACC1)(MAKEBLOCK2)(0);                           // accu = i :: list, [i, list]
  c(ASSIGN)(1)(ACC0)(OFFSETINT)(-1)(POP)(1)(BRANCH).ofs("build");
  c.label("sum")(PUSH);                                       // [sum = 0, list]
  c.label("loop")(ACC1)(BRANCHIFNOT).ofs("done");
  c(GETFIELD0)(PUSHACC1)(ADDINT)(ASSIGN)(0);
  c(ACC1)(GETFIELD1)(ASSIGN)(1)(BRANCH).ofs("loop");
  c.label("done")(ACC0)(STOP);
  uintnat minors = vorn_minor_collections_count.load();
  EXPECT_EQ(run(c), Val_long((intnat)n * (n + 1) / 2));
  EXPECT_GE(vorn_minor_collections_count.load(), minors + 2);
}

TEST_F(interpreter, CallbackForms) {
  // inc x = if x = 0 then raise (Failure "zero") else x + 1; add3 x y z = x + y + z.
  code c;
  c(BRANCH).ofs("main");
  c.label("inc")(ACC0)(BNEQ)(0).ofs("ok")(CONSTINT)(0)(C_CALL1)(P_FAIL);
  c.label("ok")(ACC0)(OFFSETINT)(1)(RETURN)(1);
  c.label("add3_restart")(RESTART);
  c.label("add3")(GRAB)(2)(ACC2)(PUSHACC2)(ADDINT)(PUSHACC1)(ADDINT)(RETURN)(3);
  c.label("main")(CLOSURE)(0).ofs("add3")(PUSH)(CLOSURE)(0).ofs("inc")(MAKEBLOCK2)(0)(STOP);
  value pair = run(c);
  VORN_PARAM1(pair);
  value inc = Field(pair, 0), add3 = Field(pair, 1);
  EXPECT_EQ(vorn_callback(inc, Val_int(5)), Val_int(6));
  EXPECT_EQ(vorn_callback_exn(inc, Val_int(5)), Val_int(6));
  vorn_result r = vorn_callback_res(Field(pair, 0), Val_int(0));
  EXPECT_EQ(r.is_exception, 1);
  EXPECT_STREQ(String_val(Field(r.data, 1)), "boom");
  EXPECT_TRUE(Is_exception_result(vorn_callback_exn(Field(pair, 0), Val_int(0))));
  EXPECT_EQ(vorn_test_describe(vorn_test_raised([&] { vorn_callback(Field(pair, 0), Val_int(0)); })),
            "Failure: boom");
  add3 = Field(pair, 1);
  EXPECT_EQ(vorn_callback3(add3, Val_int(1), Val_int(20), Val_int(300)), Val_int(321));
  vorn_result partial = vorn_callback2_res(Field(pair, 1), Val_int(1), Val_int(20));
  EXPECT_EQ(partial.is_exception, 0);
  EXPECT_EQ(vorn_callback(partial.data, Val_int(300)), Val_int(321));
  VORN_RETURN0;
}

VORN_PRIM value vorn_reify_bytecode(value code, value debug_info, value digest_opt);
VORN_PRIM value vorn_static_release_bytecode(value b);

// Reified code: the bigarray's bytes copied into len + 8 bytes with RETURN 1 after the last whole
// word, registered as a fragment with the given digest or the digest of those bytes (not of
// their threaded form, which is this process's own), run by the closure, and unregistered by
// vorn_static_release_bytecode.
TEST_F(interpreter, ReifiedBytecodeRunsUntilReleased) {
  const opcode_t words[] = {CONSTINT, 7, 99};  // the byte after the two words is cut off
  rooted code(vorn_ba_alloc_dims(VORN_BA_CHAR, 1, nullptr, (intnat)9));
  memcpy(Vorn_ba_data_val(code.v), words, 9);
  const char given[] = "0123456789abcdef";
  rooted digest(vorn_alloc_initialized_string(16, given));
  for (bool with_digest : {true, false}) {
    rooted r(vorn_reify_bytecode(code.v, Val_unit, with_digest ? vorn_alloc_some(digest.v) : Val_none));
    value buffer = Field(r.v, 0), closure = Field(r.v, 1);
    EXPECT_EQ(Tag_val(buffer), Abstract_tag);
    EXPECT_EQ(Field(closure, 1), Make_closinfo(0, 2));
    char *prog = (char *)Field(buffer, 0);
    EXPECT_EQ((char *)Code_val(closure), prog);
    EXPECT_EQ(Field(buffer, 1), 9 + 8);
    code_fragment *cf = vorn_find_code_fragment_by_pc(prog);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->code_end, prog + 9 + 8);
    // The cut-off byte is overwritten by RETURN, the byte after RETURN 1 is zero.
    const opcode_t unthreaded[] = {CONSTINT, 7, RETURN, 1, 0};
    unsigned char own[16];
    vorn_md5_block(own, unthreaded, 9 + 8);
    const unsigned char *expected = with_digest ? (const unsigned char *)given : own;
    EXPECT_EQ(memcmp(vorn_digest_of_code_fragment(cf), expected, 16), 0);
    EXPECT_EQ(vorn_callback(Field(r.v, 1), Val_unit), Val_int(7));
    vorn_static_release_bytecode(Field(r.v, 0));
    EXPECT_EQ(vorn_find_code_fragment_by_pc(prog), nullptr);
  }
  code.v = Val_unit;
  vorn_gc_full_major(Val_unit);  // releases the array's memory
}

namespace {

// One run of a superinstruction's sequence: `setup` pushes what it reads (a block from
// P_BLOCK where it wants one), then `sequence` runs, its branches and calls leading to "taken"
// and "callee" (STOP at once, with the frame of the call on the stack). What the run leaves:
// accu (100 after the sequence, 200 at "taken"), then every word on the stack (the accu the
// sequence left on top), code addresses as offsets and blocks by their fields.
// In a setup, a block pushed; in a sequence, a branch's offset to "taken".
constexpr opcode_t block_mark = 1 << 30, taken_mark = (1 << 30) + 1;

struct fused_case {
  std::string name;
  int variant;
  std::vector<opcode_t> setup, sequence;
};

std::string describe_double(double d) {
  char text[40];
  snprintf(text, sizeof text, "%a", d);
  return text;
}

std::string describe(value v, code_t start, size_t words) {
  if (Is_long(v)) return std::to_string(Long_val(v));
  if ((code_t)v >= start && (code_t)v < start + words)
    return "@" + std::to_string((code_t)v - start);
  if (Tag_val(v) == Double_tag) return describe_double(Double_val(v));
  std::string d = "[";
  if (Tag_val(v) == Double_array_tag) {
    for (mlsize_t i = 0; i < Wosize_val(v) / Double_wosize; i++)
      d += (i ? " " : "") + describe_double(Double_flat_field(v, i));
    return d + "]";
  }
  for (mlsize_t i = 0; i < Wosize_val(v); i++) {
    value f = Field(v, i);
    d += (i ? " " : "") + (Is_long(f) || ((code_t)f >= start && (code_t)f < start + words)
                               ? describe(f, start, words)
                               : std::string("block"));
  }
  return d + "]";
}

// The state a case leaves, threaded with or without fusion; `fused` tells which it got.
std::vector<std::string> run_case(const fused_case &k, bool fusing, bool *fused) {
  code c;
  for (opcode_t w : k.setup) {
    if (w == block_mark) c(C_CALL1)(P_BLOCK)(PUSH);
    else c(w);
  }
  size_t head = c.here();
  for (size_t i = 0; i < k.sequence.size(); i++) {
    opcode_t w = k.sequence[i];
    if (w == taken_mark) c.ofs("taken");
    else c(w);
  }
  // What the sequence leaves in accu is pushed, where the run's state shows it.
  c(PUSH)(CONSTINT)(100)(STOP);
  c.label("taken")(CHECK_SIGNALS)(PUSH)(CONSTINT)(200)(STOP);
  c.label("callee")(STOP);
  int saved = vorn_debugger_in_use;
  vorn_debugger_in_use = !fusing;
  code_t prog = c.finish();
  vorn_debugger_in_use = saved;
  *fused = prog[head] == (opcode_t)(uintptr_t)vorn_instr_table[vorn_variant_handler(k.variant)];
  rooted env(vorn_alloc_small(2, Closure_tag));
  Code_val(env.v) = prog + c.labels.at("callee");
  Closinfo_val(env.v) = Make_closinfo(0, 2);
  stack_info *s = vorn_state->current_stack;
  value *entry = s->sp;
  value accu = vorn_bytecode_interpreter(prog, 0, env.v, 0);
  std::vector<std::string> state = {describe(accu, prog, c.words.size())};
  for (value *p = vorn_state->current_stack->sp; p < entry; p++)
    state.push_back(describe(*p, prog, c.words.size()));
  s->sp = entry;
  return state;
}

// The variant whose sequence is these elements.
int variant_of(std::initializer_list<int> elements) {
  for (int v = 0; v < VARIANT_COUNT; v++) {
    const vorn_fused_sequence &s = vorn_fused_sequences[v];
    if (std::equal(elements.begin(), elements.end(), s.elements, s.elements + s.length) &&
        (size_t)s.length == elements.size())
      return v;
  }
  ADD_FAILURE() << "no such sequence";
  return 0;
}

// The fused float operations, each with distinct operands (so that their order shows) and with
// an operand of PUSHACC 0 where there is one, which runs the instructions one by one; each
// also with a minor collection at the sequence's first allocation, which moves the operands.
std::vector<fused_case> float_cases() {
  struct operation {
    const char *name;
    int handler;
    opcode_t prim;
  };
  const operation ops[] = {{"add", ADD_FLOAT, P_ADD_FLOAT},
                           {"sub", SUB_FLOAT, P_SUB_FLOAT},
                           {"mul", MUL_FLOAT, P_MUL_FLOAT},
                           {"div", DIV_FLOAT, P_DIV_FLOAT}};
  // Setup words: the float x in accu; the double array [10 20 30] in accu.
  auto f = [](opcode_t x) { return std::vector<opcode_t>{CONSTINT, x, C_CALL1, P_FLOAT_OF_INT}; };
  auto cat = [](std::initializer_list<std::vector<opcode_t>> parts) {
    std::vector<opcode_t> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<opcode_t> push = {PUSH};
  const std::vector<opcode_t> array = cat({f(30), push, f(20), push, f(10), {MAKEFLOATBLOCK, 3}});
  std::vector<fused_case> cases;
  for (const operation &o : ops) {
    std::string n = o.name;
    cases.push_back({"field " + n, variant_of({GETFLOATFIELD, o.handler}),
                     cat({f(5), push, array}), {GETFLOATFIELD, 1, C_CALL2, o.prim}});
    for (opcode_t slot : {2, 0})
      cases.push_back({"field slot " + std::to_string(slot) + " " + n,
                       variant_of({GETFLOATFIELD, PUSHACC, o.handler}),
                       cat({f(7), push, f(5), push, array}),
                       {GETFLOATFIELD, 2, PUSHACC, slot, C_CALL2, o.prim}});
    for (opcode_t slot : {3, 0})
      cases.push_back({"slot " + std::to_string(slot) + " " + n, variant_of({PUSHACC, o.handler}),
                       cat({f(7), push, f(5), push, f(2), push, f(9)}),
                       {PUSHACC, slot, C_CALL2, o.prim}});
    for (opcode_t slot : {2, 0})
      cases.push_back({"store into slot " + std::to_string(slot) + " " + n,
                       variant_of({o.handler, PUSHACC, SETFLOATFIELD}),
                       cat({array, push, f(1), push, f(5), push, f(9)}),
                       {C_CALL2, o.prim, PUSHACC, slot, SETFLOATFIELD, slot == 0 ? 0 : 1}});
    cases.push_back({"store into slot 7 " + n, variant_of({o.handler, PUSHACC7, SETFLOATFIELD}),
                     cat({array, push, {CONST0, PUSH, PUSH, PUSH, PUSH, PUSH, PUSH}, f(5), push,
                          f(9)}),
                     {C_CALL2, o.prim, PUSHACC7, SETFLOATFIELD, 2}});
    for (const operation &second : ops) {
      std::string n2 = n + " " + second.name;
      cases.push_back({n2, variant_of({o.handler, second.handler}),
                       cat({f(7), push, f(5), push, f(9)}),
                       {C_CALL2, o.prim, C_CALL2, second.prim}});
      for (opcode_t slot : {2, 0})
        cases.push_back({n + " slot " + std::to_string(slot) + " " + second.name,
                         variant_of({o.handler, PUSHACC, second.handler}),
                         cat({f(7), push, f(3), push, f(5), push, f(9)}),
                         {C_CALL2, o.prim, PUSHACC, slot, C_CALL2, second.prim}});
    }
  }
  for (size_t i = 0, n = cases.size(); i < n; i++) {
    fused_case collected = cases[i];
    collected.name += ", collecting";
    collected.setup.insert(collected.setup.end(), {C_CALL1, P_COLLECT_NEXT});
    cases.push_back(collected);
  }
  return cases;
}

} // namespace

// Every superinstruction leaves the machine as its instructions do one by one, whichever way
// its branches go, and the threader fuses it where the whole sequence is there.
TEST_F(interpreter, SuperinstructionsDoWhatTheirSequencesDo) {
  const opcode_t B = block_mark, T = taken_mark;
  const fused_case cases[] = {
      {"for step, going on", VARIANT_FOR_STEP, {CONSTINT, 9, PUSH, CONSTINT, 4, PUSH},
       {CONST1, ADDINT, PUSH, PUSHACC2, NEQ, BRANCHIF, T}},
      {"for step, at the end", VARIANT_FOR_STEP, {CONSTINT, 5, PUSH, CONSTINT, 4, PUSH},
       {CONST1, ADDINT, PUSH, PUSHACC2, NEQ, BRANCHIF, T}},
      {"offset self call", VARIANT_OFFSETINT_SELF_APPLY1, {CONSTINT, 8, PUSH, CONSTINT, 5},
       {OFFSETINT, (opcode_t)-1, PUSHOFFSETCLOSURE0, APPLY1}},
      {"self call 1", VARIANT_SELF_APPLY1, {CONSTINT, 5}, {PUSHOFFSETCLOSURE0, APPLY1}},
      {"self call 2", VARIANT_SELF_APPLY2, {CONSTINT, 6, PUSH, CONSTINT, 5},
       {PUSHOFFSETCLOSURE0, APPLY2}},
      {"self call 3", VARIANT_SELF_APPLY3, {CONSTINT, 7, PUSH, CONSTINT, 6, PUSH, CONSTINT, 5},
       {PUSHOFFSETCLOSURE0, APPLY3}},
      {"store 1 4", VARIANT_SETVECT_1_4, {B, CONSTINT, 9, PUSH, CONSTINT, 2, PUSH, CONSTINT, 77},
       {PUSHACC1, PUSHACC4, SETVECTITEM}},
      {"store 1 5", VARIANT_SETVECT_1_5,
       {B, CONSTINT, 9, PUSH, PUSH, CONSTINT, 3, PUSH, CONSTINT, 77},
       {PUSHACC1, PUSHACC5, SETVECTITEM}},
      {"load 0 3", VARIANT_GETVECT_0_3, {B, CONSTINT, 9, PUSH, CONSTINT, 4, PUSH},
       {ACC0, PUSHACC3, GETVECTITEM}},
      {"load 0 4", VARIANT_GETVECT_0_4, {B, CONSTINT, 9, PUSH, PUSH, CONSTINT, 5, PUSH},
       {ACC0, PUSHACC4, GETVECTITEM}},
      {"bound test, in", VARIANT_VECT_BOUND, {CONSTINT, 5, PUSH, C_CALL1, P_BLOCK},
       {VECTLENGTH, PUSHACC1, UGEINT, BRANCHIF, T}},
      {"bound test, out", VARIANT_VECT_BOUND, {CONSTINT, 6, PUSH, C_CALL1, P_BLOCK},
       {VECTLENGTH, PUSHACC1, UGEINT, BRANCHIF, T}},
      {"bound test, negative", VARIANT_VECT_BOUND, {CONSTINT, (opcode_t)-1, PUSH, C_CALL1, P_BLOCK},
       {VECTLENGTH, PUSHACC1, UGEINT, BRANCHIF, T}},
      {"bound test, no branch", VARIANT_VECT_BOUND, {CONSTINT, 6, PUSH, C_CALL1, P_BLOCK},
       {VECTLENGTH, PUSHACC1, UGEINT}},
      {"add slot", VARIANT_ACC1_ADDINT, {CONSTINT, 30, PUSH, CONSTINT, 12, PUSH},
       {ACC1, ADDINT}},
      {"compare slot, true", VARIANT_PUSH_PUSHACC5_GEINT,
       {CONSTINT, 8, PUSH, PUSH, PUSH, PUSH, CONSTINT, 7}, {PUSH, PUSHACC5, GEINT, BRANCHIF, T}},
      {"compare slot, false", VARIANT_PUSH_PUSHACC5_GEINT,
       {CONSTINT, 6, PUSH, PUSH, PUSH, PUSH, CONSTINT, 7}, {PUSH, PUSHACC5, GEINT, BRANCHIF, T}},
      {"compare slot, no branch", VARIANT_PUSH_PUSHACC5_GEINT,
       {CONSTINT, 8, PUSH, PUSH, PUSH, PUSH, CONSTINT, 7}, {PUSH, PUSHACC5, GEINT}},
      {"compare slots, true", VARIANT_ACC0_PUSHACC2_LTINT,
       {CONSTINT, 5, PUSH, CONSTINT, 3, PUSH}, {ACC0, PUSHACC2, LTINT, BRANCHIFNOT, T}},
      {"compare slots, false", VARIANT_ACC0_PUSHACC2_LTINT,
       {CONSTINT, 3, PUSH, CONSTINT, 5, PUSH}, {ACC0, PUSHACC2, LTINT, BRANCHIFNOT, T}},
      {"branch unequal, taken", VARIANT_ACC0_BNEQ, {CONSTINT, 3, PUSH}, {ACC0, BNEQ, 4, T}},
      {"branch unequal, not", VARIANT_ACC0_BNEQ, {CONSTINT, 4, PUSH}, {ACC0, BNEQ, 4, T}},
      {"branch at most, taken", VARIANT_ACC0_BLEINT, {CONSTINT, 4, PUSH}, {ACC0, BLEINT, 4, T}},
      {"branch at most, not", VARIANT_ACC0_BLEINT, {CONSTINT, 3, PUSH}, {ACC0, BLEINT, 4, T}},
      {"branch above, taken", VARIANT_ACC0_BGTINT, {CONSTINT, 3, PUSH}, {ACC0, BGTINT, 4, T}},
      {"branch above, not", VARIANT_ACC0_BGTINT, {CONSTINT, 4, PUSH}, {ACC0, BGTINT, 4, T}},
      {"add and return", VARIANT_ADDINT_RETURN,
       {PUSH_RETADDR, 14, CONSTINT, 5, PUSH, CONSTINT, 6, PUSH, CONSTINT, 7},
       {ADDINT, RETURN, 1, CONSTINT, 1, STOP, CONSTINT, 2, STOP, STOP}},
      {"assign and load", VARIANT_ASSIGN_ACC0, {CONSTINT, 5, PUSH, PUSH, PUSH, CONSTINT, 9},
       {ASSIGN, 2, ACC0}},
      {"assign the top and load", VARIANT_ASSIGN_ACC0, {CONSTINT, 5, PUSH, CONSTINT, 9},
       {ASSIGN, 0, ACC0}},
      {"field 0", VARIANT_ACC0_GETFIELD0, {B}, {ACC0, GETFIELD0}},
      {"field 1", VARIANT_ACC0_GETFIELD1, {B}, {ACC0, GETFIELD1}},
  };
  std::vector<fused_case> all(std::begin(cases), std::end(cases));
  for (const fused_case &k : float_cases()) all.push_back(k);
  std::vector<bool> covered(VARIANT_COUNT);
  for (const fused_case &k : all) {
    bool fused, plain_fused;
    auto with = run_case(k, true, &fused);
    auto without = run_case(k, false, &plain_fused);
    EXPECT_TRUE(fused) << k.name;
    EXPECT_FALSE(plain_fused) << k.name;
    EXPECT_EQ(with, without) << k.name;
    covered[(size_t)k.variant] = true;
  }
  covered[VARIANT_CONTINUATION_RESUMETERM] = true;  // ContinuationTakenAndResumed
  for (int v = 0; v < VARIANT_COUNT; v++) {
    if (vorn_fused_sequences[v].length > 0) {
      EXPECT_TRUE(covered[(size_t)v]) << "variant " << v;
    }
  }
}

// A sequence is fused only where it lies whole in the code; a jump into its middle runs it
// from there; its first word still counts as its first instruction, and only as that.
TEST_F(interpreter, FusedSequencesInTheCode) {
  auto handler = [](int h) { return (opcode_t)(uintptr_t)vorn_instr_table[h]; };
  code cut;  // BNEQ without its offset word
  cut(CONSTINT)(1)(PUSH)(ACC0)(BNEQ)(1);
  code_t p = cut.finish();
  EXPECT_EQ(p[3], handler(ACC0));

  code middle;
  middle(CONSTINT)(30)(PUSH)(CONSTINT)(12)(PUSH)(CONSTINT)(5)(BRANCH).ofs("add");
  middle(ACC1).label("add")(ADDINT)(STOP);
  code_t m = middle.finish();
  EXPECT_EQ(vorn_interprete(m, 0), Val_int(17));
  opcode_t fused = m[middle.labels.at("add") - 1];
  EXPECT_EQ(fused, handler(vorn_variant_handler(VARIANT_ACC1_ADDINT)));
  EXPECT_TRUE(vorn_is_instruction(fused, ACC1));
  EXPECT_FALSE(vorn_is_instruction(fused, ADDINT));
}

// A call of the float addition is threaded with the addition's own handler, which still counts
// as the call; a call of a number beyond the primitive table is threaded as a call.
TEST_F(interpreter, FloatCallHasItsOwnHandler) {
  auto handler = [](int h) { return (opcode_t)(uintptr_t)vorn_instr_table[h]; };
  code c;
  c(C_CALL1)(P_HALF)(PUSH)(C_CALL1)(P_HALF);
  size_t call = c.here();
  c(C_CALL2)(P_ADD_FLOAT)(STOP);
  size_t unknown = c.here();
  c(C_CALL2)(1000)(STOP);
  code_t p = c.finish();
  EXPECT_EQ(p[call], handler(vorn_variant_handler(VARIANT_ADD_FLOAT)));
  EXPECT_TRUE(vorn_is_instruction(p[call], C_CALL2));
  EXPECT_EQ(p[unknown], handler(C_CALL2));
  value r = vorn_interprete(p, 0);
  ASSERT_TRUE(Is_block(r));
  EXPECT_EQ(Double_val(r), 1.0);
}

// A checked read of an element has a handler of its own, which still counts as the call, with
// or without a debugger. In bounds it gives the element (a flat float array's boxed); out of
// bounds, a negative index too, it raises Invalid_argument as the call does, from the call's
// frame: the trap finds the stack as it left it.
TEST_F(interpreter, CheckedReadsHaveTheirOwnHandlers) {
  auto handler = [](int h) { return (opcode_t)(uintptr_t)vorn_instr_table[h]; };
  const std::vector<opcode_t> block = {C_CALL1, P_BLOCK};  // fields 10 ... 15
  const std::vector<opcode_t> floats = {CONSTINT, 2,    C_CALL1, P_FLOAT_OF_INT, PUSH, CONSTINT,
                                        1,        C_CALL1, P_FLOAT_OF_INT, MAKEFLOATBLOCK, 2};
  const std::vector<opcode_t> text = {C_CALL1, P_TEXT};  // "abc"
  struct {
    opcode_t prim;
    int variant;
    const std::vector<opcode_t> &array;
    opcode_t index;
    const char *result;  // null: out of bounds
  } cases[] = {
      {P_ARRAY_GET_ADDR, VARIANT_ARRAY_GET_ADDR, block, 5, "15"},
      {P_ARRAY_GET_ADDR, VARIANT_ARRAY_GET_ADDR, block, 6, nullptr},
      {P_ARRAY_GET_ADDR, VARIANT_ARRAY_GET_ADDR, block, (opcode_t)-1, nullptr},
      {P_ARRAY_GET, VARIANT_ARRAY_GET, block, 0, "10"},
      {P_ARRAY_GET, VARIANT_ARRAY_GET, block, (opcode_t)-1, nullptr},
      {P_ARRAY_GET, VARIANT_ARRAY_GET, floats, 1, "0x1p+1"},
      {P_ARRAY_GET, VARIANT_ARRAY_GET, floats, 2, nullptr},
      {P_STRING_GET, VARIANT_STRING_GET, text, 2, "99"},
      {P_STRING_GET, VARIANT_STRING_GET, text, 3, nullptr},
      {P_STRING_GET, VARIANT_STRING_GET, text, (opcode_t)-1, nullptr},
      {P_BYTES_GET, VARIANT_BYTES_GET, text, 0, "97"},
      {P_BYTES_GET, VARIANT_BYTES_GET, text, 4, nullptr},
  };
  for (const auto &k : cases) {
    for (int debugger : {0, 1}) {
      SCOPED_TRACE(std::to_string(k.prim) + " " + std::to_string((int)k.index) + " " +
                   std::to_string(debugger));
      // Two words below the trap, the index on it, the array in accu.
      code c;
      c(CONSTINT)(11)(PUSH)(CONSTINT)(22)(PUSH)(PUSHTRAP).ofs("handler");
      c(CONSTINT)(k.index)(PUSH);
      for (opcode_t w : k.array) c(w);
      size_t call = c.here();
      c(C_CALL2)(k.prim)(STOP);
      c.label("handler")(GETFIELD1)(STOP);
      int saved = vorn_debugger_in_use;
      vorn_debugger_in_use = debugger;
      code_t p = c.finish();
      vorn_debugger_in_use = saved;
      EXPECT_EQ(p[call], handler(vorn_variant_handler(k.variant)));
      EXPECT_TRUE(vorn_is_instruction(p[call], C_CALL2));
      stack_info *s = vorn_state->current_stack;
      value *entry = s->sp;
      value r = vorn_bytecode_interpreter(p, 0, vorn_atom(0), 0);
      ASSERT_FALSE(Is_exception_result(r));
      value *sp = vorn_state->current_stack->sp;
      if (k.result) {
        // The index popped, the trap still there.
        EXPECT_EQ(describe(r, p, c.here()), k.result);
        EXPECT_EQ(entry - sp, 6);
      } else {
        EXPECT_STREQ(String_val(r), "index out of bounds");
        EXPECT_EQ(entry - sp, 2);
        EXPECT_EQ(sp[0], Val_int(22));
      }
      s->sp = entry;
    }
  }
}

// Where instructions start in threaded code read from its start: past instructions of a
// variable number of operands (SWITCH, CLOSUREREC), a fused sequence and a primitive call with
// a handler of its own; never on an operand or at the end. The code is read through the reader
// given, as the debugger reads it through the words its points replaced.
static const opcode_t *point_at;
static opcode_t point_replaced;
static opcode_t word_under_point(const opcode_t *p) { return p == point_at ? point_replaced : *p; }
TEST_F(interpreter, InstructionStartsInThreadedCode) {
  code c;
  c(CONSTINT)(1)(PUSH)(ACC0);
  size_t switch_at = c.here();
  c(SWITCH)(2 | 1 << 16)(0)(0)(0)(CLOSUREREC)(2)(0)(0)(0)(ACC1)(ADDINT)(C_CALL2)(P_ADD_FLOAT)(STOP);
  const std::vector<size_t> starts = {0, 2, 3, 4, 9, 14, 15, 16, 18};
  size_t size = c.here();
  code_t p = c.finish();
  auto plain = [](const opcode_t *w) { return *w; };
  for (size_t i = 0; i <= size; i++)
    EXPECT_EQ(vorn_starts_instruction(p, p + size, p + i, plain),
              std::find(starts.begin(), starts.end(), i) != starts.end())
        << i;
  // A point on the SWITCH: read as BREAK, which has no operands, the code would go on at 5.
  point_at = p + switch_at;
  point_replaced = p[switch_at];
  vorn_set_instruction(p + switch_at, BREAK);
  EXPECT_TRUE(vorn_starts_instruction(p, p + size, p + 9, word_under_point));
  EXPECT_FALSE(vorn_starts_instruction(p, p + size, p + 5, word_under_point));
  EXPECT_TRUE(vorn_starts_instruction(p, p + size, p + 5, plain));
  p[switch_at] = point_replaced;
}

// A continuation taken and resumed at once (a tail call): its fiber applies the function, whose
// result comes back through the handler's value closure; alike whether the threader fused the
// two, and when another domain runs (the take is then the primitive's compare-and-swap). A
// continuation taken already raises Continuation_already_resumed.
TEST_F(interpreter, ContinuationTakenAndResumed) {
  vorn_test_register_continuation_already_resumed();
  // env is the tuple (continuation, function, argument).
  code c;
  c(CONST0)(PUSH);  // the last fiber: none, so the first
  c(OFFSETCLOSURE0)(GETFIELD)(2)(PUSH)(OFFSETCLOSURE0)(GETFIELD)(1)(PUSH)(OFFSETCLOSURE0)(GETFIELD)(0);
  size_t take = c.here();
  c(C_CALL1)(P_TAKE_CONTINUATION)(RESUMETERM)(3);
  c.label("identity")(ACC0)(RETURN)(1);
  c.label("value")(ACC0)(STOP);
  auto handler = [](int h) { return (opcode_t)(uintptr_t)vorn_instr_table[h]; };
  auto closure = [](code_t at) {
    value clos = vorn_alloc_small(2, Closure_tag);
    Code_val(clos) = at;
    Closinfo_val(clos) = Make_closinfo(0, 2);
    return clos;
  };
  struct {
    bool fusing;
    uintnat domains;
    int handler;
  } runs[] = {{true, 1, VARIANT_CONTINUATION_RESUMETERM},
              {false, 1, VARIANT_CONTINUATION_USE_NOEXC},
              {true, 2, VARIANT_CONTINUATION_RESUMETERM}};
  for (const auto &run : runs) {
    SCOPED_TRACE(std::to_string(run.fusing) + " " + std::to_string(run.domains));
    code copy = c;
    int saved = vorn_debugger_in_use;
    vorn_debugger_in_use = !run.fusing;
    code_t prog = copy.finish();
    vorn_debugger_in_use = saved;
    EXPECT_EQ(prog[take], handler(vorn_variant_handler(run.handler)));
    rooted fn(closure(prog + c.labels.at("identity")));
    rooted hval(closure(prog + c.labels.at("value")));
    rooted fiber(vorn_alloc_stack(hval.v, Val_unit, Val_unit));
    rooted cont(vorn_alloc_2(Cont_tag, fiber.v, fiber.v));
    rooted env(vorn_alloc_3(0, cont.v, fn.v, Val_int(42)));
    stack_info *main_stack = vorn_state->current_stack;
    value *entry = main_stack->sp;
    vorn_num_domains_running.store(run.domains);
    value r = vorn_bytecode_interpreter(prog, 0, env.v, 0);
    vorn_num_domains_running.store(1);
    EXPECT_EQ(r, Val_int(42));
    EXPECT_EQ(vorn_state->current_stack, main_stack);
    EXPECT_EQ(Field(cont.v, 0), Val_unit);
    main_stack->sp = entry;
    // Once more: the continuation is taken already.
    r = vorn_bytecode_interpreter(prog, 0, env.v, 0);
    ASSERT_TRUE(Is_exception_result(r));
    EXPECT_EQ(Extract_exception(r), *vorn_named_value("Effect.Continuation_already_resumed"));
    EXPECT_EQ(main_stack->sp, entry);
  }
}
