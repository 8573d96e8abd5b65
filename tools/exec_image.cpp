// Writing and reading the appended-program format.
#include "exec_image.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "diagnostics.h"

namespace vorntool {

static void put_be32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((char)((v >> shift) & 0xFF));
}

static uint32_t get_be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = (v << 8) | (uint8_t)s[at + i];
  return v;
}

// All data comes first, then the table, then the count and magic. Sections of 8 and 5 bytes give
// 13 + 2 * 8 + 16 = 45 bytes.
std::string program_tail(const std::vector<section> &sections) {
  std::string out;
  for (const auto &s : sections) out += s.data;
  for (const auto &s : sections) {
    if (s.name.size() != 4) throw std::runtime_error("section name '" + s.name + "' is not 4 characters");
    out += s.name;
    put_be32(out, (uint32_t)s.data.size());
  }
  put_be32(out, (uint32_t)sections.size());
  out += exec_magic;
  return out;
}

const section_entry *section_layout::find(const std::string &name) const {
  // Searching from the end makes a later entry win over an earlier one of the same name.
  for (size_t i = sections.size(); i > 0; i--)
    if (sections[i - 1].name == name) return &sections[i - 1];
  return nullptr;
}

bool has_trailer(const std::string &file) {
  return file.size() >= trailer_size &&
         std::memcmp(file.data() + file.size() - 12, exec_magic, 12) == 0;
}

section_layout read_layout(const std::string &file) {
  size_t size = file.size();
  if (size < trailer_size) throw format_error(0, "the file is shorter than a trailer (" + std::to_string(size) + " bytes)");
  if (!has_trailer(file)) throw format_error(size - 12, "the trailer does not end with the magic " + std::string(exec_magic));
  size_t count_at = size - trailer_size;
  // Held in 64 bits, the count times 8 cannot overflow, so a huge count fails the size test
  // instead of wrapping past it.
  uint64_t count = get_be32(file, count_at);
  uint64_t table_size = count * section_descriptor_size;
  if (table_size > count_at)
    throw format_error(count_at, "the section table of " + std::to_string(count) + " sections does not fit in the file");
  size_t table = count_at - (size_t)table_size;
  section_layout layout;
  uint64_t total = 0;
  for (size_t i = 0; i < count; i++) total += get_be32(file, table + 8 * i + 4);
  if (total > table)
    throw format_error(table, "the sections (" + std::to_string(total) + " bytes) do not fit before the section table");
  // The table stores lengths but no offsets, so the start is found backwards. In a 145-byte file
  // with sections of 8 and 5 bytes, the count is at 129, the table at 113 and the first section at
  // 100, which is also the image size.
  size_t at = table - (size_t)total;
  layout.image_size = at;
  for (size_t i = 0; i < count; i++) {
    size_t d = table + 8 * i;
    uint32_t len = get_be32(file, d + 4);
    layout.sections.push_back({file.substr(d, 4), at, len});
    at += len;
  }
  return layout;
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
  // Closing flushes the buffered bytes, so a write that fails at that point is still caught by the
  // test below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  if (executable) chmod(path.c_str(), 0755);
}

void update_file(const std::string &path, const std::string &bytes) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened, for instance because it does not exist yet, goes straight to
  // being written.
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == bytes) return;
  }
  write_file(path, bytes, false);
}

} // namespace vorntool
