// Callbacks from the runtime into bytecode closures, and the table of named values.
#pragma once

#include "value.h"

// Registers and threads the one-word code (STOP) that every callback's return frame points
// at. Called by the interpreter's initialisation.
void vorn_init_callbacks();

// Apply a closure to arguments, in a nested interpreter activation on the current fiber.
// _exn: an encoded result (the value, or exn | 2); _res: the decoded result; plain: the value,
// an exception being raised again. Stack_overflow is raised in the caller when the fiber
// cannot hold the arguments.
value vorn_callbackN_exn(value closure, int narg, const value *args);
value vorn_callback_exn(value closure, value arg1);
value vorn_callback2_exn(value closure, value arg1, value arg2);
value vorn_callback3_exn(value closure, value arg1, value arg2, value arg3);
vorn_result vorn_callbackN_res(value closure, int narg, const value *args);
vorn_result vorn_callback_res(value closure, value arg1);
vorn_result vorn_callback2_res(value closure, value arg1, value arg2);
vorn_result vorn_callback3_res(value closure, value arg1, value arg2, value arg3);
value vorn_callbackN(value closure, int narg, const value *args);
value vorn_callback(value closure, value arg1);
value vorn_callback2(value closure, value arg1, value arg2);
value vorn_callback3(value closure, value arg1, value arg2, value arg3);

// Named values: values the program publishes to the runtime by name. The pointer returned by
// vorn_named_value stays valid, and later registrations of the name update it in place.
VORN_PRIM value vorn_register_named_value(value name, value val);
const value *vorn_named_value(const char *name);
void vorn_iterate_named_values(void (*f)(value val, const char *name));
