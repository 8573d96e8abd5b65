// Linking: numbering primitives and global slots, patching the references of every module,
// and writing the program's sections.
#include "linker.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "marshal.h"

namespace vorntool {

// The position fixes both numbers that link() assigns: entry i takes global slot i and exception
// id -(i + 1), so "Failure" has slot 2 and id -3.
const char *const predefined_exceptions[12] = {
    "Out_of_memory", "Sys_error",     "Failure",        "Invalid_argument",
    "End_of_file",   "Division_by_zero", "Not_found",   "Match_failure",
    "Stack_overflow", "Sys_blocked_io", "Assert_failure", "Undefined_recursive_module"};

// Reads one name per line. Trailing blanks and carriage returns are stripped, so files with
// Windows line endings work, and lines left empty are skipped.
std::vector<std::string> read_name_list(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

namespace {

// Numbers the primitives the modules refer to and patches the C_CALL operands.
class primitive_numbering {
public:
  primitive_numbering(const primitive_lists &lists, diagnostics &diags) : diags_(diags) {
    const auto &std_list = lists.standard;
    for (size_t i = 0; i < std_list.size(); i++) {
      // A standard primitive's number is its index in this list. Strict comparison means a
      // repeated name is reported as well as a misplaced one.
      if (i > 0 && !(std_list[i - 1] < std_list[i]))
        diags.error({}, "the standard primitive list is not in byte-wise order at '" + std_list[i] + "'");
      standard_.emplace(std_list[i], (uint32_t)i);
      names_.push_back(std_list[i]);
    }
    // Standard names take precedence over a library's, and the first library to list a name is the
    // one recorded for it.
    for (const auto &lib : lists.libraries)
      for (const auto &name : lib.primitives)
        if (!standard_.count(name)) library_of_.emplace(name, lib.name);
  }

  // Has to run for all modules before the first refer(), which otherwise reports a module's own
  // primitive as unknown.
  void declare_own(const std::string &name, const source_pos &pos) {
    if (standard_.count(name))
      diags_.error(pos, "primitive '" + name + "' is a standard primitive of the runtime");
    else if (auto lib = library_of_.find(name); lib != library_of_.end())
      diags_.error(pos, "primitive '" + name + "' is provided by the library " + lib->second);
    else
      own_.insert(name);
  }

  // Classifies one reference, in reference order.
  void refer(const primitive_ref &ref) {
    if (standard_.count(ref.name)) return;
    if (library_of_.count(ref.name)) {
      if (!numbered_.count(ref.name)) numbered_.emplace(ref.name, 0), library_order_.push_back(ref.name);
    } else if (own_.count(ref.name)) {
      if (!numbered_.count(ref.name)) numbered_.emplace(ref.name, 0), own_order_.push_back(ref.name);
    } else if (unknown_.insert(ref.name).second) {
      // Without the runtime's list every primitive is unknown: the missing list is the error.
      if (standard_.empty() && unknown_.size() > 1) return;
      diags_.error(ref.pos, "unknown primitive '" + ref.name + "'" +
                                (standard_.empty() ? " (no list of the runtime's primitives was "
                                                     "given: --runtime-prims FILE)"
                                                   : ""));
    }
  }

  // After every reference: the final list.
  std::vector<std::string> finish() {
    // Numbers continue after the standard list. With 400 standard names and references to own a,
    // library b and own c, b becomes 400, a 401 and c 402. Call this once, as a second call would
    // append the names again.
    for (const auto &n : library_order_) numbered_[n] = (uint32_t)names_.size(), names_.push_back(n);
    for (const auto &n : own_order_) numbered_[n] = (uint32_t)names_.size(), names_.push_back(n);
    return names_;
  }

  // Valid for library and own names after finish(). A name that refer() reported as unknown gives
  // 0.
  uint32_t number(const std::string &name) const {
    if (auto s = standard_.find(name); s != standard_.end()) return s->second;
    auto n = numbered_.find(name);
    return n == numbered_.end() ? 0 : n->second;
  }

private:
  diagnostics &diags_;
  std::unordered_map<std::string, uint32_t> standard_;
  std::unordered_map<std::string, std::string> library_of_;
  std::set<std::string> own_;
  std::unordered_map<std::string, uint32_t> numbered_;
  std::vector<std::string> library_order_, own_order_;
  std::vector<std::string> names_;
  std::set<std::string> unknown_;
};

} // namespace

program link(const std::vector<module> &modules, const primitive_lists &prims) {
  diagnostics diags;
  program p;
  for (const module &m : modules)
    if (!m.finished()) throw tool_error({}, "module " + m.name() + " is not finished");

  // Global slots: the predefined exceptions, then each module's slots in order.
  std::vector<data> fields;
  std::unordered_map<std::string, uint32_t> slot_of;
  for (int i = 0; i < predefined_slots; i++) {
    fields.push_back(make_exception(predefined_exceptions[i], -(i + 1)));
    slot_of.emplace(predefined_exceptions[i], i);
    p.symbols.push_back({predefined_exceptions[i], (uint32_t)i});
  }
  std::vector<uint32_t> module_base;
  int32_t next_exception_id = -(predefined_slots + 1);
  for (const module &m : modules) {
    module_base.push_back((uint32_t)fields.size());
    for (const global_slot &s : m.slots()) {
      uint32_t slot = (uint32_t)fields.size();
      fields.push_back(s.exception.empty() ? s.init : make_exception(s.exception, next_exception_id--));
      if (s.name.empty()) continue;
      if (!slot_of.emplace(s.name, slot).second) {
        diags.error(s.pos, "duplicate global '" + s.name + "'");
        continue;
      }
      p.symbols.push_back({s.name, slot});
    }
  }

  primitive_numbering numbering(prims, diags);
  for (const module &m : modules)
    for (const auto &[name, pos] : m.own_primitives()) numbering.declare_own(name, pos);
  for (const module &m : modules)
    for (const primitive_ref &r : m.primitive_refs()) numbering.refer(r);
  p.primitives = numbering.finish();

  std::set<std::string> declared_types;
  for (size_t mi = 0; mi < modules.size(); mi++) {
    const module &m = modules[mi];
    uint32_t start = 4 * (uint32_t)p.code.size();
    std::vector<uint32_t> code = m.code();
    for (const primitive_ref &r : m.primitive_refs()) code[r.word] = numbering.number(r.name);
    for (const global_ref &r : m.global_refs()) {
      if (r.name.empty()) {
        code[r.word] = module_base[mi] + (uint32_t)r.slot;
      } else if (auto s = slot_of.find(r.name); s != slot_of.end()) {
        code[r.word] = s->second;
      } else {
        diags.error(r.pos, "undefined global '" + r.name + "'");
      }
    }
    p.code.insert(p.code.end(), code.begin(), code.end());
    if (!m.events().empty()) p.debug.push_back({start, m.name(), m.events()});
    for (const data &d : m.debug_types())
      if (declared_types.insert(d->fields[0]->bytes).second) p.debug_types.push_back(d);
  }
  p.code.push_back(word_of(opcode::STOP));
  diags.check();
  p.global_data = make_block(0, std::move(fields));
  return p;
}

// Words are written with the low byte first, unlike the big-endian numbers of put_be32(): 0x0102
// becomes 02 01 00 00.
std::string program::code_section() const {
  std::string out;
  for (uint32_t w : code)
    for (int i = 0; i < 4; i++) out.push_back((char)(w >> (8 * i)));
  return out;
}

// The names are NUL-terminated and carry no numbers, so their order here is what gives C_CALL
// operands their meaning.
std::string program::prim_section() const {
  std::string out;
  for (const auto &n : primitives) out += n + '\0';
  return out;
}

std::string program::data_section() const { return marshal(global_data); }

// A pair of the slot count and the list of (name, slot). The count includes unnamed slots, which
// the list lacks. It needs global_data, which link() sets last.
data symbol_table_value(const program &p) {
  std::vector<data> entries;
  for (const symbol &s : p.symbols)
    entries.push_back(make_block(0, {make_string(s.name), make_int((int32_t)s.slot)}));
  uint32_t slots = (uint32_t)p.global_data->fields.size();
  return make_block(0, {make_int((int32_t)slots), make_list(entries)});
}

std::string program::symb_section() const { return marshal(symbol_table_value(*this)); }

static void put_be32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((char)(v >> shift));
}

// A debug-event record: (offset, module, location, kind (0 after a call, 1 before a
// statement), definition name), the location a pair of positions (file, line, beginning of
// line, character offset), followed, when the frame is known, by its stack size and its
// variables, a list of (name, in the closure, index, type when known). File names are shared
// within a unit.
static data event_record(const debug_event &e, const data &module_name,
                         std::map<std::string, data> &files) {
  auto pos = [&](const position &p) {
    data &file = files[p.file];
    if (!file) file = make_string(p.file);
    return make_block(0, {file, make_int(p.line), make_int(p.bol), make_int(p.cnum)});
  };
  data location = make_block(0, {pos(e.start), pos(e.end)});
  std::vector<data> fields = {make_int((int32_t)e.offset), module_name, location,
                              make_int(e.before), make_string(e.defname)};
  if (e.stack_size >= 0) {
    std::vector<data> vars;
    for (const debug_variable &v : e.variables) {
      std::vector<data> var = {make_string(v.name), make_int(v.in_env), make_int(v.index)};
      if (v.type) var.push_back(v.type);
      vars.push_back(make_block(0, var));
    }
    fields.push_back(make_int(e.stack_size));
    fields.push_back(make_list(vars));
  }
  return make_block(0, fields);
}

// The events after calls go to DBUG, where the runtime finds the positions of backtraces: the
// event of a code position there is the last one at it or at the word after it, which an event
// before a statement must never be. Those go to DBGS, in the same form, for debuggers.
std::string program::dbug_section(bool before) const {
  std::string out;
  put_be32(out, (uint32_t)debug.size());
  for (const debug_unit &u : debug) {
    put_be32(out, u.code_offset);
    std::map<std::string, data> files;
    data module_name = make_string(u.module);
    std::vector<data> records;
    for (const debug_event &e : u.events)
      if (e.before == before) records.push_back(event_record(e, module_name, files));
    out += marshal(make_list(records));
    out += marshal(make_list({}));  // the directories, read and ignored
  }
  return out;
}

std::string program::dtyp_section() const { return marshal(make_list(debug_types)); }

std::vector<section> program::sections(bool with_debug) const {
  std::vector<section> s = {{"CODE", code_section()},
                            {"PRIM", prim_section()},
                            {"DATA", data_section()},
                            {"SYMB", symb_section()}};
  if (!with_debug || debug.empty()) return s;
  s.push_back({"DBUG", dbug_section(false)});
  auto statements = [](const debug_unit &u) {
    return std::any_of(u.events.begin(), u.events.end(),
                       [](const debug_event &e) { return e.before; });
  };
  if (std::any_of(debug.begin(), debug.end(), statements))
    s.push_back({"DBGS", dbug_section(true)});
  if (!debug_types.empty()) s.push_back({"DTYP", dtyp_section()});
  return s;
}

} // namespace vorntool
