// Lowering to toolchain modules.
#include "lower.h"

#include <set>

namespace vornc {

namespace {

// The file pointer may be null; the toolchain then gets an empty file name.
vorntool::source_pos source_of(const position &p) {
  return {p.file ? *p.file : std::string(), p.line, p.column};
}

vorntool::position debug_position(const position &p) {
  return {p.file ? *p.file : std::string(), p.line, p.line_start, p.offset};
}

vorntool::data field_value(const field_init &f) {
  switch (f.kind) {
  case field_init::string: return vorntool::make_string(f.text);
  case field_init::floating: return vorntool::make_float(f.number);
  case field_init::unit: break;
  }
  return vorntool::unit();
}

// Made afresh for each module, since the generator's label numbers index this vector and the
// toolchain labels in it belong to m.
struct lowering {
  vorntool::module &m;
  std::vector<vorntool::label> labels;

  // Creates toolchain labels up to number n on first use, so a branch can name a label before the
  // item that places it. Asking for label 4 first makes labels 0 to 4, and the later placement
  // finds the same one.
  vorntool::label label(int n) {
    while (labels.size() <= size_t(n)) labels.push_back(m.new_label());
    return labels[size_t(n)];
  }

  vorntool::operand operand_of(const operand &o, const vorntool::source_pos &pos) {
    switch (o.kind) {
    case operand::label: return vorntool::operand::to(label(o.value), pos);
    case operand::primitive: return vorntool::operand::prim(o.name, pos);
    case operand::global: return vorntool::operand::global(o.name, pos);
    case operand::integer: break;
    }
    return vorntool::operand::imm(o.value, pos);
  }

  void instruction(const item &it) {
    vorntool::source_pos pos = source_of(it.where);
    auto operand_of = [&](const operand &o) { return this->operand_of(o, pos); };
    if (it.op == opcode::SWITCH) {
      // Operand 0 packs the table sizes, with the number of integer cases in its low 16 bits. If
      // those bits hold 3 and five labels follow, the first three go to ints and the other two to
      // tags.
      uint32_t sizes = uint32_t(it.operands[0].value);
      std::vector<vorntool::operand> ints, tags;
      for (size_t i = 1; i < it.operands.size(); i++)
        (i - 1 < (sizes & 0xFFFF) ? ints : tags).push_back(operand_of(it.operands[i]));
      m.emit_switch(ints, tags, pos);
    } else if (it.op == opcode::CLOSUREREC) {
      // Operand 1 is passed on as a count and the functions' labels start at operand 2; operand 0
      // is not needed, as the list has its own length.
      std::vector<vorntool::operand> fns;
      for (size_t i = 2; i < it.operands.size(); i++) fns.push_back(operand_of(it.operands[i]));
      m.emit_closurerec(uint32_t(it.operands[1].value), fns, pos);
    } else {
      std::vector<vorntool::operand> ops;
      for (auto &o : it.operands) ops.push_back(operand_of(o));
      m.emit(it.op, ops, pos);
    }
  }
};

} // namespace

std::vector<vorntool::module> lower(const program &p, const std::vector<std::vector<item>> &code) {
  std::vector<vorntool::module> out;
  std::set<std::string> own_declared;
  vorntool::diagnostics diags;
  for (size_t i = 0; i < p.modules.size(); i++) {
    const module_unit &mu = p.modules[i];
    vorntool::module &m = out.emplace_back(mu.name);
    position start;
    start.file = mu.file;
    std::vector<vorntool::data> fields;
    for (auto &f : mu.fields) fields.push_back(field_value(f));
    m.define_constant(mu.name, vorntool::make_block(0, fields), source_of(start));
    for (auto &x : mu.exceptions) m.define_exception(x, x, source_of(start));
    for (auto &[name, prim] : mu.externs)
      if (prim->own && own_declared.insert(prim->name).second) m.declare_primitive(prim->name);
    lowering l{m, {}};
    for (const item &it : code[i]) {
      switch (it.kind) {
      case item::label: m.place(l.label(it.label_number)); break;
      case item::event:
        m.event(debug_position(it.ev.start), debug_position(it.ev.end), it.ev.defname,
                it.ev.stack_size, it.ev.variables, it.ev.before);
        break;
      case item::instruction: l.instruction(it); break;
      }
    }
    m.finish(diags);
  }
  diags.check();
  return out;
}

} // namespace vornc
