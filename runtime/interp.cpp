// The bytecode interpreter: registers, frames, dispatch and every instruction.
//
// Registers, held in locals of run(): pc (next word of threaded code), sp (top of the current
// fiber's stack, which grows downward; sp[0] is the top word), accu, env (the current closure)
// and extra_args (arguments supplied beyond those the current function has consumed).
//
// Frames on the stack, from the top (every word is a value, so the collector scans stacks
// without knowing frames; code addresses lie inside registered code fragments):
//   return frame          return pc, env, T(extra_args)        above the callee's arguments
//   trap frame            handler pc, T(previous trap_sp_off), env, T(extra_args)
//   primitive-call frame  env, pc + 1                          around every call into the runtime
//                                                              that may allocate or raise
//   allocation frame      accu, env, pc                        around the young-allocation slow path
//   pending-action frame  accu, unit, unit, pc, env, T(extra_args)
//   event frame           accu, pc, env, T(extra_args)         below sp, for the debugger
// trap_sp_off (domain state) locates the innermost trap frame relative to the high end of the
// current stack, 1 meaning that this activation has no trap; being an offset, it survives the
// relocation of a growing stack.
//
// The registers are written to the stack only at calls that may need them; after any such call
// sp (and what the frame holds) is reloaded from the current fiber, since the stack may have
// moved or been switched.
#include "vorn/interp.h"

#include <cmath>
#include <csetjmp>

#include "vorn/alloc.h"
#include "vorn/backtrace.h"
#include "vorn/callback.h"
#include "vorn/codefrag.h"
#include "vorn/debugger.h"
#include "vorn/dispatch_counts.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/fix_code.h"
#include "vorn/roots.h"
#include "vorn/instruct.h"
#include "vorn/major_gc.h"
#include "vorn/minor_gc.h"
#include "vorn/prims.h"
#include "vorn/signals.h"

static_assert(sizeof(void *) == sizeof(opcode_t), "threaded words are handler addresses");

namespace {

// One activation of the interpreter. It lives in memory (its address is taken), so that what
// it holds is intact when a raise from the runtime jumps back into vorn_bytecode_interpreter.
struct activation {
  vorn_exception_context ctx;
  volatile value exn_bucket;
  intnat saved_trap_sp_off;
  asize_t saved_depth;  // words in use on the current fiber at entry
  vorn_exception_context *saved_external_raise;
  code_t prog;
  value initial_env;
  intnat initial_extra_args;
};

} // namespace

// Three words that raise their first argument; the closure over them resumes a continuation
// with an unhandled-effect exception, so that it surfaces where the effect was performed.
static opcode_t raise_unhandled_effect_code[] = {ACC, 0, RAISE};
static value raise_unhandled_effect = Val_unit;

// The write barrier with its commonest case inline: storing an integer over an integer, or
// while no marking is in progress, neither records the field nor darkens the old value.
static inline void modify(value *fp, value v) {
  if (Is_long(v) && (Is_long(*fp) || !vorn_marking_started())) [[likely]]
    *fp = v;
  else
    vorn_modify(fp, v);
}

// Slow paths of instructions, out of the loop.

// The closure found in an object's method table for label `tag` (a tagged integer) by binary
// search over the sorted labels; the field index of the label.
static mlsize_t method_label_index(value meths, value tag) {
  mlsize_t lo = 3, hi = (mlsize_t)Field(meths, 0);
  while (lo < hi) {
    mlsize_t mid = ((lo + hi) >> 1) | 1;
    if (tag < Field(meths, mid))
      hi = mid - 2;
    else
      lo = mid;
  }
  return lo;
}

static value get_public_method(value obj, value tag, opcode_t *cache) {
  value meths = Field(obj, 0);
  uintnat ofs = (uintnat)*cache & (uintnat)Field(meths, 1);
  if (*(value *)((char *)meths + ofs + 12) == tag) return *(value *)((char *)meths + ofs + 8);
  mlsize_t lo = method_label_index(meths, tag);
  *cache = (opcode_t)((lo - 3) * sizeof(value));
  return Field(meths, lo - 1);
}

// A block in the shared heap whose fields from first_field on are `first`, then rest[0], ...;
// the fields before first_field are left as unit for the caller to set.
static value alloc_shared_block(mlsize_t wosize, tag_t tag, value first, const value *rest,
                                mlsize_t first_field) {
  value block = vorn_alloc_shr(wosize, tag);
  for (mlsize_t i = 0; i < first_field; i++) Field(block, i) = Val_unit;
  if (first_field < wosize) vorn_initialize(&Field(block, first_field), first);
  for (mlsize_t i = first_field + 1; i < wosize; i++)
    vorn_initialize(&Field(block, i), rest[i - first_field - 1]);
  return block;
}

// REPERFORMTERM with no outer handler: Effect.Unhandled(eff), and the continuation's first
// fiber, taken only once the exception exists (a taken fiber is out of the collector's view).
static value unhandled_effect_and_take(value eff, value cont, value *stack) {
  VORN_PARAM1(cont);
  VORN_LOCAL1(exn);
  exn = vorn_make_unhandled_effect_exn(eff);
  *stack = vorn_continuation_use(cont);
  VORN_RETURN(exn);
}

// Primitives by arity.
typedef value (*prim1)(value);
typedef value (*prim2)(value, value);
typedef value (*prim3)(value, value, value);
typedef value (*prim4)(value, value, value, value);
typedef value (*prim5)(value, value, value, value, value);
typedef value (*primn)(value *, int);
#define Primitive(n) (((void **)vorn_prim_table.contents)[n])

static void *const *interp_jumptable;

// On i386 the compiler, short of registers, would keep some of the machine's registers in
// memory; these three are pinned to callee-saved machine registers instead. The compiler gives
// ebp to the domain state, provided the loop needs no frame pointer: no realignment of its
// stack (on Windows, see vorn_bytecode_interpreter) and no double kept across a call.
#if defined(__i386__) && !defined(__SANITIZE_ADDRESS__)
#define VORN_INTERP_REG(decl, reg) register decl asm(reg)
#else
#define VORN_INTERP_REG(decl, reg) decl
#endif

