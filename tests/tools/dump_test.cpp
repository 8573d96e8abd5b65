// The dumper: what it prints for a linked program, and that malformed files are reported with
// their offset, never a crash (these tests also run under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "assembler.h"
#include "dump.h"
#include "exec_image.h"
#include "linker.h"

using namespace vorntool;

namespace {

// Builds a small linked executable and passes it to dump, first whole, then cut short or altered.
// The bytes "IMAGE" come first, so the sections start at offset 5; after the sections come 8-byte
// descriptors and a 16-byte trailer, a 4-byte count followed by the magic. The tests compute the
// bytes they damage from this layout, so a change to it must be carried into their offsets.
std::string executable(const std::string &text) {
  diagnostics diags;
  std::vector<module> modules;
  modules.push_back(assemble(text, "d.vas", diags));
  diags.check();
  return "IMAGE" + program_tail(link(modules, {{"vorn_p"}, {}}).sections());
}

// C_CALL1 and its operand fill 8 bytes, which puts the .loc event at byte 8, in front of
// SETGLOBAL. The linked global block has 14 fields: hello and counter take 12 and 13, after the
// predefined ones.
const char sample[] =
    ".const hello \"Hello\"\n"
    ".global counter\n"
    "C_CALL1 vorn_p\n"
    ".loc \"d.ml\" 3:4 3:9 \"main\"\n"
    "SETGLOBAL counter\n";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Dump, LinkedProgram) {
  dump_result d = dump(executable(sample));
  EXPECT_TRUE(d.errors.empty());
  for (const char *line : {"runtime image: 5 bytes\nsections: 5\n", "  \"CODE\"  at 5, 20 bytes\n",
                           "PRIM: 1 primitives\n     0  vorn_p\n", "    12  hello\n", "    13  counter\n",
                           "  block of tag 0 with 14 fields\n", "     6 Not_found = {248: \"Not_found\", -7}\n",
                           "    12 hello = \"Hello\"\n", "    13 counter = 0\n",
                           "    C_CALL1 vorn_p                       ; 0\n", "    SETGLOBAL counter                    ; 8\n",
                           "DBUG: 1 units\n  unit 0 at code offset 0: 1 events\n",
                           "    byte 8 (code 8): \"d.ml\" 3:4-3:9 main\n"})
    EXPECT_TRUE(contains(d.text, line)) << line << "\nin:\n" << d.text;
}

TEST(Dump, AnyFileInTheFormat) {
  // Sections the linker never writes, DATA holding a bare integer, code that is no code.
  std::string file = program_tail({{"ORUN", "b=1"}, {"DATA", std::string("\x84\x95\xA6\xBE\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\0\x45", 21)},
                                   {"CODE", std::string("\x99\0\0\0\x13\0\0\0", 8)}});
  // This file has no image in front and no PRIM section, yet must give no errors. Code words that
  // cannot be decoded are printed in decimal: 0x99 as 153, 0x13 as 19.
  dump_result d = dump(file);
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  EXPECT_TRUE(contains(d.text, "\"ORUN\": 3 bytes\n  \"b=1\"\n")) << d.text;
  EXPECT_TRUE(contains(d.text, "DATA (data_len 1, objects 0, size_32 0, size_64 0)\n  5\n")) << d.text;
  EXPECT_TRUE(contains(d.text, ".word 153                            ; 0, not an opcode\n")) << d.text;
  EXPECT_TRUE(contains(d.text, ".word 19                             ; 4, operands past the end of the code\n")) << d.text;
}

struct malformed_case {
  const char *what;
  std::string file;
  std::string error;  // the first error
};

TEST(Dump, MalformedFilesAreErrorsWithOffsets) {
  std::string good = executable(sample);
  size_t n = good.size();
  std::string bad_magic = good, big_table = good, long_section = good, bad_data = good;
  bad_magic[n - 1] = '8';
  // The count is big-endian, so these bytes read as 256 sections, whose descriptors alone would
  // need 2048 bytes.
  big_table.replace(n - 16, 4, std::string("\0\0\1\0", 4));
  // Steps back over the trailer and the 5 descriptors to the first one, then past its 4-byte name
  // to its length.
  long_section.replace(n - 16 - 5 * 8 + 4, 4, std::string("\x7f\0\0\0", 4));
  size_t data_at = read_layout(good).find("DATA")->offset;
  // The first 20 bytes of DATA are the message header, so this is the first byte of the value
  // itself.
  bad_data[data_at + 20] = 0x1F;  // an ill-formed item code where the global block starts
  const malformed_case cases[] = {
      {"shorter than a trailer", "Vorn", "offset 0: the file is shorter than a trailer (4 bytes)"},
      {"wrong magic", bad_magic, "offset " + std::to_string(n - 12) + ": the trailer does not end with the magic Vorn1999X037"},
      {"table larger than the file", big_table,
       "offset " + std::to_string(n - 16) + ": the section table of 256 sections does not fit in the file"},
      {"sections longer than the file", long_section, "offset " + std::to_string(n - 16 - 40) + ": the sections ("},
      {"bad item in DATA", bad_data, "offset " + std::to_string(data_at + 20) + ": DATA: ill-formed item code 0x1F"},
  };
  for (const auto &c : cases) {
    dump_result d = dump(c.file);
    ASSERT_FALSE(d.errors.empty()) << c.what;
    // Only the beginning is compared, which lets an expected error stop before its varying part,
    // as "the sections (" does.
    EXPECT_EQ(d.errors[0].substr(0, c.error.size()), c.error) << c.what;
  }
  // The other sections of a file with a bad DATA still print.
  EXPECT_TRUE(contains(dump(bad_data).text, "SETGLOBAL counter"));
}

// Every error names an offset within the file.
void expect_offsets(const std::string &file) {
  for (const auto &e : dump(file).errors) {
    ASSERT_EQ(e.rfind("offset ", 0), 0u) << e;
    // Skips the 7 characters of "offset "; stoull then stops at the colon. An offset equal to the
    // size is allowed, for errors at the very end of the file.
    EXPECT_LE(std::stoull(e.substr(7)), file.size()) << e;
  }
}

TEST(Dump, NeverCrashesOnDamagedFiles) {
  std::string good = executable(sample);
  // Covers each length from the empty file up to the undamaged one.
  for (size_t len = 0; len <= good.size(); len++) expect_offsets(good.substr(0, len));
  for (size_t i = 0; i < good.size(); i++)
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = good;
      damaged[i] = (char)(damaged[i] ^ flip);
      expect_offsets(damaged);
    }
  // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; round++) {
    std::string damaged = good;
    // Indexes run from 5 to size - 17, which spares the image and the 16-byte trailer: the damage
    // falls on the sections and their table, and the file still gets past the magic check.
    for (int k = 0; k < 4; k++) damaged[5 + rng() % (damaged.size() - 21)] = (char)rng();
    expect_offsets(damaged);
  }
}

} // namespace
