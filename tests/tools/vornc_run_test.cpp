// Compiled programs run on a reference model of the bytecode machine: a direct reading of the
// instruction set (values, closures with infix pointers, frames, traps, fibers for effects)
// and the few primitives the library and the benchmarks call, with channels writing to
// strings. It checks what the generated code computes, independently of the runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "compiler.h"
#include "exec_image.h"
#include "linker.h"
#include "program_test.h"

namespace {

using vorntool::opcode;

// Declared ahead because values point to blocks and blocks hold values.
struct block;
// A machine value: an integer, a reference to a block, or a reference into a closure block shared
// by several functions. Copying a value shares the block, so a store through one copy is seen
// through the others.
struct val {
  int32_t n = 0;                 // the integer, when b is null
  std::shared_ptr<block> b;
  int ofs = 0;                   // an infix pointer: the field where this function starts
  bool is_int() const { return !b; }
};

// The tag tells which store is in use: strings keep their bytes in s, floats their numbers in d,
// and other blocks their fields in f.
struct block {
  int tag = 0;
  std::vector<val> f;
  std::string s;                 // strings (tag 252)
  std::vector<double> d;         // boxed double (253) and float arrays (254)
  ~block();
};

// Long lists and deep trees are released without recursion.
block::~block() {
  std::vector<std::shared_ptr<block>> pending;
  // Takes over the blocks that have no other owner. Moving the pointer out leaves the field null,
  // so its own destruction has nothing to release; a shared block merely loses one count later.
  auto take = [&](std::vector<val> &fields) {
    for (auto &v : fields)
      if (v.b && v.b.use_count() == 1) pending.push_back(std::move(v.b));
  };
  take(f);
  while (!pending.empty()) {
    // The children of b are moved to pending before b itself goes, so its destructor finds no
    // block to follow. The depth stays constant for a list of a hundred thousand cells.
    std::shared_ptr<block> b = std::move(pending.back());
    pending.pop_back();
    take(b->f);
  }
}

// Wraps to a signed 31-bit integer: the left shift drops the top bit and the arithmetic right
// shift copies bit 30 into the sign. For example 1073741824 (2^30) becomes -1073741824. Integer
// results pass through here, which is what gives the model the overflow of the machine.
val num(int64_t x) { return {int32_t(uint32_t(x) << 1) >> 1, nullptr, 0}; }
// The fields start as the integer 0, so slots that are not filled later, such as field 1 of a
// closure, have a defined value.
val make(int tag, size_t n) {
  val v;
  v.b = std::make_shared<block>();
  v.b->tag = tag;
  v.b->f.resize(n, num(0));
  return v;
}
val str(const std::string &s) { val v = make(252, 0); v.b->s = s; return v; }
val dbl(double x) { val v = make(253, 0); v.b->d = {x}; return v; }
// Indexes from the place v points to, so field 0 of an infix pointer is the code of that function
// and not that of the block's first one. v has to be a block; an index past the end throws
// std::out_of_range, which ends the run instead of being handled as a program exception.
val &fld(const val &v, int k) { return v.b->f.at(size_t(v.ofs + k)); }
// Physical equality: integers by value, blocks by identity. Two functions of one recursive group
// share a block and differ by their offset.
bool same(const val &a, const val &b) {
  return a.is_int() ? b.is_int() && a.n == b.n : a.b == b.b && a.ofs == b.ofs;
}

// Copies the linker's data tree into fresh blocks, field by field. A kind that the model has no
// value for stops the run at once.
val of_data(const vorntool::data &d) {
  using vorntool::data_kind;
  switch (d->kind) {
  case data_kind::integer: return num(d->integer);
  case data_kind::string: return str(d->bytes);
  case data_kind::float_: return dbl(d->number);
  case data_kind::block: {
    val v = make(d->tag, d->fields.size());
    for (size_t i = 0; i < d->fields.size(); i++) v.b->f[i] = of_data(d->fields[i]);
    return v;
  }
  default: throw std::runtime_error("unexpected global data");
  }
}

// An exception of the program. It travels as a C++ exception from an instruction or primitive to
// the loop in run, which turns it into a jump to a handler.
struct raised { val exn; };
// Thrown by the exit primitive; run does not catch it, so it reaches run_program with the status.
struct exited { int status; };

// A stack with its own chain of traps. A fiber gets a parent when it is resumed and loses it when
// it performs an effect or ends, so a null parent marks either the main fiber or one that is not
// running.
struct fiber {
  int id = 0;
  std::vector<val> stack;
  int trap = -1;                      // index of the innermost trap frame, or -1
  // The closures called on the parent when the fiber returns a value, lets an exception out or
  // performs an effect.
  val handle_value, handle_exn, handle_effect;
  std::shared_ptr<fiber> parent;
};

// The loop in run holds the registers (program counter, accumulator, environment, extra arguments)
// as local variables, and the helpers for raising and for effects get them by reference. What
// outlives an instruction elsewhere is here: code, globals, output and the fibers, of which cur
// supplies the stack in use.
struct machine {
  std::vector<uint32_t> code;
  std::vector<std::string> prim_names;
  val globals;
  // Values the program registered by name; the effect code looks up its two exceptions here.
  std::map<std::string, val> named;
  // Output collected by descriptor number: 1 is standard output and 2 standard error.
  std::string out[3];
  std::vector<std::string> argv{"prog"};
  std::shared_ptr<fiber> cur = std::make_shared<fiber>();
  std::map<int, std::shared_ptr<fiber>> fibers;  // live fibers by number
  // Numbers start at 1 because 0 stands for a continuation already used.
  int next_fiber = 1;

  std::vector<val> &stk() { return cur->stack; }
  // Counts from the top of the stack, which is the end of the vector: sp(0) is the last value
  // pushed.
  val &sp(size_t k) { return stk().at(stk().size() - 1 - k); }
  void push(const val &v) { stk().push_back(v); }
  val pop() { val v = stk().back(); stk().pop_back(); return v; }
  void popn(size_t k) { stk().resize(stk().size() - k); }

