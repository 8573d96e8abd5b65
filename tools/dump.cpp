// Printing an executable section by section; every read is checked, so any file prints.
#include "dump.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "data_text.h"
#include "disassembler.h"
#include "exec_image.h"
#include "marshal.h"

namespace vorntool {

namespace {

bool is_int(const data &v) { return v->kind == data_kind::integer; }
bool is_string(const data &v) { return v->kind == data_kind::string; }
bool is_block(const data &v, size_t min_fields) {
  return v->kind == data_kind::block && v->fields.size() >= min_fields;
}

std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

class dumper {
public:
  dumper(const std::string &file, const dump_options &o) : file_(file), options_(o) {}

  dump_result run() {
    try {
      layout_ = read_layout(file_);
    } catch (const format_error &e) {
      error(e.offset, e.what());
      return std::move(result_);
    }
    // DBUG before CODE, whose listing shows the events.
    for (const char *name : {"PRIM", "SYMB", "DATA", "DBUG", "CODE"})
      if (needed(name)) guarded(name);
    part_ = dump_part::sections;
    table();
    others();
    for (dump_part p : {dump_part::sections, dump_part::prims, dump_part::symbols, dump_part::data, dump_part::code,
                        dump_part::debug})
      if (shown(p)) result_.text += texts_[p];
    if (!result_.text.empty() && result_.text[0] == '\n') result_.text.erase(0, 1);
    return std::move(result_);
  }

private:
  bool shown(dump_part p) const { return options_.parts.empty() || options_.parts.count(p); }

  // Whether a section is read: for its own part, or for a part that uses it.
  bool needed(const std::string &name) const {
    if (name == "PRIM") return shown(dump_part::prims) || shown(dump_part::code);
    if (name == "SYMB") return shown(dump_part::symbols) || shown(dump_part::data) || shown(dump_part::code);
    if (name == "DATA") return shown(dump_part::data);
    if (name == "DBUG") return shown(dump_part::debug) || shown(dump_part::code);
    return shown(dump_part::code);
  }

  static dump_part part_of(const std::string &name) {
    return name == "PRIM" ? dump_part::prims
           : name == "SYMB" ? dump_part::symbols
           : name == "DATA" ? dump_part::data
           : name == "CODE" ? dump_part::code
                            : dump_part::debug;
  }

  void out(const std::string &line) { texts_[part_] += line + "\n"; }
  void error(size_t offset, const std::string &what) {
    result_.errors.push_back("offset " + std::to_string(offset) + ": " + what);
  }
  std::string bytes(const section_entry &s) const { return file_.substr(s.offset, s.length); }

  void table() {
    out("runtime image: " + std::to_string(layout_.image_size) + " bytes");
    out("sections: " + std::to_string(layout_.sections.size()));
    for (const auto &s : layout_.sections)
      out("  " + quoted(s.name) + "  at " + std::to_string(s.offset) + ", " + std::to_string(s.length) + " bytes");
  }

  // One known section, with its errors reported against its offset.
  void guarded(const std::string &name) {
    const section_entry *s = layout_.find(name);
    if (!s) return;
    part_ = part_of(name);
    out("");
    try {
      if (name == "PRIM") prim(*s);
      else if (name == "SYMB") symb(*s);
      else if (name == "DATA") global_data(*s);
      else if (name == "CODE") code(*s);
      else dbug(*s);
    } catch (const format_error &e) {
      error(e.offset, name + ": " + e.what());
    } catch (const std::exception &e) {
      error(s->offset, name + ": " + e.what());
    }
  }

