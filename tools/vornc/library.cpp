#include "library.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "exec_image.h"
#include "linker.h"
#include "program.h"
#include "sexpr.h"

namespace vornc {

// The module names a source refers to.
static void collect_references(const sexp &e, std::set<std::string> &out) {
  if (e.kind == sexp_kind::symbol) {
    size_t dot = e.text.find('.');
    if (dot != std::string::npos && dot > 0 && std::isupper((unsigned char)e.text[0]))
      out.insert(e.text.substr(0, dot));
    return;
  }
  if (!e.is_list()) return;
  if (e.items.size() == 2 && e.items[0].is_symbol("open") &&
      e.items[1].kind == sexp_kind::symbol)
    out.insert(e.items[1].text);
  if (!e.items.empty() && (e.items[0].is_symbol("handle") || e.items[0].is_symbol("continue-with") ||
                           e.items[0].is_symbol("discontinue-with")))
    out.insert("Effect");  // their runner
  for (const sexp &item : e.items) collect_references(item, out);
}

// A source the reader refuses is reported here, with the position of its error.
static std::set<std::string> references_of(const source_file &f) {
  std::set<std::string> out;
  try {
    for (const sexp &e : read_source(&f.name, f.text)) collect_references(e, out);
  } catch (const compile_error &e) {
    throw error_of(e);
  }
  return out;
}

std::vector<source_file> needed_modules(const std::vector<source_file> &library,
                                        const std::vector<source_file> &program,
                                        const std::vector<std::string> &always) {
  std::set<std::string> needed(always.begin(), always.end());
  for (const source_file &f : program)
    for (const std::string &m : references_of(f)) needed.insert(m);
  // Library modules refer only to modules linked before them, so one pass from the last to
  // the first closes the set.
  std::vector<bool> keep(library.size(), false);
  for (size_t i = library.size(); i-- > 0;) {
    // Names that match no library module, such as those of the program's own modules, stay in the
    // set without effect.
    if (needed.count(module_name_of_file(library[i].name)) == 0) continue;
    keep[i] = true;
    for (const std::string &m : references_of(library[i])) needed.insert(m);
  }
  std::vector<source_file> out;
  // Walking forward again restores the library's link order.
  for (size_t i = 0; i < library.size(); i++)
    if (keep[i]) out.push_back(library[i]);
  return out;
}

std::vector<source_file> with_standard_library(const std::string &dir,
                                               const std::vector<source_file> &program) {
  std::vector<source_file> library;
  for (const std::string &m : vorntool::read_name_list(dir + "/modules.txt"))
    library.push_back({dir + "/" + m, vorntool::read_file(dir + "/" + m)});
  std::vector<source_file> files = needed_modules(library, program, {"Pervasives", "Printexc"});
  files.insert(files.end(), program.begin(), program.end());
  files.push_back({dir + "/std_exit.vn", vorntool::read_file(dir + "/std_exit.vn")});
  return files;
}

std::vector<source_file> with_library_modules_given(const std::string &dir,
                                                    const std::vector<source_file> &program) {
  auto files = with_standard_library(dir, program);
  for (const source_file &g : program) {
    std::string name = module_name_of_file(g.name);
    auto same = [&](const source_file &f) { return module_name_of_file(f.name) == name; };
    auto first = std::find_if(files.begin(), files.end(), same);
    auto again = std::find_if(first + 1, files.end(), same);
    if (again == files.end()) continue;  // not a library module
    *first = *again;
    files.erase(again);
  }
  return files;
}

} // namespace vornc
