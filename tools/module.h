// The bytecode-emitting library: a module is one unit of code with its labels, its references
// to primitives and globals (resolved by the linker), the global slots it defines and its debug
// events. Every emitter of bytecode (the assembler, the core-language compiler) builds modules.
//
// Offsets: an offset operand holds (target - address of the offset word) / 4;
// the offsets of a CLOSUREREC are all relative to its first offset word and those of a SWITCH
// to its first table word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data.h"
#include "diagnostics.h"
#include "opcodes.h"

namespace vorntool {

struct label {
  int id = -1;
};

// An operand of an instruction. A raw word is accepted for any operand kind; otherwise an
// offset takes a label, a primitive a primitive name, a global a global name or a slot of
// this module.
struct operand {
  enum class form : uint8_t { word, label, primitive, global, slot };
  form what = form::word;
  uint32_t word = 0;
  vorntool::label target;
  std::string name;
  int slot = -1;
  source_pos pos;  // where the operand was written, for diagnostics

  static operand imm(int64_t v, source_pos pos = {});  // throws outside [-2^31, 2^32)
  static operand to(vorntool::label l, source_pos pos = {});
  static operand prim(std::string name, source_pos pos = {});
  static operand global(std::string name, source_pos pos = {});
  static operand slot_of(int slot, source_pos pos = {});
};

// A debug position: file, line, beginning of the line and character offset, the
// last two counted in characters from the start of the file.
struct position {
  std::string file;
  int line = 0;
  int bol = 0;
  int cnum = 0;
};

// A variable visible at a debug event, where a debugger reads it: local `index` of the frame
// (0 is the top of the stack) or field `index` of the current closure; and its type when known.
//
// A type description is 0 (not known: the value is shown as it is stored), a block of tag 0
// (name of the type, its arguments' descriptions...) or, in a data type's declaration, a block
// of tag 1 (the index of one of its parameters). The program's data types are declared by
// name: a variant is (0: name, number of parameters, the constant constructors' names by value,
// the others (name, [field types]) by tag), a record (1: name, number of parameters,
// [(field name, type)] in the order of the fields). A name that is empty is not known.
struct debug_variable {
  std::string name;
  bool in_env = false;
  int index = 0;
  data type;  // null: not known
};

// An event after a call (at its return address: what a backtrace shows of a frame there) or
// before the code of a statement (for a debugger only).
struct debug_event {
  uint32_t offset = 0;  // byte offset in the module's code
  position start, end;
  std::string defname;
  int stack_size = -1;  // words of the frame's own stack at the event; -1 when not known
  std::vector<debug_variable> variables;
  bool before = false;
};

// A field of the global data defined by a module: a named global (initially unit), a named or
// anonymous constant, or an exception constructor whose id the linker assigns.
struct global_slot {
  std::string name;  // empty for an anonymous constant
  data init;
  std::string exception;  // non-empty: the slot is a new exception of this name
  source_pos pos;
};

struct primitive_ref {
  size_t word;  // index of the operand word in the module's code
  std::string name;
  source_pos pos;
};

struct global_ref {
  size_t word;
  std::string name;  // empty: `slot` of this module
  int slot = -1;
  source_pos pos;
};

class module {
public:
  explicit module(std::string name) : name_(std::move(name)) {}

  const std::string &name() const { return name_; }
  void rename(std::string name) { name_ = std::move(name); }

  // Labels. `name` is only for diagnostics.
  label new_label(std::string name = "");
  void place(label l, const source_pos &pos = {});  // at the current position
  bool placed(label l) const;

  // Instructions. emit() takes the fixed operand words of the opcode; SWITCH and CLOSUREREC
  // have their own emitters. Wrong operand counts or kinds throw tool_error.
  void emit(opcode op, const std::vector<operand> &operands = {}, const source_pos &pos = {});
  void emit_switch(const std::vector<operand> &int_cases, const std::vector<operand> &tag_cases,
                   const source_pos &pos = {});
  void emit_closurerec(uint32_t nvars, const std::vector<operand> &functions,
                       const source_pos &pos = {});
  void word(uint32_t w);  // a raw word of code

  // A debug event at the current position (the address of the next instruction), with the
  // frame's stack size and variables when the emitter knows them.
  void event(const position &start, const position &end, const std::string &defname,
             int stack_size = -1, std::vector<debug_variable> variables = {}, bool before = false);

  // The data types the types of the events' variables name (type descriptions, see above).
  void declare_debug_types(std::vector<data> declarations) {
    debug_types_ = std::move(declarations);
  }
  const std::vector<data> &debug_types() const { return debug_types_; }

  // Global data. Each returns the slot, usable as operand::slot_of(slot).
  int define_global(const std::string &name, const source_pos &pos = {});
  int define_constant(const std::string &name, data value, const source_pos &pos = {});
  int constant(data value) { return define_constant("", std::move(value)); }
  int define_exception(const std::string &name, const std::string &exception_name,
                       const source_pos &pos = {});
  // The slot defined under `name` by this module.
  std::optional<int> slot_named(const std::string &name) const;

  // One of the program's own primitives (not provided by the runtime or a library).
  void declare_primitive(const std::string &name, const source_pos &pos = {});

  // Resolves the labels; reports undefined labels. The module cannot be extended afterwards.
  void finish(diagnostics &diags);

  bool finished() const { return finished_; }
  uint32_t offset() const { return 4 * (uint32_t)code_.size(); }
  const std::vector<uint32_t> &code() const { return code_; }
  const std::vector<primitive_ref> &primitive_refs() const { return prim_refs_; }
  const std::vector<global_ref> &global_refs() const { return global_refs_; }
  const std::vector<global_slot> &slots() const { return slots_; }
  const std::vector<debug_event> &events() const { return events_; }
  const std::vector<std::pair<std::string, source_pos>> &own_primitives() const { return own_prims_; }

private:
  struct label_info {
    std::string name;
    std::optional<size_t> at;  // word index
    source_pos defined;
  };
  struct label_use {
    size_t word;  // the operand word
    size_t base;  // the word its offset is relative to
    label target;
    source_pos pos;
  };

  void check_open() const;
  void put(const operand &o, operand_kind kind, size_t base, const source_pos &pos);
  int add_slot(global_slot slot);

  std::string name_;
  bool finished_ = false;
  std::vector<uint32_t> code_;
  std::vector<label_info> labels_;
  std::vector<label_use> label_uses_;
  std::vector<primitive_ref> prim_refs_;
  std::vector<global_ref> global_refs_;
  std::vector<global_slot> slots_;
  std::unordered_map<std::string, int> slot_names_;
  std::vector<debug_event> events_;
  std::vector<data> debug_types_;
  std::vector<std::pair<std::string, source_pos>> own_prims_;
};

} // namespace vorntool
