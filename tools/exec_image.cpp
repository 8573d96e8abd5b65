#include "exec_image.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace vorntool {

static void put_be32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((char)((v >> shift) & 0xFF));
}

std::string program_tail(const std::vector<section> &sections) {
  std::string out;
  for (const auto &s : sections) out += s.data;
  for (const auto &s : sections) {
    if (s.name.size() != 4) throw std::runtime_error("section name '" + s.name + "' is not 4 characters");
    out += s.name;
    put_be32(out, (uint32_t)s.data.size());
  }
  put_be32(out, (uint32_t)sections.size());
  out += "Vorn1999X037";
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void write_file(const std::string &path, const std::string &bytes, bool executable) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  if (executable) chmod(path.c_str(), 0755);
}

} // namespace vorntool