  // Builds from the last element backwards, each cell pointing to the list made so far; the empty
  // list is the integer 0.
  val list_of(const std::vector<val> &xs) {
    val l = num(0);
    for (size_t i = xs.size(); i-- > 0;) { val c = make(0, 2); c.b->f = {xs[i], l}; l = c; }
    return l;
  }
  // Raises the exception whose constructor is in the given slot of the global data, with text as
  // its argument. It never returns, so callers need no return after it.
  [[noreturn]] void fail_with(int slot, const std::string &text) {
    val e = make(0, 2);
    e.b->f = {globals.b->f[size_t(slot)], str(text)};
    throw raised{e};
  }
  // Structural equality, walking the fields in step. An integer equals only the same integer; two
  // blocks need the same tag, string, numbers and field count before their fields are compared.
  static bool equal(const val &a, const val &b) {
    if (a.is_int() || b.is_int()) return same(a, b);
    if (a.b->tag != b.b->tag || a.b->s != b.b->s || a.b->d != b.b->d || a.b->f.size() != b.b->f.size())
      return false;
    for (size_t i = 0; i < a.b->f.size(); i++)
      if (!equal(a.b->f[i], b.b->f[i])) return false;
    return true;
  }
  static std::string c_format(const std::string &fmt, int32_t n) {
    char buf[64];
    char conv = fmt.back();
    // These conversions show the bit pattern, so the sign extension beyond 31 bits is masked off:
    // -1 with %x prints 7fffffff, not ffffffff.
    bool logical = conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o';
    snprintf(buf, sizeof buf, fmt.c_str(), logical ? int32_t(uint32_t(n) & 0x7FFFFFFF) : n);
    return buf;
  }

  // Runs a primitive by name on its arguments, a[0] being the first. A program exception is thrown
  // as raised; an unknown name throws std::runtime_error, so a test that needs a further primitive
  // fails by naming it.
  val primitive(const std::string &name, std::vector<val> &a) {
    static const std::map<std::string, std::function<double(double, double)>> floats = {
        {"vorn_add_float", [](double x, double y) { return x + y; }},
        {"vorn_sub_float", [](double x, double y) { return x - y; }},
        {"vorn_mul_float", [](double x, double y) { return x * y; }},
        {"vorn_div_float", [](double x, double y) { return x / y; }}};
    if (auto f = floats.find(name); f != floats.end()) return dbl(f->second(a[0].b->d[0], a[1].b->d[0]));
    if (name == "vorn_neg_float") return dbl(-a[0].b->d[0]);
    if (name == "vorn_sqrt_float") return dbl(std::sqrt(a[0].b->d[0]));
    if (name == "vorn_eq_float") return num(a[0].b->d[0] == a[1].b->d[0]);
    if (name == "vorn_lt_float") return num(a[0].b->d[0] < a[1].b->d[0]);
    if (name == "vorn_float_of_string") return dbl(std::strtod(a[0].b->s.c_str(), nullptr));
    if (name == "vorn_format_float") {
      char buf[64];
      snprintf(buf, sizeof buf, a[0].b->s.c_str(), a[1].b->d[0]);
      return str(buf);
    }
    if (name == "vorn_format_int") return str(c_format(a[0].b->s, a[1].n));
    if (name == "vorn_int_of_string") {
      char *end = nullptr;
      // Base 0 lets the prefix choose the base. The text must be used up completely: "12ab" stops
      // at the a and raises, as does an empty string.
      long v = std::strtol(a[0].b->s.c_str(), &end, 0);
      if (a[0].b->s.empty() || *end) fail_with(2, "int_of_string");
      return num(v);
    }
    if (name == "vorn_ml_open_descriptor_in" || name == "vorn_ml_open_descriptor_out") {
      // A channel is a block holding its descriptor number, which the output primitives use as
      // index into out.
      val ch = make(255, 1);
      ch.b->f[0] = a[0];
      return ch;
    }
    if (name == "vorn_ml_output") {
      // The arguments are channel, string, start and length.
      out[fld(a[0], 0).n] += a[1].b->s.substr(size_t(a[2].n), size_t(a[3].n));
      return num(0);
    }
    if (name == "vorn_ml_output_char") { out[fld(a[0], 0).n] += char(a[1].n); return num(0); }
    // Output goes straight to the strings, so flushing has nothing to do; of these three names
    // only the registration has an effect.
    if (name == "vorn_ml_flush" || name == "vorn_register_named_value" ||
        name == "vorn_record_backtrace")
      return name == "vorn_register_named_value" ? (named[a[0].b->s] = a[1], num(0)) : num(0);
    if (name == "vorn_ml_out_channels_list") return list_of({});
    if (name == "vorn_ml_string_length" || name == "vorn_ml_bytes_length")
      return num(int64_t(a[0].b->s.size()));
    if (name == "vorn_create_bytes") { val v = str(std::string(size_t(a[0].n), '\0')); return v; }
    if (name == "vorn_blit_string" || name == "vorn_blit_bytes") {
      // Source, its start, destination, its start, length. Both may be the same bytes with
      // overlapping ranges, hence memmove.
      std::memmove(&a[2].b->s[size_t(a[3].n)], &a[0].b->s[size_t(a[1].n)], size_t(a[4].n));
      return num(0);
    }
    if (name == "vorn_fill_bytes") {
      std::memset(&a[0].b->s[size_t(a[1].n)], a[3].n, size_t(a[2].n));
      return num(0);
    }
    if (name == "vorn_string_equal") return num(a[0].b->s == a[1].b->s);
    if (name == "vorn_hash")  // any hash consistent with structural equality will do here
      return num(a[3].is_int() ? a[3].n & 0x3FFFFFFF
                               : int32_t(std::hash<std::string>()(a[3].b->s) & 0x3FFFFFFF));
    if (name == "vorn_equal") return num(equal(a[0], a[1]));
    if (name == "vorn_obj_tag") return num(a[0].is_int() ? 1000 : a[0].b->tag);
    if (name == "vorn_make_vect") {
      val v = make(0, size_t(a[0].n));
      for (auto &x : v.b->f) x = a[1];
      return v;
    }
    // One unsigned comparison rejects both ends: an index of -1 becomes 4294967295. The unchecked
    // access below is then reached with a valid index.
    if ((name == "vorn_array_get" || name == "vorn_array_set") &&
        uint32_t(a[1].n) >= a[0].b->f.size())
      fail_with(3, "index out of bounds");
    if (name == "vorn_array_unsafe_get" || name == "vorn_array_get") return fld(a[0], a[1].n);
    if (name == "vorn_array_unsafe_set" || name == "vorn_array_set") {
      fld(a[0], a[1].n) = a[2];
      return num(0);
    }
    if (name == "vorn_sys_argv") {
      val v = make(0, argv.size());
      for (size_t i = 0; i < argv.size(); i++) v.b->f[i] = str(argv[i]);
      return v;
    }
    if (name == "vorn_sys_executable_name") return str(argv[0]);
    if (name == "vorn_sys_const_ostype_win32" || name == "vorn_sys_const_ostype_cygwin") return num(0);
    if (name == "vorn_sys_const_ostype_unix") return num(1);
    if (name == "vorn_sys_const_word_size") return num(32);
    if (name == "vorn_sys_exit") throw exited{a[0].n};
    if (name == "vorn_unix_startup" || name == "vorn_unix_cleanup") return num(0);
    if (name == "vorn_unix_filedescr_of_fd") return a[0];
    // Makes a fiber that is not yet running and returns its number, the form in which programs
    // pass fibers around. The single word on its stack takes the place of the saved trap index:
    // resume reads -1 from it and then overwrites it with the argument of the body.
    if (name == "vorn_alloc_stack") {
      auto f = std::make_shared<fiber>();
      f->handle_value = a[0];
      f->handle_exn = a[1];
      f->handle_effect = a[2];
      f->stack.push_back(num(-1));  // no trap frame yet
      f->id = next_fiber++;
      // The table keeps suspended fibers alive, since programs hold just their numbers.
      fibers[f->id] = f;
      return num(f->id);
    }
    // Takes the fiber out of a continuation and leaves 0 behind, so a second use gets 0 and resume
    // raises for it.
    if (name == "vorn_continuation_use_noexc") {
      val taken = fld(a[0], 0);
      fld(a[0], 0) = num(0);
      return taken;
    }
    throw std::runtime_error("primitive not modelled: " + name);
  }

