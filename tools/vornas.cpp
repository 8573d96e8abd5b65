// vornas: assembles and links a program (see tools/README.md for the assembly and the options).
#include "build.h"
#include "exec_image.h"
#include "tool_main.h"

namespace {

const char usage[] =
    "usage: vornas [options] SOURCE...\n"
    "  -o FILE               the output (required)\n"
    "  --image FILE          write FILE followed by the program: an executable\n"
    "                        (without it, the output is the program alone: sections, table, trailer)\n"
    "  --runtime-prims FILE  the runtime's standard primitives, one per line\n"
    "  --lib-prims FILE      a library's primitives, one per line (repeatable, searched in order)\n"
    "  --prims-out FILE      also write the program's PRIM list, one name per line\n"
    "  --no-debug            leave out the DBUG section\n";

bool parse(int argc, char **argv, vorntool::link_options &o) {
  for (int i = 1; i < argc; i++)
    if (!vorntool::parse_link_argument(argc, argv, i, o)) return false;
  // Every argument may parse and the command line still be refused: an output and at least one
  // source are required.
  return !o.output.empty() && !o.sources.empty();
}

} // namespace

int main(int argc, char **argv) {
  return vorntool::tool_main<vorntool::link_options>(argc, argv, "vornas", usage, parse, [](const auto &o) {
    using namespace vorntool;
    program p = build_program(o.sources, read_primitive_lists(o.runtime_prims, o.libraries));
    write_program(p, o);
    return 0;
  });
}
