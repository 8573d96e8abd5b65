// Emitting the instructions of a module and resolving its labels.
#include "module.h"

namespace vorntool {

// Accepts the signed and the unsigned 32-bit range, which overlap as words: -1 and 4294967295 both
// become 0xFFFFFFFF, and nothing later can tell them apart.
operand operand::imm(int64_t v, source_pos pos) {
  if (v < INT32_MIN || v > (int64_t)UINT32_MAX)
    throw tool_error(pos, "operand " + std::to_string(v) + " does not fit in a 32-bit word");
  operand o;
  o.word = (uint32_t)v;
  o.pos = std::move(pos);
  return o;
}

// The label need not be placed yet; `put` checks its id and `finish` computes the offset.
operand operand::to(vorntool::label l, source_pos pos) {
  operand o;
  o.what = form::label;
  o.target = l;
  o.pos = std::move(pos);
  return o;
}

// Only the name is kept. When emitted, the operand becomes a zero word plus an entry in
// `prim_refs_` telling where the primitive's number belongs.
operand operand::prim(std::string name, source_pos pos) {
  operand o;
  o.what = form::primitive;
  o.name = std::move(name);
  o.pos = std::move(pos);
  return o;
}

operand operand::global(std::string name, source_pos pos) {
  operand o;
  o.what = form::global;
  o.name = std::move(name);
  o.pos = std::move(pos);
  return o;
}

// Refers to a slot by its index in this module, which is the way to reach a slot that has no name.
operand operand::slot_of(int slot, source_pos pos) {
  operand o;
  o.what = form::slot;
  o.slot = slot;
  o.pos = std::move(pos);
  return o;
}

// `finish` resolves the label uses once, so code or slots added after it would escape that pass.
void module::check_open() const {
  if (finished_) throw tool_error({}, "module " + name_ + " is already finished");
}

// The id is the label's index in `labels_`. The name serves only error messages, so two labels may
// share one without conflict.
label module::new_label(std::string name) {
  labels_.push_back({std::move(name), std::nullopt, {}});
  return label{(int)labels_.size() - 1};
}

// Binds the label to the next word to be emitted, so it must be called just before the code it
// marks. A label can be placed once; an id outside `labels_` makes `at` throw.
void module::place(label l, const source_pos &pos) {
  check_open();
  label_info &info = labels_.at(l.id);
  if (info.at) {
    // A line of 0 means the position is unknown, and the hint is then left out.
    std::string first = info.defined.line > 0 ? " (first defined at line " + std::to_string(info.defined.line) + ")" : "";
    throw tool_error(pos, "duplicate label '" + info.name + "'" + first);
  }
  info.at = code_.size();
  info.defined = pos;
}

bool module::placed(label l) const { return labels_.at(l.id).at.has_value(); }

// The phrases are worded to follow both "operand must be" and "is not" in the messages of `put`.
static const char *kind_name(operand_kind kind) {
  switch (kind) {
  case operand_kind::count: return "a non-negative integer";
  case operand_kind::integer: return "an integer";
  case operand_kind::tag: return "a tag (0-255)";
  case operand_kind::offset: return "a label";
  case operand_kind::primitive: return "a primitive name";
  case operand_kind::global: return "a global name";
  }
  return "?";
}

// Appends one operand word of the given kind; `base` is the word an offset is relative to.
void module::put(const operand &o, operand_kind kind, size_t base, const source_pos &pos) {
  // The operand's own position is more exact; the instruction's stands in when the operand has
  // none.
  const source_pos &at = o.pos.line > 0 ? o.pos : pos;
  size_t index = code_.size();
  bool fits = false;
  switch (o.what) {
  case operand::form::word:
    // A count must fit in a signed word, so -1, held as 0xFFFFFFFF, is refused. A plain word is
    // also accepted where a label, primitive or global is expected; it is stored as given and no
    // reference is recorded.
    if (kind == operand_kind::count) fits = o.word <= (uint32_t)INT32_MAX;
    else if (kind == operand_kind::tag) fits = o.word <= 255;
    else fits = true;
    if (!fits && kind != operand_kind::integer)
      throw tool_error(at, "operand " + std::to_string((int32_t)o.word) + " is not " + kind_name(kind));
    code_.push_back(o.word);
    return;
  case operand::form::label: fits = kind == operand_kind::offset; break;
  case operand::form::primitive: fits = kind == operand_kind::primitive; break;
  case operand::form::global:
  case operand::form::slot: fits = kind == operand_kind::global; break;
  }
  if (!fits) throw tool_error(at, std::string("operand must be ") + kind_name(kind));
  // A placeholder keeps the layout fixed while the real value is unknown; `index` remembers where
  // it has to be filled in.
  code_.push_back(0);
  if (o.what == operand::form::label) {
    if (o.target.id < 0 || o.target.id >= (int)labels_.size()) throw tool_error(at, "label of another module");
    label_uses_.push_back({index, base, o.target, at});
  } else if (o.what == operand::form::primitive) {
    prim_refs_.push_back({index, o.name, at});
  } else if (o.what == operand::form::global) {
    // A reference by name carries slot -1, one by index an empty name, so a consumer can tell the
    // two apart.
    global_refs_.push_back({index, o.name, -1, at});
  } else {
    if (o.slot < 0 || o.slot >= (int)slots_.size()) throw tool_error(at, "no such global slot in this module");
    global_refs_.push_back({index, "", o.slot, at});
  }
}

// Handles only instructions with a fixed number of operands. Shape and operand count are checked
// before the opcode is appended, so these errors leave the code untouched.
void module::emit(opcode op, const std::vector<operand> &operands, const source_pos &pos) {
  check_open();
  const opcode_info &oi = info(op);
  if (oi.shape != operand_shape::fixed)
    throw tool_error(pos, std::string(oi.name) + " has its own emitter");
  if ((int)operands.size() != oi.leading)
    throw tool_error(pos, std::string(oi.name) + " takes " + std::to_string(oi.leading) + " operand" +
                              (oi.leading == 1 ? "" : "s") + ", got " + std::to_string(operands.size()));
  code_.push_back(word_of(op));
  // The base is read afresh for each operand and is that operand's own word. An offset in word 11
  // to a label at word 15 is therefore stored as 4.
  for (size_t i = 0; i < operands.size(); i++) put(operands[i], oi.kinds[i], code_.size(), pos);
}

void module::emit_switch(const std::vector<operand> &int_cases, const std::vector<operand> &tag_cases,
                         const source_pos &pos) {
  check_open();
  // Both counts share one word, 16 bits each: 3 integer cases and 2 tag cases give 0x00020003.
  if (int_cases.size() > 0xFFFF || tag_cases.size() > 0xFFFF)
    throw tool_error(pos, "SWITCH takes at most 65535 cases of each kind");
  code_.push_back(word_of(opcode::SWITCH));
  code_.push_back((uint32_t)int_cases.size() | (uint32_t)tag_cases.size() << 16);
  // Every entry is relative to the first word of the table, not to its own place. With the table
  // at word 12, a case at word 20 is 8 wherever it stands in the table.
  size_t table = code_.size();
  for (const auto &c : int_cases) put(c, operand_kind::offset, table, pos);
  for (const auto &c : tag_cases) put(c, operand_kind::offset, table, pos);
}

void module::emit_closurerec(uint32_t nvars, const std::vector<operand> &functions,
                             const source_pos &pos) {
  check_open();
  if (functions.empty()) throw tool_error(pos, "CLOSUREREC needs at least one function");
  if (nvars > (uint32_t)INT32_MAX) throw tool_error(pos, "CLOSUREREC: too many variables");
  code_.push_back(word_of(opcode::CLOSUREREC));
  code_.push_back((uint32_t)functions.size());
  code_.push_back(nvars);
  // As with a switch, all function offsets count from the first offset word, which follows the two
  // counts.
  size_t first = code_.size();
  for (const auto &f : functions) put(f, operand_kind::offset, first, pos);
}

// Appends a raw word with no operand check and no reference, so the caller is responsible for a
// valid encoding.
void module::word(uint32_t w) {
  check_open();
  code_.push_back(w);
}

void module::event(const position &start, const position &end, const std::string &defname,
                   int stack_size, std::vector<debug_variable> variables, bool before) {
  check_open();
  events_.push_back({offset(), start, end, defname, stack_size, std::move(variables), before});
}

// The returned index is the slot's number within this module and stays valid, as slots are only
// appended here. Unnamed slots skip the duplicate check and can be reached only by that number.
int module::add_slot(global_slot slot) {
  check_open();
  if (!slot.name.empty())
    if (auto previous = slot_named(slot.name)) {
      const source_pos &first = slots_[*previous].pos;
      std::string where = first.line > 0 ? " (first defined at line " + std::to_string(first.line) + ")" : "";
      throw tool_error(slot.pos, "duplicate global '" + slot.name + "'" + where);
    }
  // The name is registered before the slot is moved into the vector, since the move may leave it
  // empty.
  if (!slot.name.empty()) slot_names_.emplace(slot.name, (int)slots_.size());
  slots_.push_back(std::move(slot));
  return (int)slots_.size() - 1;
}

// The slot starts out holding unit until the program stores into it.
int module::define_global(const std::string &name, const source_pos &pos) {
  return add_slot({name, unit(), "", pos});
}

int module::define_constant(const std::string &name, data value, const source_pos &pos) {
  return add_slot({name, std::move(value), "", pos});
}

// The slot has a null value and carries the exception's name instead, so code walking the slots
// must look at the name before using the value.
int module::define_exception(const std::string &name, const std::string &exception_name,
                             const source_pos &pos) {
  if (exception_name.empty()) throw tool_error(pos, "an exception needs a name");
  return add_slot({name, nullptr, exception_name, pos});
}

std::optional<int> module::slot_named(const std::string &name) const {
  auto it = slot_names_.find(name);
  if (it == slot_names_.end()) return std::nullopt;
  return it->second;
}

// A repeated declaration is ignored, so the first one fixes both the order and the position.
void module::declare_primitive(const std::string &name, const source_pos &pos) {
  for (const auto &p : own_prims_)
    if (p.first == name) return;
  own_prims_.push_back({name, pos});
}

// Fills in the offset words once all labels are known. An undefined label is reported once, at its
// first use, and the pass goes on to find the others. The module counts as finished even then,
// with those words still 0, so the caller must consult `diags`. Labels that are never used are not
// reported.
void module::finish(diagnostics &diags) {
  check_open();
  std::vector<bool> reported(labels_.size());
  for (const label_use &use : label_uses_) {
    const label_info &target = labels_[use.target.id];
    if (!target.at) {
      if (!reported[use.target.id])
        diags.error(use.pos, "undefined label '" + target.name + "'");
      reported[use.target.id] = true;
      continue;
    }
    // Computed in 64 bits and cut to a word, so backward jumps come out negative: a label at word
    // 4 with base 11 gives -7, stored as 0xFFFFFFF9.
    code_[use.word] = (uint32_t)((int64_t)*target.at - (int64_t)use.base);
  }
  finished_ = true;
}

} // namespace vorntool