  // Control moves to the code of closure accu.
  void apply(int &pc, val &env, const val &accu) {
    env = accu;
    pc = fld(accu, 0).n;
  }

  // Runs until STOP. The register extra counts the arguments on the stack beyond the first one of
  // the current call.
  int run(int pc = 0) {
    val accu = num(0), env = make(0, 0);
    int32_t extra = 0;
    // Displacements count from the word they are stored in: an operand of -3 in word 10 leads to
    // word 7.
    auto target = [&](int word) { return word + int32_t(code[size_t(word)]); };
    for (long steps = 0;; steps++) {
      // A miscompiled loop ends as a test failure instead of hanging.
      if (steps > 400000000) throw std::runtime_error("the program does not end");
      int at = pc;
      auto op = opcode(code.at(size_t(pc++)));
      auto arg = [&]() { return int32_t(code[size_t(pc++)]); };
      // The try is inside the loop so that execution goes on after a handled exception. If no
      // handler exists, raise throws again from the catch clause and leaves run.
      try {
        switch (op) {
// The pushed accumulator counts as a slot: PUSHACC1 reads what ACC0 would have read before the
// push.
#define ACCN(k) case opcode::ACC##k: accu = sp(k); break; \
                case opcode::PUSHACC##k: push(accu); accu = sp(k); break;
        ACCN(1) ACCN(2) ACCN(3) ACCN(4) ACCN(5) ACCN(6) ACCN(7)
        case opcode::ACC0: accu = sp(0); break;
        case opcode::ACC: accu = sp(size_t(arg())); break;
        case opcode::PUSH: case opcode::PUSHACC0: push(accu); break;
        case opcode::PUSHACC: push(accu); accu = sp(size_t(arg())); break;
        case opcode::POP: popn(size_t(arg())); break;
        case opcode::ASSIGN: sp(size_t(arg())) = accu; accu = num(0); break;
        case opcode::ENVACC1: accu = fld(env, 1); break;
        case opcode::ENVACC2: accu = fld(env, 2); break;
        case opcode::ENVACC3: accu = fld(env, 3); break;
        case opcode::ENVACC4: accu = fld(env, 4); break;
        case opcode::ENVACC: accu = fld(env, arg()); break;
        case opcode::PUSHENVACC1: push(accu); accu = fld(env, 1); break;
        case opcode::PUSHENVACC2: push(accu); accu = fld(env, 2); break;
        case opcode::PUSHENVACC3: push(accu); accu = fld(env, 3); break;
        case opcode::PUSHENVACC4: push(accu); accu = fld(env, 4); break;
        case opcode::PUSHENVACC: push(accu); accu = fld(env, arg()); break;
        // Pushes the return frame ahead of the arguments, for calls with more than three. The
        // order is extra, environment, return address, and RETURN pops them in reverse.
        case opcode::PUSH_RETADDR: {
          int t = target(pc);
          pc++;
          push(num(extra)); push(env); push(num(t));
          break;
        }
        case opcode::APPLY: extra = arg() - 1; apply(pc, env, accu); break;
        // The arguments are already on the stack when the frame is made, so they are lifted off,
        // the frame is pushed, and they go back in the same order on top of it.
        case opcode::APPLY1: case opcode::APPLY2: case opcode::APPLY3: {
          size_t n = size_t(int(op) - int(opcode::APPLY1) + 1);
          std::vector<val> args(stk().end() - long(n), stk().end());
          popn(n);
          push(num(extra)); push(env); push(num(pc));
          stk().insert(stk().end(), args.begin(), args.end());
          extra = int32_t(n) - 1;
          apply(pc, env, accu);
          break;
        }
        case opcode::APPTERM: case opcode::APPTERM1: case opcode::APPTERM2: case opcode::APPTERM3: {
          size_t n = op == opcode::APPTERM ? size_t(arg()) : size_t(int(op) - int(opcode::APPTERM1) + 1);
          size_t s = size_t(arg());
          // The new arguments are saved first, since the s slots removed next include them. No
          // frame is pushed: the callee returns to the caller of this function.
          std::vector<val> args(stk().end() - long(n), stk().end());
          popn(s);
          stk().insert(stk().end(), args.begin(), args.end());
          // Arguments still waiting for the result of the present function stay counted: with
          // extra 1 and a tail call of two arguments the callee sees extra 2.
          extra += int32_t(n) - 1;
          apply(pc, env, accu);
          break;
        }
        case opcode::RETURN:
          popn(size_t(arg()));
          // Arguments are left over, so the result must be a function, and it is applied to them.
          // Otherwise the function returns, either out of a finished fiber or through the frame on
          // the stack.
          if (extra > 0) {
            extra--;
            apply(pc, env, accu);
          } else if (!return_from_fiber(pc, env, extra, accu)) {
            pc = pop().n; env = pop(); extra = pop().n;
          }
          break;
        // Entry of a partial application: puts the saved arguments back on top of the new ones and
        // restores the original environment. Its block has the code in field 0, the original
        // closure in field 2 and the arguments from field 3; pushing the last one first leaves the
        // first on top.
        case opcode::RESTART: {
          int k = int(env.b->f.size()) - 3;
          for (int i = k - 1; i >= 0; i--) push(fld(env, 3 + i));
          env = fld(env, 2);
          extra += k;
          break;
        }
        case opcode::GRAB: {
          int n = arg();
          if (extra >= n) { extra -= n; break; }
          // Too few arguments: the a present ones are packed into a closure that is returned like
          // a result. For a function of three parameters called with one, n is 2, extra is 0 and a
          // is 1, giving a block of four fields.
          int a = extra + 1;
          val c = make(247, size_t(a + 3));
          // After reading its operand the counter is two words past the start of GRAB, so pc - 3
          // is the word before it. A RESTART has to stand there, and it is where a later call
          // enters.
          c.b->f[0] = num(pc - 3);
          c.b->f[2] = env;
          for (int i = 0; i < a; i++) c.b->f[size_t(3 + i)] = sp(size_t(i));
          popn(size_t(a));
          accu = c;
          if (!return_from_fiber(pc, env, extra, accu)) { pc = pop().n; env = pop(); extra = pop().n; }
          break;
        }
        case opcode::CLOSURE: {
          int nv = arg();
          int t = target(pc);
          pc++;
          // The first captured value is in the accumulator and the others on the stack. Pushing it
          // lets them be copied in one loop, from field 2 on; this is why ENVACC2 reads the first.
          if (nv > 0) push(accu);
          val c = make(247, size_t(nv + 2));
          c.b->f[0] = num(t);
          for (int i = 0; i < nv; i++) c.b->f[size_t(2 + i)] = sp(size_t(i));
          popn(size_t(nv));
          accu = c;
          break;
        }
        case opcode::CLOSUREREC: {
          int nf = arg(), nv = arg();
          // The targets of a recursive group are all relative to the first word of the table, not
          // each to its own word.
          int first = pc;
          pc += nf;
          if (nv > 0) push(accu);
          // Function k has its code in field 3 * k, and the captured values follow from field 3 *
          // nf - 1. Two functions with one captured value take six fields: code in 0 and 3, the
          // value in 5.
          val c = make(247, size_t(3 * nf - 1 + nv));
          for (int k = 0; k < nf; k++) c.b->f[size_t(3 * k)] = num(first + int32_t(code[size_t(first + k)]));
          for (int i = 0; i < nv; i++) c.b->f[size_t(3 * nf - 1 + i)] = sp(size_t(i));
          popn(size_t(nv));
          accu = c;
          push(accu);
          // The functions are left on the stack in order, the last on top; those after the first
          // are infix pointers into the same block.
          for (int k = 1; k < nf; k++) push({0, c.b, 3 * k});
          break;
        }
        // Siblings in a recursive group are three fields apart, so adding to or subtracting from
        // the offset reaches them without a captured reference.
        case opcode::OFFSETCLOSUREM3: accu = {0, env.b, env.ofs - 3}; break;
        case opcode::OFFSETCLOSURE0: accu = env; break;
        case opcode::OFFSETCLOSURE3: accu = {0, env.b, env.ofs + 3}; break;
        case opcode::OFFSETCLOSURE: accu = {0, env.b, env.ofs + arg()}; break;
        case opcode::PUSHOFFSETCLOSUREM3: push(accu); accu = {0, env.b, env.ofs - 3}; break;
        case opcode::PUSHOFFSETCLOSURE0: push(accu); accu = env; break;
        case opcode::PUSHOFFSETCLOSURE3: push(accu); accu = {0, env.b, env.ofs + 3}; break;
        case opcode::PUSHOFFSETCLOSURE: push(accu); accu = {0, env.b, env.ofs + arg()}; break;
        case opcode::GETGLOBAL: accu = fld(globals, arg()); break;
        case opcode::PUSHGETGLOBAL: push(accu); accu = fld(globals, arg()); break;
        case opcode::GETGLOBALFIELD: { int n = arg(); accu = fld(fld(globals, n), arg()); break; }
        case opcode::PUSHGETGLOBALFIELD: { push(accu); int n = arg(); accu = fld(fld(globals, n), arg()); break; }
        case opcode::ATOM0: accu = make(0, 0); break;
        case opcode::PUSHATOM0: push(accu); accu = make(0, 0); break;
        case opcode::MAKEBLOCK: case opcode::MAKEBLOCK1: case opcode::MAKEBLOCK2: case opcode::MAKEBLOCK3: {
          // The general form has its size before the tag, so the size must be read first. Field 0
          // comes from the accumulator, field 1 from the top of the stack.
          size_t n = op == opcode::MAKEBLOCK ? size_t(arg()) : size_t(int(op) - int(opcode::MAKEBLOCK1) + 1);
          val b = make(arg(), n);
          b.b->f[0] = accu;
          for (size_t i = 1; i < n; i++) b.b->f[i] = sp(i - 1);
          popn(n - 1);
          accu = b;
          break;
        }
        case opcode::MAKEFLOATBLOCK: {
          size_t n = size_t(arg());
          val b = make(254, 0);
          b.b->d.push_back(accu.b->d[0]);
          for (size_t i = 1; i < n; i++) b.b->d.push_back(sp(i - 1).b->d[0]);
          popn(n - 1);
          accu = b;
          break;
        }
        case opcode::GETFIELD0: accu = fld(accu, 0); break;
        case opcode::GETFIELD1: accu = fld(accu, 1); break;
        case opcode::GETFIELD2: accu = fld(accu, 2); break;
        case opcode::GETFIELD3: accu = fld(accu, 3); break;
        case opcode::GETFIELD: accu = fld(accu, arg()); break;
        case opcode::GETFLOATFIELD: accu = dbl(accu.b->d.at(size_t(arg()))); break;
        // The block is in the accumulator and the new value on the stack; the accumulator then
        // holds the unit value 0.
        case opcode::SETFIELD0: case opcode::SETFIELD1: case opcode::SETFIELD2: case opcode::SETFIELD3:
          fld(accu, int(op) - int(opcode::SETFIELD0)) = pop(); accu = num(0); break;
        case opcode::SETFIELD: fld(accu, arg()) = pop(); accu = num(0); break;
        case opcode::SETFLOATFIELD: accu.b->d.at(size_t(arg())) = pop().b->d[0]; accu = num(0); break;
        case opcode::VECTLENGTH:
          accu = num(accu.b->tag == 254 ? int64_t(accu.b->d.size()) : int64_t(accu.b->f.size()));
          break;
        case opcode::GETVECTITEM: accu = fld(accu, pop().n); break;
        // The index lies above the value on the stack and must be popped first.
        case opcode::SETVECTITEM: { int i = pop().n; fld(accu, i) = pop(); accu = num(0); break; }
        case opcode::GETSTRINGCHAR: accu = num((unsigned char)accu.b->s.at(size_t(pop().n))); break;
        case opcode::SETBYTESCHAR: {
          int i = pop().n;
          accu.b->s.at(size_t(i)) = char(pop().n);
          accu = num(0);
          break;
        }
        case opcode::BRANCH: pc = target(pc); break;
        // Only the integer 0 counts as false, so a block takes the branch.
        case opcode::BRANCHIF: pc = !same(accu, num(0)) ? target(pc) : pc + 1; break;
        case opcode::BRANCHIFNOT: pc = same(accu, num(0)) ? target(pc) : pc + 1; break;
        case opcode::SWITCH: {
          uint32_t sizes = code[size_t(pc++)];
          // The low half of the sizes word is the number of integer cases, and block tags follow
          // them in the table. With 131074 (two and two) a block of tag 1 uses entry 2 + 1 = 3.
          // The displacement counts from the start of the table.
          int entry = accu.is_int() ? accu.n : int(sizes & 0xFFFF) + accu.b->tag;
          pc = pc + int32_t(code.at(size_t(pc + entry)));
          break;
        }
        case opcode::BOOLNOT: accu = num(same(accu, num(0))); break;
        case opcode::PUSHTRAP: {
          int t = target(pc);
          pc++;
          // A trap frame has four words: extra, environment, the previous trap and the handler's
          // address on top. The previous index links the frames, and cur->trap gives the position
          // of the topmost word.
          push(num(extra)); push(env); push(num(cur->trap)); push(num(t));
          cur->trap = int(stk().size()) - 1;
          break;
        }
        // The trap frame must be on top again here; sp(1) is the previous trap index.
        case opcode::POPTRAP: cur->trap = sp(1).n; popn(4); break;
        case opcode::RAISE: case opcode::RERAISE: case opcode::RAISE_NOTRACE: throw raised{accu};
        case opcode::CHECK_SIGNALS: break;
        case opcode::C_CALL1: case opcode::C_CALL2: case opcode::C_CALL3: case opcode::C_CALL4:
        case opcode::C_CALL5: case opcode::C_CALLN: {
          size_t n = op == opcode::C_CALLN ? size_t(arg()) : size_t(int(op) - int(opcode::C_CALL1) + 1);
          // The arguments stay on the stack until the primitive has returned. If it raises, the
          // stack is cut back with the trap instead.
          std::vector<val> args{accu};
          for (size_t i = 0; i + 1 < n; i++) args.push_back(sp(i));
          const std::string &name = prim_names.at(size_t(arg()));
          accu = primitive(name, args);
          popn(n - 1);
          break;
        }
        case opcode::CONST0: case opcode::CONST1: case opcode::CONST2: case opcode::CONST3:
          accu = num(int(op) - int(opcode::CONST0)); break;
        case opcode::CONSTINT: accu = num(arg()); break;
        case opcode::PUSHCONST0: case opcode::PUSHCONST1: case opcode::PUSHCONST2: case opcode::PUSHCONST3:
          push(accu); accu = num(int(op) - int(opcode::PUSHCONST0)); break;
        case opcode::PUSHCONSTINT: push(accu); accu = num(arg()); break;
        case opcode::NEGINT: accu = num(-int64_t(accu.n)); break;
// The left operand is the accumulator and the right one is popped. The 64-bit intermediates hold
// the sum or product of two 31-bit integers exactly, and num then wraps it.
#define BIN(name, expr) case opcode::name: { int64_t x = accu.n, y = pop().n; accu = num(expr); break; }
        // The logical right shift works on the 31-bit pattern: -1 shifted by 1 gives 1073741823.
        // The unsigned comparisons place negative numbers above the others.
        BIN(ADDINT, x + y) BIN(SUBINT, x - y) BIN(MULINT, x * y) BIN(ANDINT, x & y) BIN(ORINT, x | y)
        BIN(XORINT, x ^ y) BIN(LSLINT, x << (y & 31)) BIN(ASRINT, x >> (y & 31))
        BIN(LSRINT, int64_t((uint32_t(x) & 0x7FFFFFFF) >> (y & 31)))
        BIN(LTINT, x < y) BIN(LEINT, x <= y) BIN(GTINT, x > y) BIN(GEINT, x >= y)
        BIN(ULTINT, uint32_t(x) < uint32_t(y)) BIN(UGEINT, uint32_t(x) >= uint32_t(y))
        case opcode::DIVINT: case opcode::MODINT: {
          int64_t x = accu.n, y = pop().n;
          // This exception has no arguments, so its constructor in the global data is itself the
          // exception value.
          if (y == 0) throw raised{fld(globals, 5)};
          accu = num(op == opcode::DIVINT ? x / y : x % y);
          break;
        }
        case opcode::EQ: accu = num(same(accu, pop())); break;
        case opcode::NEQ: accu = num(!same(accu, pop())); break;
        case opcode::OFFSETINT: accu = num(int64_t(accu.n) + arg()); break;
        case opcode::ISINT: accu = num(accu.is_int()); break;
        // A block's untagged word is half its address: far from the small constants compared.
#define CBR(name, cond) case opcode::name: { \
          int32_t i = arg(), x = accu.is_int() ? accu.n : 0x20000000; \
          pc = (cond) ? target(pc) : pc + 1; break; }
        // The constant is the left operand: BLTINT 3 branches when 3 < x. Being unsigned, BULTINT
        // 5 sends values above 5 and negative ones to its target with a single test.
        CBR(BEQ, i == x) CBR(BNEQ, i != x) CBR(BLTINT, i < x) CBR(BLEINT, i <= x)
        CBR(BGTINT, i > x) CBR(BGEINT, i >= x)
        CBR(BULTINT, uint32_t(i) < uint32_t(x)) CBR(BUGEINT, uint32_t(i) >= uint32_t(x))
        case opcode::STOP: return 0;
        case opcode::PERFORM: perform(pc, env, extra, accu); break;
        case opcode::RESUME: case opcode::RESUMETERM: resume(op, pc, env, extra, accu); break;
        case opcode::REPERFORMTERM: reperform(pc, env, extra, accu); break;
        // Not an exception of the program, so no handler in the compiled code can swallow it.
        default: throw std::runtime_error("instruction not modelled at " + std::to_string(at));
        }
      } catch (const raised &r) {
        raise(r.exn, pc, env, extra, accu);
      }
    }
  }