  void prim(const section_entry &s) {
    std::string b = bytes(s);
    size_t at = 0;
    while (at < b.size()) {
      size_t nul = b.find('\0', at);
      if (nul == std::string::npos) {
        names_.primitives.push_back(b.substr(at));
        error(s.offset + at, "PRIM: the last name has no NUL terminator");
        break;
      }
      names_.primitives.push_back(b.substr(at, nul - at));
      at = nul + 1;
    }
    const std::vector<std::string> &names = names_.primitives;
    out("PRIM: " + std::to_string(names.size()) + " primitives");
    // Runs of primitives of one origin, each under a heading when the origins are known.
    for (size_t from = 0, to; from < names.size(); from = to) {
      std::string origin = origin_of(names[from]);
      for (to = from + 1; to < names.size() && origin_of(names[to]) == origin;) to++;
      if (!options_.prims.standard.empty())
        out("  " + origin + ": " + std::to_string(from) + "-" + std::to_string(to - 1) + " (" +
            std::to_string(to - from) + ")");
      for (size_t i = from; i < to; i++) out(pad(std::to_string(i), 6) + "  " + names[i]);
    }
  }

  // Where the program's primitive comes from, by the lists given: the runtime's standard
  // primitives, a library's, or the program's own.
  std::string origin_of(const std::string &name) const {
    const primitive_lists &p = options_.prims;
    auto in = [&](const std::vector<std::string> &list) { return std::find(list.begin(), list.end(), name) != list.end(); };
    if (in(p.standard)) return "the runtime's standard primitives";
    for (const primitive_library &lib : p.libraries)
      if (in(lib.primitives)) return "the primitives of the library " + lib.name;
    return p.libraries.empty() ? "not in the runtime's standard list" : "the program's own primitives";
  }

  static std::string header_text(const unmarshalled &u) {
    return "data_len " + std::to_string(u.header.data_len) + ", objects " + std::to_string(u.header.num_objects) +
           ", size_32 " + std::to_string(u.header.size_32) + ", size_64 " + std::to_string(u.header.size_64);
  }

  void trailing(const section_entry &s, const unmarshalled &u, const std::string &name) {
    if (u.length != s.length)
      error(s.offset + u.length, name + ": " + std::to_string(s.length - u.length) + " bytes after the marshalled value");
  }

  void symb(const section_entry &s) {
    unmarshalled u = unmarshal(bytes(s), 0, s.offset);
    out("SYMB (" + header_text(u) + ")");
    trailing(s, u, "SYMB");
    const data &v = u.value;
    std::optional<std::vector<data>> entries;
    if (is_block(v, 2) && v->fields.size() == 2 && is_int(v->fields[0])) entries = list_items(v->fields[1]);
    bool ok = entries.has_value();
    if (ok)
      for (const data &e : *entries) ok = ok && is_block(e, 2) && is_string(e->fields[0]) && is_int(e->fields[1]);
    if (!ok) {
      error(s.offset, "SYMB does not hold (slot count, list of (name, slot))");
      out("  " + to_text(v));
      return;
    }
    out("  " + std::to_string(v->fields[0]->integer) + " global slots, " + std::to_string(entries->size()) + " names");
    for (const data &e : *entries) {
      uint32_t slot = (uint32_t)e->fields[1]->integer;
      names_.globals.emplace(slot, e->fields[0]->bytes);
      out(pad(std::to_string(slot), 6) + "  " + e->fields[0]->bytes);
    }
  }

  void global_data(const section_entry &s) {
    unmarshalled u = unmarshal(bytes(s), 0, s.offset);
    out("DATA (" + header_text(u) + ")");
    trailing(s, u, "DATA");
    const data &v = u.value;
    if (v->kind != data_kind::block) {
      out("  " + to_text(v));
      return;
    }
    out("  block of tag " + std::to_string(v->tag) + " with " + std::to_string(v->fields.size()) + " fields");
    for (size_t i = 0; i < v->fields.size(); i++) {
      auto name = names_.globals.find((uint32_t)i);
      std::string label = name == names_.globals.end() ? "" : " " + name->second;
      out(pad(std::to_string(i), 6) + label + " = " + to_text(v->fields[i]));
    }
  }

  void code(const section_entry &s) {
    std::string b = bytes(s);
    out("CODE: " + std::to_string(b.size() / 4) + " words");
    if (b.size() % 4 != 0)
      error(s.offset + b.size() / 4 * 4, "CODE: " + std::to_string(b.size() % 4) + " bytes after the last whole word");
    texts_[part_] += disassemble(b, names_, events_);
  }

