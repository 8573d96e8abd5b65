// vornappend IMAGE PROGRAM OUTPUT: writes OUTPUT as the runtime image IMAGE followed by
// PROGRAM, a program written by vornas (its sections, section table and trailer).
#include <iostream>

#include "diagnostics.h"
#include "exec_image.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::cerr << "usage: vornappend IMAGE PROGRAM OUTPUT\n";
    return 2;
  }
  try {
    using namespace vorntool;
    std::string image = read_file(argv[1]);
    std::string program = read_file(argv[2]);
    if (has_trailer(image)) throw std::runtime_error(std::string(argv[1]) + " already carries a program");
    read_layout(program);  // a program with a valid trailer and section table
    write_file(argv[3], image + program, true);
  } catch (const vorntool::format_error &e) {
    std::cerr << "vornappend: " << argv[2] << ": offset " << e.offset << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception &e) {
    std::cerr << "vornappend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