  // The raise sequence: to the innermost trap of the current fiber, or out of a fiber to its
  // exception handler on the parent; with neither, the exception leaves the program.
  void raise(const val &exn, int &pc, val &env, int32_t &extra, val &accu) {
    accu = exn;
    if (cur->trap >= 0) {
      // Drops whatever was pushed since the trap was set, leaving its frame on top, then pops the
      // frame in the reverse order of PUSHTRAP.
      stk().resize(size_t(cur->trap) + 1);
      pc = pop().n; cur->trap = pop().n; env = pop(); extra = pop().n;
      return;
    }
    // Nothing is left to handle it on the main fiber; run_program catches it and records the
    // constructor's name.
    if (!cur->parent) throw raised{exn};
    leave_fiber(cur->handle_exn, exn, pc, env, extra, accu);
  }

  // The current fiber ends with v: `handler`, its value or exception closure, gets v on the
  // parent, in place of the link words the parent left.
  void leave_fiber(val handler, const val &v, int &pc, val &env, int32_t &extra, val &accu) {
    switch_to_parent();
    // The parent's stack ends with its trap index above its extra count, as resume and reperform
    // left them. The slot of the count is reused for v, which becomes the handler's single
    // argument.
    cur->trap = pop().n;
    extra = sp(0).n;
    sp(0) = v;
    apply(pc, env, accu = handler);
  }