  static int column(const data &p) { return p->fields[3]->integer - p->fields[2]->integer; }

  static std::string position_text(const data &p) {
    return std::to_string(p->fields[1]->integer) + ":" + std::to_string(column(p));
  }

  static bool is_position(const data &p) {
    return is_block(p, 4) && is_string(p->fields[0]) && is_int(p->fields[1]) && is_int(p->fields[2]) &&
           is_int(p->fields[3]);
  }

  void event(const data &e, uint32_t unit_offset, size_t at) {
    bool ok = is_block(e, 5) && is_int(e->fields[0]) && is_block(e->fields[2], 2) &&
              is_position(e->fields[2]->fields[0]) && is_position(e->fields[2]->fields[1]);
    if (!ok) {
      error(at, "DBUG: a debug event is not (offset, _, (start, end), _, name): " + to_text(e));
      return;
    }
    int32_t ofs = e->fields[0]->integer;
    const data &start = e->fields[2]->fields[0], &end = e->fields[2]->fields[1];
    std::string defname = is_string(e->fields[4]) ? e->fields[4]->bytes : "<old bytecode>";
    int64_t code_offset = (int64_t)unit_offset + ofs;
    out("    byte " + std::to_string(ofs) + " (code " + std::to_string(code_offset) + "): " +
        quoted(start->fields[0]->bytes) + " " + position_text(start) + "-" + position_text(end) + " " + defname);
    if (code_offset >= 0 && code_offset <= UINT32_MAX)
      events_.push_back({(uint32_t)code_offset, is_string(e->fields[1]) ? e->fields[1]->bytes : "", defname,
                         start->fields[0]->bytes, start->fields[1]->integer, column(start), end->fields[1]->integer,
                         column(end)});
  }

  void dbug(const section_entry &s) {
    std::string b = bytes(s);
    size_t pos = 0;
    auto be32 = [&] {
      if (b.size() - pos < 4) throw format_error(s.offset + pos, "truncated DBUG section");
      uint32_t v = 0;
      for (int i = 0; i < 4; i++) v = (v << 8) | (uint8_t)b[pos++];
      return v;
    };
    uint32_t units = be32();
    out("DBUG: " + std::to_string(units) + " units");
    for (uint32_t k = 0; k < units; k++) {
      uint32_t offset = be32();
      size_t events_at = s.offset + pos;
      unmarshalled events = unmarshal(b, pos, s.offset);
      pos += events.length;
      unmarshalled dirs = unmarshal(b, pos, s.offset);
      pos += dirs.length;
      auto items = list_items(events.value);
      if (!items) {
        error(events_at, "DBUG: the events of unit " + std::to_string(k) + " are not a list");
        continue;
      }
      out("  unit " + std::to_string(k) + " at code offset " + std::to_string(offset) + ": " +
          std::to_string(items->size()) + " events");
      for (const data &e : *items) event(e, offset, events_at);
    }
    if (pos != b.size()) error(s.offset + pos, "DBUG: " + std::to_string(b.size() - pos) + " bytes after the last unit");
    std::stable_sort(events_.begin(), events_.end(),
                     [](const code_event &a, const code_event &b) { return a.offset < b.offset; });
  }

  void others() {
    static const std::unordered_set<std::string> known = {"PRIM", "SYMB", "DATA", "CODE", "DBUG"};
    for (const auto &s : layout_.sections) {
      if (known.count(s.name)) continue;
      out("");
      std::string b = bytes(s);
      out(quoted(s.name) + ": " + std::to_string(b.size()) + " bytes");
      out("  " + quoted(b.size() <= 4096 ? b : b.substr(0, 4096) + "..."));
    }
  }

  const std::string &file_;
  const dump_options &options_;
  section_layout layout_;
  code_names names_;
  std::vector<code_event> events_;
  dump_part part_ = dump_part::sections;  // what out() writes
  std::map<dump_part, std::string> texts_;
  dump_result result_;
};

} // namespace

dump_result dump(const std::string &file, const dump_options &options) { return dumper(file, options).run(); }

} // namespace vorntool
