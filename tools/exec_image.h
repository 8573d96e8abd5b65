// Writing the appended-program format: a runtime image followed by sections, the section table
// and the trailer.
#pragma once

#include <string>
#include <vector>

namespace vorntool {

struct section {
  std::string name;  // four ASCII characters
  std::string data;
};

// The bytes of the sections, their table and the trailer, to be appended to a runtime image.
std::string program_tail(const std::vector<section> &sections);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes, bool executable);

} // namespace vorntool