  // The current fiber is left for its parent, which becomes current; the link is cut.
  void switch_to_parent() {
    auto f = cur;
    cur = f->parent;
    // The cut link lets resume attach the fiber elsewhere later.
    f->parent = nullptr;
  }

  // A fiber's body returned accu: its value handler runs on the parent.
  bool return_from_fiber(int &pc, val &env, int32_t &extra, val &accu) {
    // A body is started without a return frame below it, so an empty stack after its locals are
    // removed means that it has finished. On the main fiber the answer is false.
    if (!cur->parent || !stk().empty()) return false;
    leave_fiber(cur->handle_value, val(accu), pc, env, extra, accu);
    return true;
  }

  // The parent's side of an effect: its link words become the handler's three arguments.
  void deliver(int &pc, val &env, int32_t &extra, val &accu, const val &eff, const val &k,
               const std::shared_ptr<fiber> &suspended) {
    cur->trap = pop().n;
    // Two more than the saved count, because the handler gets three arguments. The number of the
    // suspended fiber takes the old slot, then the continuation and the effect go on top, so the
    // effect is the first argument.
    extra = sp(0).n + 2;
    sp(0) = num(suspended->id);
    push(k);
    push(eff);
    apply(pc, env, accu = suspended->handle_effect);
  }

  void perform(int &pc, val &env, int32_t &extra, val &accu) {
    // Without a parent there is no handler, so the exception is raised at the place of the
    // perform, where the program may still catch it.
    if (!cur->parent) {
      val e = make(0, 2);
      e.b->f = {named.at("Effect.Unhandled"), accu};
      throw raised{e};
    }
    auto f = cur;
    // Saves the point of the perform as a return frame with the trap index above it. When the
    // fiber is resumed, the argument replaces the trap index, and the function applied to it
    // returns through this frame, so its result is the value of the perform.
    push(num(extra)); push(env); push(num(pc)); push(num(f->trap));
    val k = make(245, 2);
    // A continuation names the innermost and the outermost fiber of a suspended chain; at first
    // they are the same one.
    k.b->f = {num(f->id), num(f->id)};
    switch_to_parent();
    deliver(pc, env, extra, accu, val(accu), k, f);
  }

