// The appended-program format: a runtime image followed by sections, the section
// table and the trailer. Writing it, and reading back where each section lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorntool {

constexpr const char exec_magic[] = "Vorn1999X037";
constexpr size_t trailer_size = 16;
constexpr size_t section_descriptor_size = 8;

struct section {
  std::string name;  // four ASCII characters
  std::string data;
};

// The bytes of the sections, their table and the trailer, to be appended to a runtime image.
std::string program_tail(const std::vector<section> &sections);

// Where a file's sections are, from its trailer and section table.
struct section_entry {
  std::string name;
  size_t offset;  // in the file
  uint32_t length;
};

struct section_layout {
  size_t image_size;  // bytes before the first section
  std::vector<section_entry> sections;  // in table order

  // The section of this name described last in the table (the one the runtime uses), or null.
  const section_entry *find(const std::string &name) const;
};

// Reads the trailer and the section table; throws format_error for a file that is too short,
// has the wrong magic, or whose table or sections do not fit in it.
section_layout read_layout(const std::string &file);

// Whether `file` ends with a trailer carrying the magic.
bool has_trailer(const std::string &file);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes, bool executable);
// Writes only when the contents differ, leaving an unchanged file untouched.
void update_file(const std::string &path, const std::string &bytes);

} // namespace vorntool
