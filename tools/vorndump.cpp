// vorndump FILE: prints an executable's sections, primitives, global data, symbol table,
// disassembled code and debug events. Malformed parts are reported on standard error with
// their offset (exit status 1); the rest is printed.
#include <iostream>

#include "dump.h"
#include "exec_image.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: vorndump FILE\n";
    return 2;
  }
  std::string file;
  try {
    file = vorntool::read_file(argv[1]);
  } catch (const std::exception &e) {
    std::cerr << "vorndump: " << e.what() << "\n";
    return 1;
  }
  vorntool::dump_result r = vorntool::dump(file);
  std::cout << r.text;
  for (const auto &e : r.errors) std::cerr << "vorndump: " << argv[1] << ": " << e << "\n";
  return r.errors.empty() ? 0 : 1;
}