  void resume(opcode op, int &pc, val &env, int32_t &extra, val &accu) {
    // The accumulator holds the number of the fiber to run; the stack holds the function to apply
    // in it, its argument and the last fiber of the chain. They are copied before the slots go.
    val fn = sp(0), arg = sp(1), last = sp(2);
    if (op == opcode::RESUME) {
      popn(3);
      // An ordinary return frame, then the link words: an extra count of 0 and the trap index.
      // Once leave_fiber has used up the link words, the handler returns through the frame.
      push(num(extra)); push(env); push(num(pc)); push(num(0)); push(num(cur->trap));
    } else {
      popn(size_t(int32_t(code[size_t(pc++)])));
      // In tail position there is no frame to push; the link words keep the extra count of the
      // present call.
      push(num(extra)); push(num(cur->trap));
    }
    if (accu.is_int() && accu.n == 0) throw raised{named.at("Effect.Continuation_already_resumed")};
    auto s = fibers.at(accu.n);
    // The outermost fiber of the chain is attached to the current one, then the innermost runs. A
    // last fiber of 0 means the chain is just the fiber in the accumulator.
    fibers.at(last.n == 0 ? accu.n : last.n)->parent = cur;
    cur = s;
    // The top word is the saved trap index, or the -1 of a new fiber. It must be read before the
    // argument overwrites it.
    cur->trap = sp(0).n;
    sp(0) = arg;
    extra = 0;
    apply(pc, env, accu = fn);
  }

  void reperform(int &pc, val &env, int32_t &extra, val &accu) {
    val k = sp(0), last = sp(1);
    popn(size_t(int32_t(code[size_t(pc++)])));
    // The same link words as in a tail resume: when the inner chain is resumed and ends,
    // leave_fiber finds them on this fiber.
    push(num(extra)); push(num(cur->trap));
    if (!cur->parent) throw std::runtime_error("an effect without any handler: not modelled");
    auto h = cur;
    switch_to_parent();
    // The fiber that passes the effect on becomes the new outermost link of the chain. If fiber 2
    // performed under 1, then 2 gets 1 as parent again, field 1 of the continuation becomes 1, and
    // the handler on the parent of 1 is called.
    fibers.at(last.n)->parent = h;
    fld(k, 1) = num(h->id);
    deliver(pc, env, extra, accu, val(accu), k, h);
  }
};

struct outcome {
  std::string out, err;
  int status = 0;
  std::string uncaught;  // the constructor name of an uncaught exception
};

// The root of the source tree, found from the path of this file: the part before its last
// "/tests/".
const std::string root = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/"));

outcome run_program(const std::string &main, const std::vector<std::string> &args = {},
                    bool with_unix = false, const std::set<std::string> &absent = {}) {
  // The order of the files is the order of linking and of initialisation: library first, then the
  // program, and std_exit last so that it runs when the program has finished.
  std::vector<vornc::source_file> files;
  for (auto &m : vorntool::read_name_list(root + "/stdlib/modules.txt"))
    files.push_back({m, vorntool::read_file(root + "/stdlib/" + m)});
  if (with_unix) files.push_back({"unix.vn", vorntool::read_file(root + "/stdlib/unix.vn")});
  files.push_back({"main.vn", main});
  files.push_back({"std_exit.vn", vorntool::read_file(root + "/stdlib/std_exit.vn")});
  std::vector<vorntool::module> modules = vornc::compile(files, absent);
  std::vector<std::string> standard;
  for (auto &m : modules)
    for (auto &r : m.primitive_refs()) standard.push_back(r.name);
  // The linker gets a sorted list without duplicates of the primitives the modules refer to.
  // Instructions hold indices into the linked list, which the machine turns back into names.
  std::sort(standard.begin(), standard.end());
  standard.erase(std::unique(standard.begin(), standard.end()), standard.end());
  vorntool::program p = vorntool::link(modules, {standard, {}});
  machine m;
  m.code = p.code;
  m.prim_names = p.primitives;
  m.globals = of_data(p.global_data);
  m.argv.insert(m.argv.end(), args.begin(), args.end());
  outcome o;
  try {
    m.run();
  } catch (const exited &e) {
    o.status = e.status;
  } catch (const raised &r) {
    // An exception without arguments is the constructor block itself (tag 248); one with arguments
    // has the constructor in field 0. The name is field 0 of the constructor.
    val ctor = r.exn.b->tag == 248 ? r.exn : fld(r.exn, 0);
    o.uncaught = fld(ctor, 0).b->s;
    o.status = 2;
  }
  // Collected after the try, so output written before an exit or an uncaught exception is kept.
  o.out = m.out[1];
  o.err = m.out[2];
  return o;
}

