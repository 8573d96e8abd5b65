// vornappend IMAGE OUTPUT NAME=FILE...: writes OUTPUT as IMAGE with the given files appended as
// sections, followed by the section table and the trailer.
#include <iostream>

#include "exec_image.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::cerr << "usage: vornappend IMAGE OUTPUT NAME=FILE...\n";
    return 2;
  }
  try {
    std::vector<vorntool::section> sections;
    for (int i = 3; i < argc; i++) {
      std::string arg = argv[i];
      auto eq = arg.find('=');
      if (eq == std::string::npos) throw std::runtime_error("expected NAME=FILE, got " + arg);
      sections.push_back({arg.substr(0, eq), vorntool::read_file(arg.substr(eq + 1))});
    }
    std::string image = vorntool::read_file(argv[1]);
    vorntool::write_file(argv[2], image + vorntool::program_tail(sections), true);
  } catch (const std::exception &e) {
    std::cerr << "vornappend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