// The loop. A null activation only publishes the jump table. `raised` enters at the arrival of
// an exception raised by the runtime. It is aligned on a cache line, so that where its
// handlers fall, and with it the loop's speed, does not depend on the size of the code linked
// before it.
__attribute__((aligned(64))) static value run(activation *act, bool raised) {
  static void *const jumptable[] = {
#define VORN_OPCODE(name, operands) &&lbl_##name,
#include "vorn/opcodes.def"
#undef VORN_OPCODE
#define VORN_FUSED(name, ...) &&lbl_##name,
#define VORN_PRIMCALL(name, opcode, prim) &&lbl_##name,
#include "vorn/superinstructions.def"
#undef VORN_FUSED
#undef VORN_PRIMCALL
  };
  static_assert(sizeof jumptable / sizeof jumptable[0] == VORN_HANDLER_COUNT);
  if (act == nullptr) {
    interp_jumptable = jumptable;
    return Val_unit;
  }

  vorn_domain_state *const dom = vorn_state;
  VORN_INTERP_REG(code_t pc, "esi");
  VORN_INTERP_REG(value *sp, "edi");
  VORN_INTERP_REG(value accu, "ebx");
  value env;
  intnat extra_args;
  int raise_kind;  // 0 without backtrace, 1 RAISE, 2 RERAISE
  // Shared by the effect instructions: what to resume and with what; the fiber just suspended
  // and the continuation that holds it.
  value resume_fn, resume_arg, resume_last;
  stack_info *suspended;
  value cont;

#define Instruct(name) lbl_##name
#ifdef VORN_DISPATCH_COUNTS
#define Next                                                                                       \
  do {                                                                                             \
    vorn_count_dispatch(pc);                                                                       \
    goto *(void *)(uintptr_t)(uint32_t)*pc++;                                                      \
  } while (0)
#else
#define Next goto *(void *)(uintptr_t)(uint32_t)*pc++
#endif
#define Stack (dom->current_stack)
// The threaded word of a handler.
#define Word(name) ((opcode_t)(uintptr_t)&&lbl_##name)
#define Young_limit_reached(p) ((uintnat)(p) < vorn_young_limit(dom))

// Primitive-call frame.
#define Setup_for_c_call                                                                          \
  do {                                                                                             \
    sp -= 2;                                                                                       \
    sp[0] = env;                                                                                   \
    sp[1] = (value)(pc + 1);                                                                       \
    Stack->sp = sp;                                                                                \
  } while (0)
// Makes `words` free below sp on the current fiber (which may move), or raises Stack_overflow.
#define Grow_stack(words)                                                                          \
  do {                                                                                             \
    Stack->sp = sp;                                                                                \
    if (!vorn_try_realloc_stack(words)) {                                                          \
      Setup_for_c_call;                                                                            \
      vorn_raise_stack_overflow();                                                                 \
    }                                                                                              \
    sp = Stack->sp;                                                                                \
  } while (0)
#define Restore_after_c_call                                                                      \
  do {                                                                                             \
    sp = Stack->sp;                                                                                \
    env = *sp;                                                                                     \
    sp += 2;                                                                                       \
    vorn_update_young_limit_after_c_call(dom);                                                    \
  } while (0)

// A young block of wosize (1 .. Max_young_wosize) fields; its fields are the caller's to fill.
#define Alloc_small(result, wosize, tag)                                                           \
  do {                                                                                             \
    value *vorn__hp = dom->young_ptr - Whsize_wosize(wosize);                                      \
    dom->young_ptr = vorn__hp;                                                                     \
    if (Young_limit_reached(vorn__hp)) [[unlikely]] {                                              \
      sp -= 3;                                                                                     \
      sp[0] = accu;                                                                                \
      sp[1] = env;                                                                                 \
      sp[2] = (value)pc;                                                                           \
      Stack->sp = sp;                                                                              \
      vorn_alloc_small_dispatch(dom, (intnat)(wosize), VORN_DO_TRACK | VORN_FROM_VORN, 1, nullptr); \
      sp = Stack->sp;                                                                              \
      accu = sp[0];                                                                                \
      env = sp[1];                                                                                 \
      sp += 3;                                                                                     \
      vorn__hp = dom->young_ptr;                                                                   \
    }                                                                                              \
    *vorn__hp = Make_header((wosize), (tag), 0);                                                   \
    (result) = Val_hp(vorn__hp);                                                                   \
  } while (0)

// Applies accu: the callee's code with env = the closure, then the application check.
#define Apply_accu                                                                                 \
  do {                                                                                             \
    pc = Code_val(accu);                                                                           \
    env = accu;                                                                                    \
    goto check_stacks;                                                                             \
  } while (0)

  if (raised) goto raise_from_runtime;
  sp = Stack->sp;
  pc = act->prog;
  env = act->initial_env;
  extra_args = act->initial_extra_args;
  accu = Val_unit;
  Next;

  // Stack and accumulator.
Instruct(ACC0): accu = sp[0]; Next;
Instruct(ACC1): accu = sp[1]; Next;
Instruct(ACC2): accu = sp[2]; Next;
Instruct(ACC3): accu = sp[3]; Next;
Instruct(ACC4): accu = sp[4]; Next;
Instruct(ACC5): accu = sp[5]; Next;
Instruct(ACC6): accu = sp[6]; Next;
Instruct(ACC7): accu = sp[7]; Next;
Instruct(ACC): accu = sp[*pc++]; Next;
Instruct(PUSH):
Instruct(PUSHACC0): *--sp = accu; Next;
Instruct(PUSHACC1): *--sp = accu; accu = sp[1]; Next;
Instruct(PUSHACC2): *--sp = accu; accu = sp[2]; Next;
Instruct(PUSHACC3): *--sp = accu; accu = sp[3]; Next;
Instruct(PUSHACC4): *--sp = accu; accu = sp[4]; Next;
Instruct(PUSHACC5): *--sp = accu; accu = sp[5]; Next;
Instruct(PUSHACC6): *--sp = accu; accu = sp[6]; Next;
Instruct(PUSHACC7): *--sp = accu; accu = sp[7]; Next;
Instruct(PUSHACC): *--sp = accu; accu = sp[*pc++]; Next;
Instruct(POP): sp += *pc++; Next;
Instruct(ASSIGN): sp[*pc++] = accu; accu = Val_unit; Next;

  // Environment.
Instruct(ENVACC1): accu = Field(env, 1); Next;
Instruct(ENVACC2): accu = Field(env, 2); Next;
Instruct(ENVACC3): accu = Field(env, 3); Next;
Instruct(ENVACC4): accu = Field(env, 4); Next;
Instruct(ENVACC): accu = Field(env, *pc++); Next;
Instruct(PUSHENVACC1): *--sp = accu; accu = Field(env, 1); Next;
Instruct(PUSHENVACC2): *--sp = accu; accu = Field(env, 2); Next;
Instruct(PUSHENVACC3): *--sp = accu; accu = Field(env, 3); Next;
Instruct(PUSHENVACC4): *--sp = accu; accu = Field(env, 4); Next;
Instruct(PUSHENVACC): *--sp = accu; accu = Field(env, *pc++); Next;

  // Function application.
Instruct(PUSH_RETADDR):
  sp -= 3;
  sp[0] = (value)(pc + *pc);
  sp[1] = env;
  sp[2] = Val_long(extra_args);
  pc++;
  Next;
Instruct(APPLY):
  extra_args = *pc - 1;
  Apply_accu;
// APPLY1 ... APPLY3, pc past the instruction: the return frame under the n arguments.
#define Apply_n(n)                                                                                 \
  do {                                                                                             \
    for (int vorn__i = 0; vorn__i < (n); vorn__i++) sp[vorn__i - 3] = sp[vorn__i];                \
    sp -= 3;                                                                                       \
    sp[(n)] = (value)pc;                                                                           \
    sp[(n) + 1] = env;                                                                             \
    sp[(n) + 2] = Val_long(extra_args);                                                            \
    extra_args = (n) - 1;                                                                          \
    Apply_accu;                                                                                    \
  } while (0)
Instruct(APPLY1): Apply_n(1);
Instruct(APPLY2): Apply_n(2);
Instruct(APPLY3): Apply_n(3);
Instruct(APPTERM): {
  intnat nargs = pc[0], slots = pc[1];
  value *newsp = sp + slots - nargs;
  for (intnat i = nargs - 1; i >= 0; i--) newsp[i] = sp[i];
  sp = newsp;
  extra_args += nargs - 1;
  Apply_accu;
}
Instruct(APPTERM1): {
  value a1 = sp[0];
  sp = sp + *pc - 1;
  sp[0] = a1;
  Apply_accu;
}
Instruct(APPTERM2): {
  value a1 = sp[0], a2 = sp[1];
  sp = sp + *pc - 2;
  sp[0] = a1;
  sp[1] = a2;
  extra_args += 1;
  Apply_accu;
}
Instruct(APPTERM3): {
  value a1 = sp[0], a2 = sp[1], a3 = sp[2];
  sp = sp + *pc - 3;
  sp[0] = a1;
  sp[1] = a2;
  sp[2] = a3;
  extra_args += 2;
  Apply_accu;
}
// RETURN, its frame popped: a result applied to the extra arguments at once (no check).
#define Return_popped                                                                              \
  do {                                                                                             \
    if (extra_args > 0) {                                                                          \
      extra_args--;                                                                                \
      pc = Code_val(accu);                                                                         \
      env = accu;                                                                                  \
      Next;                                                                                        \
    }                                                                                              \
    goto do_return;                                                                                \
  } while (0)
Instruct(RETURN):
  sp += *pc++;
  Return_popped;
Instruct(RESTART): {
  intnat nargs = (intnat)Wosize_val(env) - 3;
  // The arguments go below the reserve that the application check left: room for them first.
  if (sp - Stack_threshold(Stack) < nargs) [[unlikely]] Grow_stack(nargs + Stack_threshold_words);
  sp -= nargs;
  for (intnat i = 0; i < nargs; i++) sp[i] = Field(env, i + 3);
  env = Field(env, 2);
  extra_args += nargs;
  Next;
}
Instruct(GRAB): {
  intnat required = *pc++;
  if (extra_args >= required) {
    extra_args -= required;
    Next;
  }
  mlsize_t nargs = (mlsize_t)extra_args + 1;
  if (nargs + 3 <= Max_young_wosize) {
    Alloc_small(accu, nargs + 3, Closure_tag);
    Field(accu, 2) = env;
    for (mlsize_t i = 0; i < nargs; i++) Field(accu, i + 3) = sp[i];
  } else {
    Setup_for_c_call;
    value clos = alloc_shared_block(nargs + 3, Closure_tag, env, sp + 2, 2);
    Restore_after_c_call;
    accu = clos;
  }
  Code_val(accu) = pc - 3;
  Closinfo_val(accu) = Make_closinfo(0, 2);
  sp += nargs;
  goto do_return;
}

  // Closures.
Instruct(CLOSURE): {
  intnat nvars = *pc++;
  if (nvars > 0) *--sp = accu;
  if (nvars <= (intnat)Max_young_wosize - 2) {
    Alloc_small(accu, 2 + nvars, Closure_tag);
    for (intnat i = 0; i < nvars; i++) Field(accu, i + 2) = sp[i];
  } else {
    Setup_for_c_call;
    value clos = alloc_shared_block(2 + nvars, Closure_tag, sp[2], sp + 3, 2);
    Restore_after_c_call;
    accu = clos;
  }
  Code_val(accu) = pc + *pc;
  Closinfo_val(accu) = Make_closinfo(0, 2);
  pc++;
  sp += nvars;
  Next;
}
Instruct(CLOSUREREC): {
  intnat nfuncs = *pc++;
  intnat nvars = *pc++;
  mlsize_t env_start = 3 * nfuncs - 1;
  mlsize_t wosize = env_start + nvars;
  if (nvars > 0) *--sp = accu;
  if (wosize <= Max_young_wosize) {
    Alloc_small(accu, wosize, Closure_tag);
    for (intnat i = 0; i < nvars; i++) Field(accu, env_start + i) = sp[i];
  } else {
    Setup_for_c_call;
    value clos = nvars > 0 ? alloc_shared_block(wosize, Closure_tag, sp[2], sp + 3, env_start)
                           : alloc_shared_block(wosize, Closure_tag, Val_unit, nullptr, wosize);
    Restore_after_c_call;
    accu = clos;
  }
  sp += nvars;
  // Code pointers and infix headers are not values: plain stores.
  Field(accu, 0) = (value)(pc + pc[0]);
  Field(accu, 1) = Make_closinfo(0, env_start);
  *--sp = accu;
  for (intnat k = 1; k < nfuncs; k++) {
    value *f = &Field(accu, 3 * k);
    f[-1] = (value)Make_header(3 * k, Infix_tag, 0);
    f[0] = (value)(pc + pc[k]);
    f[1] = Make_closinfo(0, env_start - 3 * k);
    *--sp = (value)f;
  }
  pc += nfuncs;
  Next;
}
Instruct(OFFSETCLOSUREM3): accu = env - 3 * (value)sizeof(value); Next;
Instruct(OFFSETCLOSURE0): accu = env; Next;
Instruct(OFFSETCLOSURE3): accu = env + 3 * (value)sizeof(value); Next;
Instruct(OFFSETCLOSURE): accu = env + *pc++ * (value)sizeof(value); Next;
Instruct(PUSHOFFSETCLOSUREM3): *--sp = accu; accu = env - 3 * (value)sizeof(value); Next;
Instruct(PUSHOFFSETCLOSURE0): *--sp = accu; accu = env; Next;
Instruct(PUSHOFFSETCLOSURE3): *--sp = accu; accu = env + 3 * (value)sizeof(value); Next;
Instruct(PUSHOFFSETCLOSURE): *--sp = accu; accu = env + *pc++ * (value)sizeof(value); Next;

  // Global data.
Instruct(PUSHGETGLOBAL): *--sp = accu;
Instruct(GETGLOBAL): accu = Field(vorn_global_data, *pc++); Next;
Instruct(PUSHGETGLOBALFIELD): *--sp = accu;
Instruct(GETGLOBALFIELD):
  accu = Field(Field(vorn_global_data, pc[0]), pc[1]);
  pc += 2;
  Next;
Instruct(SETGLOBAL):
  modify(&Field(vorn_global_data, *pc++), accu);
  accu = Val_unit;
  Next;

  // Blocks.
Instruct(PUSHATOM0): *--sp = accu;
Instruct(ATOM0): accu = vorn_atom(0); Next;
Instruct(PUSHATOM): *--sp = accu;
Instruct(ATOM): accu = vorn_atom((tag_t)*pc++); Next;
Instruct(MAKEBLOCK): {
  mlsize_t wosize = (mlsize_t)pc[0];
  tag_t tag = (tag_t)pc[1];
  pc += 2;
  value block;
  if (wosize <= Max_young_wosize) {
    Alloc_small(block, wosize, tag);
    Field(block, 0) = accu;
    for (mlsize_t i = 1; i < wosize; i++) Field(block, i) = sp[i - 1];
  } else {
    Setup_for_c_call;
    block = alloc_shared_block(wosize, tag, accu, sp + 2, 0);
    Restore_after_c_call;
  }
  sp += wosize - 1;
  accu = block;
  Next;
}
Instruct(MAKEBLOCK1): {
  value block;
  Alloc_small(block, 1, (tag_t)*pc);
  pc++;
  Field(block, 0) = accu;
  accu = block;
  Next;
}
Instruct(MAKEBLOCK2): {
  value block;
  Alloc_small(block, 2, (tag_t)*pc);
  pc++;
  Field(block, 0) = accu;
  Field(block, 1) = sp[0];
  sp += 1;
  accu = block;
  Next;
}
Instruct(MAKEBLOCK3): {
  value block;
  Alloc_small(block, 3, (tag_t)*pc);
  pc++;
  Field(block, 0) = accu;
  Field(block, 1) = sp[0];
  Field(block, 2) = sp[1];
  sp += 2;
  accu = block;
  Next;
}
Instruct(MAKEFLOATBLOCK): {
  mlsize_t size = (mlsize_t)*pc++;
  value block;
  if (size <= Max_young_wosize / Double_wosize) {
    Alloc_small(block, size * Double_wosize, Double_array_tag);
  } else {
    Setup_for_c_call;
    block = vorn_alloc_shr(size * Double_wosize, Double_array_tag);
    Restore_after_c_call;
  }
  Store_double_flat_field(block, 0, Double_val(accu));
  for (mlsize_t i = 1; i < size; i++) Store_double_flat_field(block, i, Double_val(sp[i - 1]));
  sp += size - 1;
  accu = block;
  Next;
}
Instruct(GETFIELD0): accu = Field(accu, 0); Next;
Instruct(GETFIELD1): accu = Field(accu, 1); Next;
Instruct(GETFIELD2): accu = Field(accu, 2); Next;
Instruct(GETFIELD3): accu = Field(accu, 3); Next;
Instruct(GETFIELD): accu = Field(accu, *pc++); Next;
Instruct(GETFLOATFIELD): {
  // The box first, the array in accu (no double live across the allocation, as below).
  mlsize_t n = (mlsize_t)*pc++;
  value box;
  Alloc_small(box, Double_wosize, Double_tag);
  Store_double_val(box, Double_flat_field(accu, n));
  accu = box;
  Next;
}
Instruct(SETFIELD0): modify(&Field(accu, 0), *sp++); accu = Val_unit; Next;
Instruct(SETFIELD1): modify(&Field(accu, 1), *sp++); accu = Val_unit; Next;
Instruct(SETFIELD2): modify(&Field(accu, 2), *sp++); accu = Val_unit; Next;
Instruct(SETFIELD3): modify(&Field(accu, 3), *sp++); accu = Val_unit; Next;
Instruct(SETFIELD): modify(&Field(accu, *pc++), *sp++); accu = Val_unit; Next;
Instruct(SETFLOATFIELD):
  Store_double_flat_field(accu, (mlsize_t)*pc++, Double_val(*sp++));
  accu = Val_unit;
  Next;
// The number of elements of the array a.
#define Vect_length(a)                                                                             \
  Val_long(Tag_val(a) == Double_array_tag ? Wosize_val(a) / Double_wosize : Wosize_val(a))
Instruct(VECTLENGTH): accu = Vect_length(accu); Next;
Instruct(GETVECTITEM): accu = Field(accu, Long_val(sp[0])); sp += 1; Next;
Instruct(SETVECTITEM):
  modify(&Field(accu, Long_val(sp[0])), sp[1]);
  accu = Val_unit;
  sp += 2;
  Next;
Instruct(GETBYTESCHAR):
Instruct(GETSTRINGCHAR): accu = Val_int(Byte_u(accu, Long_val(sp[0]))); sp += 1; Next;
Instruct(SETBYTESCHAR):
  Byte_u(accu, Long_val(sp[0])) = (unsigned char)Long_val(sp[1]);
  sp += 2;
  accu = Val_unit;
  Next;

  // Control.
Instruct(BRANCH): pc += *pc; Next;
Instruct(BRANCHIF):
  if (accu != Val_false) pc += *pc;
  else pc++;
  Next;
Instruct(BRANCHIFNOT):
  if (accu == Val_false) pc += *pc;
  else pc++;
  Next;
Instruct(SWITCH): {
  uint32_t sizes = (uint32_t)*pc++;
  if (Is_block(accu))
    pc += pc[(sizes & 0xFFFF) + Tag_val(accu)];
  else
    pc += pc[Long_val(accu)];
  Next;
}
Instruct(BOOLNOT): accu = Val_not(accu); Next;

  // Exceptions.
Instruct(PUSHTRAP):
  sp -= 4;
  sp[0] = (value)(pc + *pc);
  sp[1] = Val_long(dom->trap_sp_off);
  sp[2] = env;
  sp[3] = Val_long(extra_args);
  dom->trap_sp_off = sp - Stack_high(Stack);
  pc++;
  Next;
Instruct(POPTRAP):
  if (Young_limit_reached(dom->young_ptr)) [[unlikely]] {
    pc--;  // runs again after the pending actions
    goto process_actions;
  }
  dom->trap_sp_off = Long_val(sp[1]);
  sp += 4;
  Next;
Instruct(RAISE): raise_kind = 1; goto raise_exception;
Instruct(RERAISE): raise_kind = 2; goto raise_exception;
Instruct(RAISE_NOTRACE): raise_kind = 0; goto raise_exception;

  // Polling.
Instruct(CHECK_SIGNALS):
  if (Young_limit_reached(dom->young_ptr)) [[unlikely]] goto process_actions;
  Next;

  // Primitive calls. A call of a float arithmetic, negation or square root primitive, of a
  // checked element read, or of vorn_continuation_use_noexc, has a handler of its own (superinstructions.def), which does
  // the work in place: the same result, without the call and its frame.
Instruct(C_CALL1):
  Setup_for_c_call;
  accu = ((prim1)Primitive(*pc))(accu);
  Restore_after_c_call;
  pc++;
  Next;
Instruct(C_CALL2):
  Setup_for_c_call;
  accu = ((prim2)Primitive(*pc))(accu, sp[2]);
  Restore_after_c_call;
  sp += 1;
  pc++;
  Next;
// The end of a float handler: pc moved `words` on, the result boxed, `popped` words popped.
// The box is allocated first, the operands still in accu and on the stack, where a collection
// would update them; `expr` reads them after it, its operand words at `ops` (pc as it was). No
// double is live across the allocation's call, which would take an aligned slot of the stack
// and, on Windows, a register to realign it.
#define Float_result(expr, popped, words)                                                          \
  do {                                                                                             \
    [[maybe_unused]] code_t ops = pc;                                                              \
    pc += (words);                                                                                 \
    value vorn__box;                                                                               \
    Alloc_small(vorn__box, Double_wosize, Double_tag);                                             \
    Store_double_val(vorn__box, (expr));                                                           \
    sp += (popped);                                                                                \
    accu = vorn__box;                                                                              \
    Next;                                                                                          \
  } while (0)
#define Float_ADD(a, b) ((a) + (b))
#define Float_SUB(a, b) ((a) - (b))
#define Float_MUL(a, b) ((a) * (b))
#define Float_DIV(a, b) ((a) / (b))
#define Float_operation(op) Float_result(Float_##op(Double_val(accu), Double_val(sp[0])), 1, 1)
Instruct(NEG_FLOAT): Float_result(-Double_val(accu), 0, 1);
Instruct(SQRT_FLOAT): Float_result(std::sqrt(Double_val(accu)), 0, 1);
Instruct(ADD_FLOAT): Float_operation(ADD);
Instruct(SUB_FLOAT): Float_operation(SUB);
Instruct(MUL_FLOAT): Float_operation(MUL);
Instruct(DIV_FLOAT): Float_operation(DIV);
#undef Float_operation

  // Float operations fused with their neighbours (superinstructions.def), pc past the first
  // opcode word. Nothing is boxed but the last result: the instructions' intermediate boxes
  // would be pushed and popped again, or consumed at once, so that no one sees them. The
  // stack above the final sp and accu are what the sequence leaves; the one allocation happens
  // before the operands are popped (Float_result), which roots all that the sequence's own
  // allocations would. A PUSHACC 0 (the box itself) is run by the instructions one by one,
  // from the first one's own handler.
#define Slot_operand(at, first) if (pc[at] == 0) goto lbl_##first
  // GETFLOATFIELD n, op: the field, then the top.
#define Getfield_float(op)                                                                         \
  Instruct(GETFIELD_##op):                                                                         \
  Float_result(Float_##op(Double_flat_field(accu, ops[0]), Double_val(sp[0])), 1, 3);
VORN_EACH_FLOAT_OPERATION(Getfield_float)
  // GETFLOATFIELD n, PUSHACC m, op: slot m - 1, then the field.
#define Getfield_slot_float(op)                                                                    \
  Instruct(GETFIELD_SLOT_##op):                                                                    \
  Slot_operand(2, GETFLOATFIELD);                                                                  \
  Float_result(Float_##op(Double_val(sp[ops[2] - 1]), Double_flat_field(accu, ops[0])), 0, 5);
VORN_EACH_FLOAT_OPERATION(Getfield_slot_float)
  // PUSHACC m, op: slot m - 1, then accu.
#define Slot_float(op)                                                                             \
  Instruct(SLOT_##op):                                                                             \
  Slot_operand(0, PUSHACC);                                                                        \
  Float_result(Float_##op(Double_val(sp[ops[0] - 1]), Double_val(accu)), 0, 3);
VORN_EACH_FLOAT_OPERATION(Slot_float)
  // op, PUSHACC m, SETFLOATFIELD n: the result goes into field n of the double array in slot m
  // (counted once the operand is popped and the box pushed), unboxed.
#define Float_setfield(op)                                                                         \
  Instruct(op##_SETFIELD):                                                                         \
  Slot_operand(2, op##_FLOAT);                                                                     \
  Store_double_flat_field(sp[pc[2]], pc[4], Float_##op(Double_val(accu), Double_val(sp[0])));      \
  sp += 1;                                                                                         \
  accu = Val_unit;                                                                                 \
  pc += 5;                                                                                         \
  Next;
VORN_EACH_FLOAT_OPERATION(Float_setfield)
#define Float_setfield7(op)                                                                        \
  Instruct(op##_SETFIELD7):                                                                        \
  Store_double_flat_field(sp[7], pc[3], Float_##op(Double_val(accu), Double_val(sp[0])));          \
  sp += 1;                                                                                         \
  accu = Val_unit;                                                                                 \
  pc += 4;                                                                                         \
  Next;
VORN_EACH_FLOAT_OPERATION(Float_setfield7)
  // op1, op2: op1's result, then the word under op1's operand.
#define Float_float(first, second)                                                                 \
  Instruct(first##_##second):                                                                      \
  Float_result(Float_##second(Float_##first(Double_val(accu), Double_val(sp[0])), Double_val(sp[1])), \
               2, 3);
VORN_EACH_FLOAT_PAIR(Float_float)
  // op1, PUSHACC m, op2: slot m (counted as above), then op1's result.
#define Float_slot_float(first, second)                                                            \
  Instruct(first##_SLOT_##second):                                                                 \
  Slot_operand(2, first##_FLOAT);                                                                  \
  Float_result(Float_##second(Double_val(sp[ops[2]]), Float_##first(Double_val(accu), Double_val(sp[0]))), \
               1, 5);
VORN_EACH_FLOAT_PAIR(Float_slot_float)
#undef Getfield_float
#undef Getfield_slot_float
#undef Slot_float
#undef Float_setfield
#undef Float_setfield7
#undef Float_float
#undef Float_slot_float
#undef Slot_operand
#undef Float_ADD
#undef Float_SUB
#undef Float_MUL
#undef Float_DIV
#undef Float_result
  // Taking a continuation, by a plain load and store where that does it; otherwise the call.
Instruct(CONTINUATION_USE_NOEXC):
  if (!vorn_continuation_takes_plainly(accu)) [[unlikely]] goto lbl_C_CALL1;
  accu = vorn_take_continuation_plainly(accu);
  pc++;
  Next;
Instruct(CONTINUATION_RESUMETERM):
  if (!vorn_continuation_takes_plainly(accu)) [[unlikely]] goto lbl_C_CALL1;
  accu = vorn_take_continuation_plainly(accu);
  pc += 2;
  goto lbl_RESUMETERM;
  // A checked read of an element: in place when the index is in bounds (unsigned, so that a
  // negative one is not) and the element is a word; otherwise the call, which raises or boxes
  // the double of a flat float array.
Instruct(ARRAY_GET):
Instruct(ARRAY_GET_ADDR):
  if (Tag_val(accu) == Double_array_tag || (uintnat)Long_val(sp[0]) >= Wosize_val(accu))
    [[unlikely]] goto lbl_C_CALL2;
  accu = Field(accu, Long_val(sp[0]));
  sp += 1;
  pc++;
  Next;
Instruct(STRING_GET):
Instruct(BYTES_GET):
  if ((uintnat)Long_val(sp[0]) >= vorn_string_length(accu)) [[unlikely]] goto lbl_C_CALL2;
  accu = Val_int(Byte_u(accu, Long_val(sp[0])));
  sp += 1;
  pc++;
  Next;
Instruct(C_CALL3):
  Setup_for_c_call;
  accu = ((prim3)Primitive(*pc))(accu, sp[2], sp[3]);
  Restore_after_c_call;
  sp += 2;
  pc++;
  Next;
Instruct(C_CALL4):
  Setup_for_c_call;
  accu = ((prim4)Primitive(*pc))(accu, sp[2], sp[3], sp[4]);
  Restore_after_c_call;
  sp += 3;
  pc++;
  Next;
Instruct(C_CALL5):
  Setup_for_c_call;
  accu = ((prim5)Primitive(*pc))(accu, sp[2], sp[3], sp[4], sp[5]);
  Restore_after_c_call;
  sp += 4;
  pc++;
  Next;
Instruct(C_CALLN): {
  int nargs = *pc++;
  *--sp = accu;
  Setup_for_c_call;
  accu = ((primn)Primitive(*pc))(sp + 2, nargs);
  Restore_after_c_call;
  sp += nargs;
  pc++;
  Next;
}

  // Constants.
Instruct(CONST0): accu = Val_int(0); Next;
Instruct(CONST1): accu = Val_int(1); Next;
Instruct(CONST2): accu = Val_int(2); Next;
Instruct(CONST3): accu = Val_int(3); Next;
Instruct(CONSTINT): accu = Val_long(*pc++); Next;
Instruct(PUSHCONST0): *--sp = accu; accu = Val_int(0); Next;
Instruct(PUSHCONST1): *--sp = accu; accu = Val_int(1); Next;
Instruct(PUSHCONST2): *--sp = accu; accu = Val_int(2); Next;
Instruct(PUSHCONST3): *--sp = accu; accu = Val_int(3); Next;
Instruct(PUSHCONSTINT): *--sp = accu; accu = Val_long(*pc++); Next;

  // Integer arithmetic on tagged words, wrapping modulo 2^31 (computed on unsigned words).
#define U(v) ((uintnat)(v))
Instruct(NEGINT): accu = (value)(2 - U(accu)); Next;
Instruct(ADDINT): accu = (value)(U(accu) + U(*sp++) - 1); Next;
Instruct(SUBINT): accu = (value)(U(accu) - U(*sp++) + 1); Next;
Instruct(MULINT): accu = Val_long((intnat)(U(Long_val(accu)) * U(Long_val(*sp++)))); Next;
Instruct(DIVINT): {
  intnat divisor = Long_val(*sp++);
  if (divisor == 0) [[unlikely]] {
    Setup_for_c_call;
    vorn_raise_zero_divide();
  }
  accu = Val_long(Long_val(accu) / divisor);
  Next;
}
Instruct(MODINT): {
  intnat divisor = Long_val(*sp++);
  if (divisor == 0) [[unlikely]] {
    Setup_for_c_call;
    vorn_raise_zero_divide();
  }
  accu = Val_long(Long_val(accu) % divisor);
  Next;
}
Instruct(ANDINT): accu &= *sp++; Next;
Instruct(ORINT): accu |= *sp++; Next;
Instruct(XORINT): accu = (accu ^ *sp++) | 1; Next;
Instruct(LSLINT): accu = (value)(((U(accu) - 1) << (Long_val(*sp++) & 31)) + 1); Next;
Instruct(LSRINT): accu = (value)((U(accu) >> (Long_val(*sp++) & 31)) | 1); Next;
Instruct(ASRINT): accu = (value)((accu >> (Long_val(*sp++) & 31)) | 1); Next;
Instruct(OFFSETINT): accu = (value)(U(accu) + (U(*pc++) << 1)); Next;
Instruct(OFFSETREF):
  Field(accu, 0) = (value)(U(Field(accu, 0)) + (U(*pc++) << 1));
  accu = Val_unit;
  Next;
Instruct(ISINT): accu = Val_bool(Is_long(accu)); Next;

  // Comparisons of raw words. A comparison followed by a conditional branch also does the
  // branch's work, saving its dispatch, and when the branch is taken to a CHECK_SIGNALS (a
  // loop's back edge), that poll too. Words are compared with the threaded forms of the
  // instructions, so a breakpoint set on the branch or the poll (another word) still stops there.
  // The outcome and the decision to jump are made values (the empty asm statements) so that the
  // compiler tests them once each: left to itself, it branches on the comparison first and lays
  // a copy of the branch's work out of line for each outcome, a chain of taken jumps that made
  // integer loops a sixth slower.
// The conditional branch at pc, its outcome known; with the poll it jumps to.
#define Branch_at_pc(taken)                                                                        \
  do {                                                                                             \
    bool vorn__taken = (taken);                                                                    \
    asm("" : "+r"(vorn__taken));                                                                   \
    if (vorn__taken) {                                                                             \
      pc += 1 + pc[1];                                                                             \
      if (*pc == Word(CHECK_SIGNALS)) {                                                            \
        pc++;                                                                                      \
        if (Young_limit_reached(dom->young_ptr)) [[unlikely]] goto process_actions;                \
      }                                                                                            \
    } else {                                                                                       \
      pc += 2;                                                                                     \
    }                                                                                              \
  } while (0)
#define Compare(cond)                                                                              \
  do {                                                                                             \
    bool vorn__holds = (cond);                                                                     \
    asm("" : "+r"(vorn__holds));                                                                   \
    sp++;                                                                                          \
    accu = Val_bool(vorn__holds);                                                                  \
    opcode_t vorn__next = *pc;                                                                     \
    if (vorn__next == Word(BRANCHIF) || vorn__next == Word(BRANCHIFNOT))                           \
      Branch_at_pc(vorn__holds == (vorn__next == Word(BRANCHIF)));                                 \
    Next;                                                                                          \
  } while (0)
Instruct(EQ): Compare(accu == *sp);
Instruct(NEQ): Compare(accu != *sp);
Instruct(LTINT): Compare(accu < *sp);
Instruct(LEINT): Compare(accu <= *sp);
Instruct(GTINT): Compare(accu > *sp);
Instruct(GEINT): Compare(accu >= *sp);
Instruct(ULTINT): Compare(U(accu) < U(*sp));
Instruct(UGEINT): Compare(U(accu) >= U(*sp));
  // Compare with an untagged operand and branch; the offset is relative to its own word.
#define Branch_if(cond)                                                                            \
  if (cond) pc += 1 + pc[1];                                                                       \
  else pc += 2;                                                                                    \
  Next
Instruct(BEQ): Branch_if(*pc == Long_val(accu));
Instruct(BNEQ): Branch_if(*pc != Long_val(accu));
Instruct(BLTINT): Branch_if(*pc < Long_val(accu));
Instruct(BLEINT): Branch_if(*pc <= Long_val(accu));
Instruct(BGTINT): Branch_if(*pc > Long_val(accu));
Instruct(BGEINT): Branch_if(*pc >= Long_val(accu));
Instruct(BULTINT): Branch_if(U(*pc) < U(Long_val(accu)));
Instruct(BUGEINT): Branch_if(U(*pc) >= U(Long_val(accu)));

  // Superinstructions (superinstructions.def). pc starts past the first opcode word; each
  // following opcode word is stepped over where its instruction would have begun, so that pc
  // is what the instructions would leave at every point where it is seen: at a call, an
  // allocation, a poll, a branch. Nothing is stored below the final sp, where the unfused
  // instructions leave copies of what they pushed and popped again: no one reads there.
Instruct(FOR_STEP): {
  // CONST1 ADDINT: i + 1; PUSH: in i's slot; PUSHACC2 NEQ: the limit, above it, against it.
  accu = (value)(U(sp[0]) + 2);
  sp[0] = accu;
  bool holds = sp[1] != accu;
  accu = Val_bool(holds);
  pc += 4;
  Branch_at_pc(holds);
  Next;
}
Instruct(OFFSETINT_SELF_APPLY1):
  accu = (value)(U(accu) + (U(*pc++) << 1));
  *--sp = accu;
  accu = env;
  pc += 2;
  Apply_n(1);
#define Self_apply(n)                                                                              \
  do {                                                                                             \
    *--sp = accu;                                                                                  \
    accu = env;                                                                                    \
    pc++;                                                                                          \
    Apply_n(n);                                                                                    \
  } while (0)
Instruct(SELF_APPLY1): Self_apply(1);
Instruct(SELF_APPLY2): Self_apply(2);
Instruct(SELF_APPLY3): Self_apply(3);
#undef Self_apply
  // PUSHACCa PUSHACCb SETVECTITEM: the index was slot a - 1, the array slot b - 2.
#define Set_vect_item(a, b)                                                                        \
  do {                                                                                             \
    modify(&Field(sp[(b) - 2], Long_val(sp[(a) - 1])), accu);                                      \
    accu = Val_unit;                                                                               \
    pc += 2;                                                                                       \
    Next;                                                                                          \
  } while (0)
Instruct(SETVECT_1_4): Set_vect_item(1, 4);
Instruct(SETVECT_1_5): Set_vect_item(1, 5);
#undef Set_vect_item
  // ACCa PUSHACCb GETVECTITEM: the array is slot b - 1.
#define Get_vect_item(a, b)                                                                        \
  do {                                                                                             \
    accu = Field(sp[(b) - 1], Long_val(sp[(a)]));                                                  \
    pc += 2;                                                                                       \
    Next;                                                                                          \
  } while (0)
Instruct(GETVECT_0_3): Get_vect_item(0, 3);
Instruct(GETVECT_0_4): Get_vect_item(0, 4);
#undef Get_vect_item
Instruct(ACC1_ADDINT):
  accu = (value)(U(sp[1]) + U(sp[0]) - 1);
  sp++;
  pc++;
  Next;
Instruct(PUSH_PUSHACC5_GEINT):
  sp -= 2;
  sp[0] = sp[1] = accu;
  accu = sp[5];
  pc += 2;
  Compare(accu >= *sp);
Instruct(VECT_BOUND):
  *--sp = Vect_length(accu);
  accu = sp[1];
  pc += 2;
  Compare(U(accu) >= U(*sp));
Instruct(ACC0_PUSHACC2_LTINT):
  accu = sp[0];
  *--sp = accu;
  accu = sp[2];
  pc += 2;
  Compare(accu < *sp);
Instruct(ACC0_BNEQ): accu = sp[0]; pc++; Branch_if(*pc != Long_val(accu));
Instruct(ACC0_BLEINT): accu = sp[0]; pc++; Branch_if(*pc <= Long_val(accu));
Instruct(ACC0_BGTINT): accu = sp[0]; pc++; Branch_if(*pc > Long_val(accu));
Instruct(ADDINT_RETURN):
  accu = (value)(U(accu) + U(*sp++) - 1);
  pc++;
  sp += *pc++;
  Return_popped;
Instruct(ASSIGN_ACC0): sp[*pc++] = accu; accu = sp[0]; pc++; Next;
Instruct(ACC0_GETFIELD0): accu = Field(sp[0], 0); pc++; Next;
Instruct(ACC0_GETFIELD1): accu = Field(sp[0], 1); pc++; Next;
#undef Compare
#undef Branch_at_pc
#undef U

  // Objects.
Instruct(GETMETHOD): accu = Field(Field(sp[0], 0), Long_val(accu)); Next;
Instruct(GETPUBMET):
  *--sp = accu;
  accu = get_public_method(accu, Val_long(pc[0]), &pc[1]);
  pc += 2;
  Next;
Instruct(GETDYNMET): {
  value meths = Field(sp[0], 0);
  accu = Field(meths, method_label_index(meths, accu) - 1);
  Next;
}

Instruct(STOP):
  dom->external_raise = act->saved_external_raise;
  dom->trap_sp_off = act->saved_trap_sp_off;
  Stack->sp = sp;
  return accu;

  // Debugger events: the event frame lies below sp. The registers are read back from it, since
  // pending actions run while the debugger is served may collect or move the stack.
#define Report_to_debugger(event)                                                                  \
  sp[-4] = accu;                                                                                   \
  sp[-3] = (value)(pc - 1);                                                                        \
  sp[-2] = env;                                                                                    \
  sp[-1] = Val_long(extra_args);                                                                   \
  Stack->sp = sp - 4;                                                                              \
  vorn_debugger(event, Val_unit);                                                                  \
  sp = Stack->sp + 4;                                                                              \
  accu = sp[-4];                                                                                   \
  env = sp[-2]
Instruct(EVENT):
  if (--vorn_event_count == 0) {
    Report_to_debugger(EVENT_COUNT);
  }
  goto *(void *)(uintptr_t)(uint32_t)vorn_debugger_saved_instruction(pc - 1);
Instruct(BREAK):
  Report_to_debugger(BREAKPOINT);
  goto *(void *)(uintptr_t)(uint32_t)vorn_debugger_saved_instruction(pc - 1);
#undef Report_to_debugger

  // Effects. A fiber that resumes another keeps the link words T(trap_sp_off), T(extra_args)
  // on its top; a suspended fiber keeps T(trap_sp_off) above the return frame of its PERFORM.
Instruct(PERFORM):
  if (Stack_parent(Stack) == nullptr) [[unlikely]] {
    Setup_for_c_call;
    accu = vorn_make_unhandled_effect_exn(accu);
    Restore_after_c_call;
    raise_kind = 1;
    goto raise_exception;
  }
  Alloc_small(cont, 2, Cont_tag);
  sp -= 4;
  sp[0] = Val_long(dom->trap_sp_off);
  sp[1] = (value)pc;
  sp[2] = env;
  sp[3] = Val_long(extra_args);
  suspended = Stack;
  suspended->sp = sp;
  dom->current_stack = Stack_parent(suspended);
  Stack_parent(suspended) = nullptr;
  Field(cont, 0) = Val_ptr(suspended);
  Field(cont, 1) = Val_ptr(suspended);
  goto handle_effect;
Instruct(RESUME):
  resume_fn = sp[0];
  resume_arg = sp[1];
  resume_last = sp[2];
  sp -= 2;
  sp[0] = Val_long(dom->trap_sp_off);
  sp[1] = Val_long(0);
  sp[2] = (value)pc;
  sp[3] = env;
  sp[4] = Val_long(extra_args);
  goto resume_fiber;
Instruct(RESUMETERM):
  resume_fn = sp[0];
  resume_arg = sp[1];
  resume_last = sp[2];
  sp += *pc - 2;
  sp[0] = Val_long(dom->trap_sp_off);
  sp[1] = Val_long(extra_args);
  goto resume_fiber;
Instruct(REPERFORMTERM):
  cont = sp[0];
  resume_last = sp[1];
  sp += *pc - 2;
  sp[0] = Val_long(dom->trap_sp_off);
  sp[1] = Val_long(extra_args);
  if (Stack_parent(Stack) == nullptr) [[unlikely]] {
    // No outer handler: the chain is resumed to raise Effect.Unhandled where it performed.
    Setup_for_c_call;
    resume_arg = unhandled_effect_and_take(accu, cont, &resume_fn);
    Restore_after_c_call;
    accu = resume_fn;
    resume_fn = raise_unhandled_effect;
    goto resume_fiber;
  }
  if (!Is_young(cont) && vorn_stack_holds_young_values(Stack)) [[unlikely]] {
    // The minor collector scans a continuation's fibers only when it promotes the
    // continuation: empty the minor heap while this fiber is still current.
    sp -= 2;
    sp[0] = accu;
    sp[1] = cont;
    Setup_for_c_call;
    vorn_empty_minor_heaps_once();
    Restore_after_c_call;
    accu = sp[0];
    cont = sp[1];
    sp += 2;
  }
  suspended = Stack;
  suspended->sp = sp;
  dom->current_stack = Stack_parent(suspended);
  Stack_parent(suspended) = nullptr;
  Stack_parent(Ptr_val<stack_info>(resume_last)) = suspended;
  Field(cont, 1) = Val_ptr(suspended);
  goto handle_effect;

  // The effect accu goes to the handler of the fiber `suspended`, which continuation `cont`
  // now ends with: handle_effect(effect, cont, last fiber) runs on the parent as a call from
  // where the parent resumed the chain, replacing its link words.
handle_effect:
  sp = Stack->sp;
  dom->trap_sp_off = Long_val(sp[0]);
  extra_args = Long_val(sp[1]) + 2;
  sp -= 1;
  sp[0] = accu;
  sp[1] = cont;
  sp[2] = Val_ptr(suspended);
  accu = Stack_handle_effect(suspended);
  Apply_accu;

  // Resumes the chain from fiber Ptr_val(accu) to fiber Ptr_val(resume_last) (the same when
  // null) under the current fiber, whose link words are on top: resume_fn is applied to
  // resume_arg on the first fiber, in place of its saved trap offset.
resume_fiber:
  if (accu == Val_unit) [[unlikely]] {
    Setup_for_c_call;
    vorn_raise_continuation_already_resumed();
  }
  {
    stack_info *first = Ptr_val<stack_info>(accu);
    stack_info *last = resume_last == Val_unit ? first : Ptr_val<stack_info>(resume_last);
    Stack_parent(last) = Stack;
    Stack->sp = sp;
    dom->current_stack = first;
    sp = first->sp;
    dom->trap_sp_off = Long_val(sp[0]);
    sp[0] = resume_arg;
    accu = resume_fn;
    extra_args = 0;
    Apply_accu;
  }

  // The application check: grow the stack below its threshold, then poll.
check_stacks:
  if (sp < Stack_threshold(Stack)) [[unlikely]] Grow_stack(Stack_threshold_words);
  if (Young_limit_reached(dom->young_ptr)) [[unlikely]] goto process_actions;
  Next;

  // The polling sequence.
process_actions:
  sp -= 6;
  sp[0] = accu;
  sp[1] = Val_unit;
  sp[2] = Val_unit;
  sp[3] = (value)pc;
  sp[4] = env;
  sp[5] = Val_long(extra_args);
  Stack->sp = sp;
  vorn_process_pending_actions();
  sp = Stack->sp;
  accu = sp[0];
  pc = (code_t)sp[3];
  env = sp[4];
  extra_args = Long_val(sp[5]);
  sp += 6;
  Next;

  // The return sequence.
do_return:
  if (sp == Stack_high(Stack)) [[unlikely]] {
    // The body of a fiber returned: its parent goes on with the handle_value closure.
    stack_info *child = Stack;
    stack_info *parent = Stack_parent(child);
    value handler = Stack_handle_value(child);
    dom->current_stack = parent;
    vorn_free_stack(child);
    sp = parent->sp;
    dom->trap_sp_off = Long_val(sp[0]);
    extra_args = Long_val(sp[1]);
    sp[1] = accu;
    sp++;
    accu = handler;
    Apply_accu;
  }
  pc = (code_t)sp[0];
  env = sp[1];
  extra_args = Long_val(sp[2]);
  sp += 3;
  Next;

  // The raise sequence: accu is the exception.
raise_exception:
  if (dom->trap_barrier_block == Stack->id && dom->trap_sp_off >= dom->trap_barrier_off)
      [[unlikely]] {
    Stack->sp = sp;
    vorn_debugger(TRAP_BARRIER, Val_unit);
  }
  if (raise_kind != 0 && dom->backtrace_active) {
    *--sp = (value)(pc - 1);
    vorn_stash_backtrace(accu, sp, raise_kind == 2);
  }
raise_to_handler:
  if (dom->trap_sp_off <= 0) {
    sp = Stack_high(Stack) + dom->trap_sp_off;
    pc = (code_t)sp[0];
    dom->trap_sp_off = Long_val(sp[1]);
    env = sp[2];
    extra_args = Long_val(sp[3]);
    sp += 4;
    Next;
  }
  if (Stack_parent(Stack) != nullptr) {
    // The exception leaves a fiber: its parent goes on with the handle_exn closure.
    stack_info *child = Stack;
    stack_info *parent = Stack_parent(child);
    value handler = Stack_handle_exception(child);
    child->sp = sp;
    dom->current_stack = parent;
    vorn_free_stack(child);
    sp = parent->sp;
    dom->trap_sp_off = Long_val(sp[0]);
    extra_args = Long_val(sp[1]);
    sp[1] = accu;
    sp++;
    accu = handler;
    Apply_accu;
  }
  // No handler in this activation.
  dom->external_raise = act->saved_external_raise;
  dom->trap_sp_off = act->saved_trap_sp_off;
  Stack->sp = Stack_high(Stack) - act->saved_depth;
  return Make_exception_result(accu);

  // An exception raised by the runtime: the frame of the instruction that called out is on top.
raise_from_runtime:
  sp = Stack->sp;
  accu = act->exn_bucket;
  if (dom->trap_barrier_block == Stack->id && dom->trap_sp_off >= dom->trap_barrier_off)
    vorn_debugger(TRAP_BARRIER, Val_unit);
  if (dom->backtrace_active) vorn_stash_backtrace(accu, sp, 0);
  goto raise_to_handler;

#undef Instruct
#undef Next
#undef Stack
#undef Young_limit_reached
#undef Word
#undef Setup_for_c_call
#undef Restore_after_c_call
#undef Alloc_small
#undef Apply_accu
#undef Branch_if
#undef Apply_n
#undef Return_popped
}

// The initialisation call: the jump table, the interpreter's own code and roots, callbacks.
static void init_interpreter() {
  run(nullptr, false);
  vorn_register_code_fragment((char *)raise_unhandled_effect_code,
                              (char *)(raise_unhandled_effect_code + 3), DIGEST_IGNORE, nullptr);
  vorn_init_thread_code(interp_jumptable, nullptr);
  vorn_thread_code(raise_unhandled_effect_code, sizeof raise_unhandled_effect_code);
  value clos = vorn_alloc_small(2, Closure_tag);
  Code_val(clos) = raise_unhandled_effect_code;
  Closinfo_val(clos) = Make_closinfo(0, 2);
  raise_unhandled_effect = clos;
  vorn_register_generational_global_root(&raise_unhandled_effect);
  vorn_global_data = Val_unit;
  vorn_register_generational_global_root(&vorn_global_data);
  vorn_init_callbacks();
}

// Windows keeps the stack aligned on 4 bytes only; this file is built for 16 (CMakeLists.txt).
#ifdef _WIN32
__attribute__((force_align_arg_pointer))
#endif
value vorn_bytecode_interpreter(code_t prog, asize_t, value initial_env,
                                intnat initial_extra_args) {
  if (prog == nullptr) {
    init_interpreter();
    return Val_unit;
  }
  vorn_domain_state *d = vorn_domain_state_checked();
  activation act;
  act.exn_bucket = Val_unit;
  act.ctx.exn_bucket = &act.exn_bucket;
  act.ctx.local_roots = d->local_roots;
  act.saved_trap_sp_off = d->trap_sp_off;
  act.saved_depth = (asize_t)(Stack_high(d->current_stack) - d->current_stack->sp);
  act.saved_external_raise = d->external_raise;
  act.prog = prog;
  act.initial_env = initial_env;
  act.initial_extra_args = initial_extra_args;
  if (setjmp(act.ctx.jmp)) return run(&act, true);
  d->external_raise = &act.ctx;
  d->trap_sp_off = 1;
  return run(&act, false);
}