std::string bench_source(const std::string &name) {
  return vorntool::read_file(root + "/bench/" + name + "/" + name + ".vn");
}

struct bench_case {
  const char *name;
  std::vector<std::string> args;
  // The whole standard output at these arguments, not just a part of it.
  const char *line;
};

// The reference programs' lines at these sizes.
const bench_case benches[] = {
    {"fib", {"20"}, "fib(20) = 6765\n"},
    {"tak", {"12", "8", "4"}, "tak(12,8,4) = 5\n"},
    {"loop", {"3"}, "sieve(100000) x 3: 28776 primes\n"},
    {"binarytrees", {"6"}, "binarytrees(6): stretch 255, total 4016, longlived 127\n"},
    {"nbody", {"1000"}, "nbody(1000): -0.169075164 -0.169087605\n"},
    {"closures", {"2"}, "closures(200000) x 2: 299700000\n"},
    {"exceptions", {"1000"}, "exceptions(1000): 4500\n"},
    {"generators", {"10"}, "generators(10 x 1000): 4982500\n"},
    {"strings", {"1000"}, "strings(1000): length 3893, sum 201360, hash 579274798\n"},
};

TEST(VorncRun, BenchmarksPrintTheReferenceLines) {
  for (const auto &b : benches) {
    try {
      outcome o = run_program(bench_source(b.name), b.args);
      EXPECT_EQ(o.out, b.line) << b.name << " " << o.uncaught;
      EXPECT_EQ(o.status, 0) << b.name;
    } catch (const std::exception &e) {
      // A limit of the model or a compile error is reported under the benchmark's name, and the
      // others still run.
      ADD_FAILURE() << b.name << ": " << e.what();
    }
  }
}

struct program_case {
  const char *what;
  const char *source;
  const char *out;
};

// Traced for two cases: the functions made in the loop are listed last first, so they add 3, 2 and
// 1 to the shared total and print 3,5,6. The deep handler answers Ask 1 with 10 and Ask 2 with 20,
// and the value handler turns their sum 30 into 3000.
const program_case programs[] = {
    {"partial and over-application through GRAB and RESTART",
     "(define (add3 a b c) (+ a (* 10 b) (* 100 c)))\n"
     "(define (twice f) (lambda (x) (f (f x))))\n"
     "(let ((p (add3 1)) (q (add3 1 2)))\n"
     "  (print_int (p 2 3)) (print_char #\\space) (print_int (q 3)) (print_char #\\space)\n"
     "  (print_int ((twice (add3 0 0)) 1)) (print_char #\\space) (print_int (twice (lambda (x) (* 2 x)) 5)))",
     "321 321 10000 20"},
    {"closures over loop counters and boxed variables",
     "(let ((fs Nil) (total 0))\n"
     "  (for (i 1 3) (set! fs (Cons (lambda (u) (set! total (+ total i)) total) fs)))\n"
     "  (List.iter (lambda (f) (print_int (f ())) (print_char #\\,)) fs))",
     "3,5,6,"},
    {"mutual recursion, match on lists and integers, strings",
     "(define (even n) (if (= n 0) true (odd (- n 1))))\n"
     "(define (odd n) (if (= n 0) false (even (- n 1))))\n"
     "(define (name n) (match n (0 \"zero\") (1 \"one\") (2 \"two\") (3 \"three\") (_ \"many\")))\n"
     "(print_string (String.concat \"-\" (List.map name (list 0 3 9))))\n"
     "(print_string (if (even 10) \" even\" \" odd\"))",
     "zero-three-many even"},
    {"exceptions: handlers by constructor, re-raise through nested handlers, finally-style code",
     "(exception Mine 2)\n"
     "(define (f x) (if (> x 0) (raise (Mine x \"pos\")) (raise Not_found)))\n"
     "(define (g x) (try (f x) ((Failure m) -1)))\n"
     "(print_int (try (g 5) ((Mine a b) (+ a (string_length b)))))\n"
     "(print_int (try (g 0) (Not_found 7)))\n"
     "(print_string (try (begin (Array.get (array) 0) \"\") ((Invalid_argument m) m)))\n"
     "(print_string (Printexc.to_string (Mine 3 \"x\")))\n"
     "(print_string (try (/ 1 0) (e (Printexc.to_string e))))",
     "87index out of bounds" "Main.Mine(3, \"x\")Division_by_zero"},
    {"exceptions as text: arguments, the tuple of Match_failure, other values as _",
     "(exception Pair 2)\n"
     "(print_string (Printexc.to_string (Failure \"boom\")))\n"
     "(print_string (Printexc.to_string (try (match 5 (1 0)) (e e))))\n"
     "(print_string (Printexc.to_string (Pair 1.5 Not_found)))\n"
     "(print_string (Printexc.to_string Not_found))",
     "Failure(\"boom\")Match_failure(\"main.vn\", 3, 39)Main.Pair(_, _)Not_found"},
    {"printf conversions",
     "(Printf.printf \"%d|%5d|%-4s|%x|%c|%.3f|%s%%\" (array -42 7 \"ab\" 255 #\\z 3.14159 \"end\"))",
     "-42|    7|ab  |ff|z|3.142|end%"},
    {"buffers, hash tables, arrays",
     "(let ((h (Hashtbl.create 4)) (b (Buffer.create 1)))\n"
     "  (for (i 1 50) (Hashtbl.replace h (string_of_int i) (* i i)))\n"
     "  (Hashtbl.remove h \"7\")\n"
     "  (Buffer.add_string b (string_of_int (Hashtbl.find h \"12\")))\n"
     "  (Buffer.add_char b #\\/)\n"
     "  (Buffer.add_string b (string_of_int (Hashtbl.length h)))\n"
     "  (Buffer.add_string b (if (Hashtbl.mem h \"7\") \"/yes\" \"/no\"))\n"
     "  (print_string (Buffer.contents b))\n"
     "  (print_int (Array.fold_left + 0 (Array.map (lambda (x) (* x 2)) (Array.init 5 (lambda (i) i))))))",
     "144/49/no20"},
    {"loops: ranges ending at the ends of the integers, empty ranges, an early exit by "
     "exception and by a flag, nested loops, counters captured by closures",
     "(exception Found 1)\n"
     "(define (count lo hi down) (let ((n 0))\n"
     "  (if down (for-down (i hi lo) (set! n (+ n 1))) (for (i lo hi) (set! n (+ n 1)))) n))\n"
     "(define (show x) (print_int x) (print_char #\\space))\n"
     "(let ((c 0)) (for (i 0x3ffffffd 0x3fffffff) (set! c (+ c 1))) (show c))\n"
     "(let ((c 0)) (for-down (i -1073741822 -1073741824) (set! c (+ c 1))) (show c))\n"
     "(show (count 1073741821 1073741823 false)) (show (count -1073741824 -1073741822 true))\n"
     "(show (count 5 4 false)) (show (count 5 4 true)) (for (i 3 2) (show 99))\n"
     "(show (try (begin (for (i 0 100) (when (= (* i i) 49) (raise (Found i)))) -1) ((Found i) i)))\n"
     "(let ((k 0) (going true)) (while going (set! k (+ k 3)) (unless (< k 20) (set! going false)))\n"
     "  (show k))\n"
     "(let ((s 0)) (for (i 1 4) (for (j i 4) (when (< j 3) (set! s (+ s (* i j)))))) (show s))\n"
     "(let ((fs Nil) (total 0) (i 0))\n"
     "  (while (< i 3) (set! fs (Cons (lambda (u) (set! total (+ total i)) total) fs))\n"
     "    (set! i (+ i 1)))\n"
     "  (List.iter (lambda (f) (show (f ()))) fs))\n"
     "(show (let ((x (when false 1)) (y (unless false 2))) (+ x y 40)))",
     "3 3 3 3 0 0 7 21 7 3 6 9 42 "},
    {"float code: fields of float arrays read and written in loops, float comparisons",
     "(let ((vs (array (float-array 1.5) (float-array 2.0) (float-array 0.25))) (acc 0.0))\n"
     "  (for (i 0 2) (set! acc (+. acc (*. (float-field (vector-ref vs i) 0) 2.0))))\n"
     "  (set-float-field! (vector-ref vs 0) 0 (+. (*. 2.0 (float-field (vector-ref vs 2) 0)) acc))\n"
     "  (let ((x 0.0)) (while (<. x 2.0) (set! x (+. x 0.75))) (print_float x))\n"
     "  (print_char #\\space) (print_float (float-field (vector-ref vs 0) 0))\n"
     "  (print_char #\\space) (print_float acc))",
     "2.25 8. 7.5"},
    {"effects: a deep handler resumed for each value; discontinue",
     "(effect Ask 1)\n"
     "(define (body u) (+ (Effect.perform (Ask 1)) (Effect.perform (Ask 2))))\n"
     "(print_int (Effect.match_with body () (lambda (v) (* v 100)) (lambda (e) (raise e))\n"
     "  (lambda (eff) (match eff ((Ask n) (Some (lambda (k) (Effect.continue k (* n 10))))) (_ None)))))\n"
     "(print_string (Effect.match_with (lambda (u) (try (Effect.perform (Ask 0)) (Exit \"caught\")))\n"
     "  () (lambda (v) v) (lambda (e) \"escaped\")\n"
     "  (lambda (eff) (Some (lambda (k) (Effect.discontinue k Exit))))))",
     "3000caught"},
};

