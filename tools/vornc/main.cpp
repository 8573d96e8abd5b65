// vornc: the core-language compiler. Compiles modules in link order and links them (onto a
// runtime image when given), or prints the instructions it generates. The output options are
// those of vornas.
#include <string>
#include <vector>

#include "build.h"
#include "compiler.h"
#include "exec_image.h"
#include "library.h"
#include "tool_main.h"

namespace {

const char usage[] =
    "usage: vornc [options] MODULE.vn...   (modules in link order)\n"
    "  -o FILE               the output (required unless --listing or --interface)\n"
    "  --image FILE          write FILE followed by the program: an executable\n"
    "                        (without it, the output is the program alone: sections, table, trailer)\n"
    "  --runtime-prims FILE  the runtime's standard primitives, one per line\n"
    "  --lib-prims FILE      a library's primitives, one per line (repeatable, searched in order)\n"
    "  --prims-out FILE      also write the program's PRIM list, one name per line\n"
    "  --no-debug            leave out the debug sections (DBUG, DBGS, DTYP)\n"
    "  --stdlib DIR          link the standard library of DIR: of the modules DIR/modules.txt\n"
    "                        lists, those the program refers to (and the prelude and Printexc),\n"
    "                        in its order, before the given ones, and DIR/std_exit.vn after them\n"
    "  --absent-prims FILE   primitives a library declares but does not provide yet, one per\n"
    "                        line: their externs become functions raising Failure\n"
    "  --listing             print the generated instructions of each module instead\n"
    "  --events              with --listing, show the debug events too\n"
    "  --lambda              print the middle layer's translation of each module instead\n"
    "  --interface           print the interface of each module given instead: its types,\n"
    "                        exceptions, effects and the (val name type) of its definitions\n";

struct options : vorntool::link_options {
  std::string stdlib, absent;
  bool listing = false, events = false, interface = false, lambda = false;
};

bool parse(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--stdlib" && i + 1 < argc)
      o.stdlib = argv[++i];
    else if (a == "--absent-prims" && i + 1 < argc)
      o.absent = argv[++i];
    else if (a == "--listing")
      o.listing = true;
    else if (a == "--events")
      o.events = true;
    else if (a == "--lambda")
      o.lambda = true;
    else if (a == "--interface")
      o.interface = true;
    else if (!vorntool::parse_link_argument(argc, argv, i, o))
      return false;
  }
  return (o.listing || o.interface || o.lambda || !o.output.empty()) && !o.sources.empty();
}

// The warnings are printed before the error that ends the compilation, if any.
int run(const options &o) {
  using namespace vorntool;
  std::vector<std::string> warnings;
  auto report = [&] {
    for (auto &w : warnings) std::cerr << w << "\n";
  };
  try {
    std::vector<vornc::source_file> files;
    for (auto &p : o.sources) files.push_back({p, read_file(p)});
    if (!o.stdlib.empty())
      files = o.interface ? vornc::with_library_modules_given(o.stdlib, files)
                          : vornc::with_standard_library(o.stdlib, files);
    if (o.interface) {
      std::cout << vornc::compile_interfaces(files, {o.sources.begin(), o.sources.end()});
      return 0;
    }
    if (o.lambda) {
      std::cout << vornc::compile_lambda(files);
      return 0;
    }
    if (o.listing) {
      std::cout << vornc::compile_listing(files, o.events, &warnings);
      report();
      return 0;
    }
    std::set<std::string> absent;
    if (!o.absent.empty())
      for (auto &name : read_name_list(o.absent)) absent.insert(name);
    program p = link(vornc::compile(files, absent, &warnings),
                     read_primitive_lists(o.runtime_prims, o.libraries));
    report();
    write_program(p, o);
  } catch (const tool_error &) {
    report();
    throw;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  return vorntool::tool_main<options>(argc, argv, "vornc", usage, parse, run);
}
