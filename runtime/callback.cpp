// Callbacks into bytecode from the runtime, and the named-value table.
//
// A callback runs the closure in a nested interpreter activation on the current fiber, above
// the frames of the activation that called the primitive. It pushes the arguments and a
// return frame pointing at callback_code (one STOP), so that the callee's final RETURN ends
// the nested activation. The nested activation starts without traps (trap_sp_off 1), so an
// exception it does not handle comes back as an exception result.
#include "vorn/callback.h"

#include <cstring>

#include "vorn/alloc.h"
#include "vorn/codefrag.h"
#include "vorn/domain.h"
#include "vorn/fail.h"
#include "vorn/fiber.h"
#include "vorn/fix_code.h"
#include "vorn/roots.h"
#include "vorn/instruct.h"
#include "vorn/interp.h"
#include "vorn/memory.h"
#include "vorn/platform.h"
#include "vorn/roots.h"

static opcode_t callback_code[] = {STOP};

void vorn_init_callbacks() {
  vorn_register_code_fragment((char *)callback_code, (char *)(callback_code + 1), DIGEST_IGNORE,
                              nullptr);
  vorn_thread_code(callback_code, sizeof callback_code);
}

value vorn_callbackN_exn(value closure, int narg, const value *args) {
  VORN_PARAM1(closure);
  VORN_LOCAL1(cont);
  vorn_domain_state *d = vorn_state;
  // The arguments, a return frame and the interpreter's reserve below sp.
  asize_t needed = (asize_t)narg + 3 + Stack_threshold_words;
  stack_info *stack = d->current_stack;
  if ((asize_t)(stack->sp - Stack_base(stack)) < needed && !vorn_try_realloc_stack(needed))
    vorn_raise_stack_overflow();
  stack = d->current_stack;
  value *sp = stack->sp - (narg + 3);
  stack->sp = sp;
  for (int i = 0; i < narg; i++) sp[i] = args[i];
  sp[narg] = (value)callback_code;
  sp[narg + 1] = Val_unit;
  sp[narg + 2] = Val_int(0);
  // Effects performed by the callback must not escape past the primitive: hide the parent.
  stack_info *parent = Stack_parent(stack);
  if (parent != nullptr) {
    cont = vorn_alloc_2(Cont_tag, Val_ptr(parent), Val_unit);
    Stack_parent(d->current_stack) = nullptr;
  }
  vorn_update_young_limit_after_c_call(d);
  value res = vorn_bytecode_interpreter(Code_val(closure), 0, closure, narg - 1);
  // An exception leaves the arguments and the frame on the stack; a return consumed them.
  if (Is_exception_result(res)) d->current_stack->sp += narg + 3;
  if (Is_block(cont)) Stack_parent(d->current_stack) = Ptr_val<stack_info>(Field(cont, 0));
  VORN_RETURN(res);
}

value vorn_callback_exn(value closure, value arg1) { return vorn_callbackN_exn(closure, 1, &arg1); }

value vorn_callback2_exn(value closure, value arg1, value arg2) {
  value args[] = {arg1, arg2};
  return vorn_callbackN_exn(closure, 2, args);
}

value vorn_callback3_exn(value closure, value arg1, value arg2, value arg3) {
  value args[] = {arg1, arg2, arg3};
  return vorn_callbackN_exn(closure, 3, args);
}

vorn_result vorn_callbackN_res(value closure, int narg, const value *args) {
  return Result_encoded(vorn_callbackN_exn(closure, narg, args));
}
vorn_result vorn_callback_res(value closure, value arg1) {
  return Result_encoded(vorn_callback_exn(closure, arg1));
}
vorn_result vorn_callback2_res(value closure, value arg1, value arg2) {
  return Result_encoded(vorn_callback2_exn(closure, arg1, arg2));
}
vorn_result vorn_callback3_res(value closure, value arg1, value arg2, value arg3) {
  return Result_encoded(vorn_callback3_exn(closure, arg1, arg2, arg3));
}

static value raise_if_exception(value res) {
  if (Is_exception_result(res)) vorn_raise(Extract_exception(res));
  return res;
}

value vorn_callbackN(value closure, int narg, const value *args) {
  return raise_if_exception(vorn_callbackN_exn(closure, narg, args));
}
value vorn_callback(value closure, value arg1) {
  return raise_if_exception(vorn_callback_exn(closure, arg1));
}
value vorn_callback2(value closure, value arg1, value arg2) {
  return raise_if_exception(vorn_callback2_exn(closure, arg1, arg2));
}
value vorn_callback3(value closure, value arg1, value arg2, value arg3) {
  return raise_if_exception(vorn_callback3_exn(closure, arg1, arg2, arg3));
}

// Named values: a hash table of 13 buckets, new records at the head of their bucket. Each
// record's value is a generational global root; the table is guarded by named_value_lock.

struct named_value {
  value val;
  named_value *next;
  char name[];
};

constexpr unsigned Named_value_size = 13;
static named_value *named_value_table[Named_value_size];
static vorn_plat_mutex named_value_lock = PTHREAD_MUTEX_INITIALIZER;

static unsigned hash_value_name(const char *name) {
  uint32_t h = 5381;
  for (; *name != 0; name++) h = h * 33 + (uint32_t)(int32_t)(signed char)*name;
  return h % Named_value_size;
}

static named_value *find_named_value(const char *name, unsigned h) {
  for (named_value *nv = named_value_table[h]; nv != nullptr; nv = nv->next)
    if (strcmp(name, nv->name) == 0) return nv;
  return nullptr;
}

VORN_PRIM value vorn_register_named_value(value vname, value val) {
  const char *name = String_val(vname);
  size_t namelen = strlen(name);
  unsigned h = hash_value_name(name);
  vorn_plat_lock_blocking(&named_value_lock);
  named_value *nv = find_named_value(name, h);
  if (nv != nullptr) {
    vorn_modify_generational_global_root(&nv->val, val);
  } else {
    nv = (named_value *)vorn_stat_alloc_noexc(sizeof(named_value) + namelen + 1);
    if (nv == nullptr) {
      vorn_plat_unlock(&named_value_lock);
      vorn_raise_out_of_memory();
    }
    memcpy(nv->name, name, namelen + 1);
    nv->val = val;
    nv->next = named_value_table[h];
    named_value_table[h] = nv;
    vorn_register_generational_global_root(&nv->val);
  }
  vorn_plat_unlock(&named_value_lock);
  return Val_unit;
}

const value *vorn_named_value(const char *name) {
  vorn_plat_lock_blocking(&named_value_lock);
  named_value *nv = find_named_value(name, hash_value_name(name));
  vorn_plat_unlock(&named_value_lock);
  return nv != nullptr ? &nv->val : nullptr;
}

void vorn_iterate_named_values(void (*f)(value val, const char *name)) {
  vorn_plat_lock_blocking(&named_value_lock);
  for (unsigned i = 0; i < Named_value_size; i++)
    for (named_value *nv = named_value_table[i]; nv != nullptr; nv = nv->next) f(nv->val, nv->name);
  vorn_plat_unlock(&named_value_lock);
}