TEST(VorncRun, Programs) {
  for (const auto &c : programs) {
    try {
      outcome o = run_program(c.source);
      // Only the output is compared, but the name of an uncaught exception is printed with a
      // mismatch.
      EXPECT_EQ(o.out, c.out) << c.what << " " << o.uncaught;
    } catch (const std::exception &e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
  }
}

TEST(VorncRun, WindowsCommandLineQuotesHardArguments) {
  // Quoted when empty or holding a blank or a quote; backslashes doubled only before a quote
  // or the closing quote.
  outcome o = run_program(
      "(print_string (Unix.make_cmdline (array \"prog\" \"a b\" \"\" \"q\\\"uote\" \"back\\\\\"\n"
      "  \"sp ace\\\\\" \"x\\\\\\\"y\" \"tab\\there\")))",
      {}, true);
  EXPECT_EQ(o.out, "prog \"a b\" \"\" \"q\\\"uote\" back\\ \"sp ace\\\\\" \"x\\\\\\\"y\" \"tab\there\"")
      << o.uncaught;
}

TEST(VorncRun, AtExitFunctionsRunOnExitAndAtTheEnd) {
  outcome o = run_program("(at_exit (lambda (u) (print_string \"first\")))\n"
                          "(at_exit (lambda (u) (print_string \"second \")))\n"
                          "(print_string \"body \")");
  // The functions run in the reverse order of their registration, after the program's own output.
  EXPECT_EQ(o.out, "body second first");
  // An explicit exit runs them too, and nothing after it is executed.
  o = run_program("(at_exit (lambda (u) (print_string \"bye\"))) (exit 3) (print_string \"never\")");
  EXPECT_EQ(o.out, "bye");
  EXPECT_EQ(o.status, 3);
}

TEST(VorncRun, UncaughtExceptionsAndMatchFailure) {
  outcome o = run_program("(define (f x) (match x (1 0)))\n(f 2)");
  // No case fits 2 and there is no catch-all, so the match itself raises.
  EXPECT_EQ(o.uncaught, "Match_failure");
  o = run_program("(failwith \"boom\")");
  EXPECT_EQ(o.uncaught, "Failure");
  EXPECT_EQ(o.status, 2);
}

TEST(VorncRun, AnAbsentPrimitiveRaisesFailureSayingSo) {
  // An absent primitive may be declared, named and bound to f without harm; the failure comes with
  // the call. The first call is caught and prints its message, the second goes through f and ends
  // the program.
  outcome o = run_program("(extern later 2 \"vorn_not_built_yet\")\n"
                          "(define f later)\n"
                          "(try (later 1 2) ((Failure m) (print_endline m)))\n"
                          "(f 3 4)",
                          {}, false, {"vorn_not_built_yet"});
  EXPECT_EQ(o.out, "vorn_not_built_yet is not available\n");
  EXPECT_EQ(o.uncaught, "Failure");
}

// The core-language programs of tests/programs/core meet their own expectations on the model
// (those that need the runtime's backtraces or the Unix library run only on the runtime).
TEST(VorncRun, ProgramTestsMeetTheirExpectations) {
  for (const char *name : {"uncaught", "exit_flush", "filename_concat", "effects"}) {
    std::string file = root + "/tests/programs/core/" + name + ".vn";
    std::string text = vorntool::read_file(file);
    vorntool::program_expectations expected = vorntool::read_expectations(text, file);
    outcome o = run_program(text, expected.args);
    EXPECT_EQ(o.out, expected.out) << name;
    EXPECT_EQ(o.status, expected.status) << name;
    // The model records an uncaught exception but prints no report for it, so standard error is
    // comparable only for programs that end without one.
    if (o.uncaught.empty()) EXPECT_EQ(o.err, expected.err) << name;
  }
}

} // namespace
