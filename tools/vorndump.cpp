// vorndump [options] FILE: prints an executable's sections, primitives, global data, symbol
// table, disassembled code and debug events, or the parts asked for. Malformed parts are
// reported on standard error with their offset (exit status 1); the rest is printed.
#include <iostream>
#include <sys/stat.h>

#include "build.h"
#include "dump.h"
#include "exec_image.h"
#include "tool_main.h"

namespace {

const char usage[] =
    "usage: vorndump [options] FILE\n"
    "Prints a program or an executable carrying one: all of it, or the parts named.\n"
    "  --sections            the section table, and the sections not listed below\n"
    "  --prims               PRIM, the primitives: the runtime's standard ones, each library's\n"
    "                        (with --lib-prims) and the program's own\n"
    "  --symbols             SYMB, the global symbol table\n"
    "  --data                DATA, the global data, each field with its name\n"
    "  --code                CODE, disassembled: the top level and each function under a\n"
    "                        heading, each instruction with its source position (from DBUG)\n"
    "  --debug               DBUG, the debug events\n"
    "  --runtime-prims FILE  the runtime's standard primitives, one per line (default: the\n"
    "                        list of the build these tools belong to, " VORN_DEFAULT_RUNTIME_PRIMS ")\n"
    "  --lib-prims FILE      a library's primitives, one per line (repeatable)\n"
    "  --help                this text\n";

struct options {
  std::string file, runtime_prims = VORN_DEFAULT_RUNTIME_PRIMS;
  std::vector<std::string> libraries;
  vorntool::dump_options dump;
  bool help = false;
};

bool parse(int argc, char **argv, options &o) {
  using vorntool::dump_part;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--sections") o.dump.parts.insert(dump_part::sections);
    else if (a == "--prims") o.dump.parts.insert(dump_part::prims);
    else if (a == "--symbols") o.dump.parts.insert(dump_part::symbols);
    else if (a == "--data") o.dump.parts.insert(dump_part::data);
    else if (a == "--code") o.dump.parts.insert(dump_part::code);
    else if (a == "--debug") o.dump.parts.insert(dump_part::debug);
    else if (a == "--help") o.help = true;
    else if (a == "--runtime-prims" && i + 1 < argc) o.runtime_prims = argv[++i];
    else if (a == "--lib-prims" && i + 1 < argc) o.libraries.push_back(argv[++i]);
    else if (a[0] != '-' && o.file.empty()) o.file = a;
    else return false;
  }
  return o.help || !o.file.empty();
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

} // namespace

int main(int argc, char **argv) {
  return vorntool::tool_main<options>(argc, argv, "vorndump", usage, parse, [](options &o) {
    if (o.help) {
      std::cout << usage;
      return 0;
    }
    // The default list is a convenience: without it the primitives are listed ungrouped.
    bool standard = o.runtime_prims != VORN_DEFAULT_RUNTIME_PRIMS || exists(o.runtime_prims);
    o.dump.prims = vorntool::read_primitive_lists(standard ? o.runtime_prims : "", o.libraries);
    vorntool::dump_result r = vorntool::dump(vorntool::read_file(o.file), o.dump);
    std::cout << r.text;
    for (const auto &e : r.errors) std::cerr << "vorndump: " << o.file << ": " << e << "\n";
    return r.errors.empty() ? 0 : 1;
  });
}
