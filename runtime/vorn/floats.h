// Boxed floats and the float primitives that other parts of the runtime call.
#pragma once

#include "alloc.h"
#include "value.h"

// A new boxed float in the minor heap; inline, since every float primitive ends with one.
inline value vorn_copy_double(double d) {
  // The allocation can run a collection, so callers must read their boxed arguments into raw
  // doubles first. d itself is a plain double and is unaffected.
  value v = vorn_alloc_young(Double_wosize, Double_tag, VORN_DO_TRACK);
  // Fills the payload straight away, since the new block holds no meaningful number until this
  // store.
  Store_double_val(v, d);
  return v;
}

// Switches the C runtime to per-thread locales; every conversion then sets its own thread's
// numeric category to "C", so the decimal point is always '.'.
void vorn_init_locale();
void vorn_free_locale();

// Classification results.
enum : int {
  // The numbers are fixed explicitly because classification hands them out as values, so
  // renumbering would change what callers see. For example, 1.0 is normal and -0.0 is zero.
  FP_class_normal = 0,
  FP_class_subnormal = 1,
  FP_class_zero = 2,
  FP_class_infinite = 3,
  FP_class_nan = 4
};

// Unboxed companions of the primitives, for callers that hold raw doubles.
extern "C" {
double vorn_exp2(double x);
double vorn_log2(double x);
double vorn_cbrt(double x);
double vorn_hypot(double x, double y);
// Keeps precision near zero: for x = 1e-20 the result is about 1e-20, where exp(x) - 1 would round
// to 0.
double vorn_expm1(double x);
double vorn_log1p(double x);
double vorn_erf(double x);
double vorn_erfc(double x);
double vorn_asinh(double x);
double vorn_acosh(double x);
double vorn_atanh(double x);
double vorn_fma(double x, double y, double z);
double vorn_nextafter(double x, double y);
double vorn_round(double x);
double vorn_trunc(double x);
double vorn_copysign(double x, double y);
// Computes x * 2^n with n as a raw integer, where vorn_ldexp_float takes it as a value: 0.75 and 4
// give 12.
double vorn_ldexp_float_unboxed(double x, intnat n);
// The result is a raw integer, so it must be tagged before being used as a value, unlike that of
// vorn_float_compare.
intnat vorn_float_compare_unboxed(double f, double g);
value vorn_classify_float_unboxed(double x);
}
// Takes a raw double but returns a value. The sign bit is also set for -0.0, so this differs from
// testing x < 0.
VORN_PRIM value vorn_signbit(double x);

// Primitives.
VORN_PRIM value vorn_neg_float(value f);
VORN_PRIM value vorn_abs_float(value f);
VORN_PRIM value vorn_add_float(value f, value g);
VORN_PRIM value vorn_sub_float(value f, value g);
VORN_PRIM value vorn_mul_float(value f, value g);
VORN_PRIM value vorn_div_float(value f, value g);
VORN_PRIM value vorn_exp_float(value f);
VORN_PRIM value vorn_exp2_float(value f);
VORN_PRIM value vorn_expm1_float(value f);
VORN_PRIM value vorn_log_float(value f);
VORN_PRIM value vorn_log10_float(value f);
VORN_PRIM value vorn_log2_float(value f);
VORN_PRIM value vorn_log1p_float(value f);
VORN_PRIM value vorn_power_float(value f, value g);
VORN_PRIM value vorn_sqrt_float(value f);
VORN_PRIM value vorn_cbrt_float(value f);
VORN_PRIM value vorn_sin_float(value f);
VORN_PRIM value vorn_cos_float(value f);
VORN_PRIM value vorn_tan_float(value f);
VORN_PRIM value vorn_asin_float(value f);
VORN_PRIM value vorn_acos_float(value f);
VORN_PRIM value vorn_atan_float(value f);
VORN_PRIM value vorn_atan2_float(value f, value g);
VORN_PRIM value vorn_sinh_float(value f);
VORN_PRIM value vorn_cosh_float(value f);
VORN_PRIM value vorn_tanh_float(value f);
VORN_PRIM value vorn_asinh_float(value f);
VORN_PRIM value vorn_acosh_float(value f);
VORN_PRIM value vorn_atanh_float(value f);
VORN_PRIM value vorn_hypot_float(value f, value g);
VORN_PRIM value vorn_erf_float(value f);
VORN_PRIM value vorn_erfc_float(value f);
// The remainder takes the sign of f: -7.0 and 3.0 give -1.0.
VORN_PRIM value vorn_fmod_float(value f, value g);
VORN_PRIM value vorn_fma_float(value f, value g, value h);
VORN_PRIM value vorn_nextafter_float(value f, value g);
VORN_PRIM value vorn_round_float(value f);
VORN_PRIM value vorn_trunc_float(value f);
// Rounds toward minus infinity, so -2.5 gives -3.0, where vorn_trunc_float gives -2.0.
VORN_PRIM value vorn_floor_float(value f);
VORN_PRIM value vorn_ceil_float(value f);
VORN_PRIM value vorn_copysign_float(value f, value g);
VORN_PRIM value vorn_signbit_float(value f);
VORN_PRIM value vorn_ldexp_float(value f, value n);
// Both results share the one returned value: 12.0 splits into 0.75 and the exponent 4.
VORN_PRIM value vorn_frexp_float(value f);
VORN_PRIM value vorn_modf_float(value f);
VORN_PRIM value vorn_int_of_float(value f);
VORN_PRIM value vorn_float_of_int(value n);
// With a NaN operand this is false and vorn_neq_float is true, even when both operands are the
// same NaN.
VORN_PRIM value vorn_eq_float(value f, value g);
VORN_PRIM value vorn_neq_float(value f, value g);
VORN_PRIM value vorn_lt_float(value f, value g);
VORN_PRIM value vorn_le_float(value f, value g);
VORN_PRIM value vorn_gt_float(value f, value g);
VORN_PRIM value vorn_ge_float(value f, value g);
VORN_PRIM value vorn_float_compare(value f, value g);
VORN_PRIM value vorn_classify_float(value f);
VORN_PRIM value vorn_format_float(value fmt, value arg);
VORN_PRIM value vorn_hexstring_of_float(value arg, value vprec, value vstyle);
VORN_PRIM value vorn_float_of_string(value vs);
