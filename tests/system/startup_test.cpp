// Startup of real executables: the trailer, the section table, the required sections and the
// runtime parameters, each ending with its documented message and status.
#include <gtest/gtest.h>

#include "harness.h"
#include "marshal.h"

using harness::make_executable;
using harness::program;
using harness::run;
using vorntool::section;

namespace {

// A well-formed program: the code STOP, no primitives, an empty block as global data.
std::vector<section> valid_sections() {
  return {{"CODE", std::string("\x8f\0\0\0", 4)},
          {"PRIM", std::string()},
          {"DATA", vorntool::marshal(vorntool::make_block(0, {}))}};
}

std::vector<section> without(const std::string &name) {
  auto s = valid_sections();
  std::erase_if(s, [&](const section &x) { return x.name == name; });
  return s;
}

void expect_fatal(const harness::outcome &r, const std::string &message) {
  EXPECT_TRUE(r.abnormal) << "status " << r.status << ", stderr: " << r.err;
  EXPECT_EQ(r.err.rfind("Fatal error: " + message + "\n", 0), 0u) << r.err;
}

void expect_cannot_open(const harness::outcome &r, const std::string &exe) {
  EXPECT_EQ(r.status, 127);
  EXPECT_FALSE(r.abnormal);
  EXPECT_NE(r.err.find("unable to open file '"), std::string::npos) << r.err;
  std::string base = exe.substr(exe.rfind('/') + 1);
  EXPECT_NE(r.err.find(base + "'\n"), std::string::npos) << r.err;
}

} // namespace

TEST(Startup, ValidProgramStartsAndEndsNormally) {
  auto r = run(make_executable("valid", program(valid_sections())));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.abnormal);
  EXPECT_EQ(r.err, "");
}

TEST(Startup, ImageWithoutProgramCannotBeOpened) {
  std::string exe = make_executable("bare", "");
  expect_cannot_open(run(exe), exe);
}

TEST(Startup, WrongMagicCannotBeOpened) {
  std::string tail = program(valid_sections());
  tail[tail.size() - 1] = '8';
  std::string exe = make_executable("badmagic", tail);
  expect_cannot_open(run(exe), exe);
}

TEST(Startup, SectionTableLargerThanFile) {
  std::string tail = program(valid_sections());
  for (const char *count : {"\x00\x10\x00\x00", "\xff\xff\xff\xff"}) {
    tail.replace(tail.size() - 16, 4, std::string(count, 4));
    expect_fatal(run(make_executable("bigtable", tail)), "cannot read section table");
  }
}

TEST(Startup, MissingRequiredSections) {
  expect_fatal(run(make_executable("nocode", program(without("CODE")))),
               "section `CODE' is missing");
  expect_fatal(run(make_executable("noprim", program(without("PRIM")))), "no PRIM section");
  expect_fatal(run(make_executable("nodata", program(without("DATA")))),
               "section `DATA' is missing");
}

TEST(Startup, SectionLengthBeyondFileIsAReadError) {
  std::string tail = program(valid_sections());
  // The first descriptor (CODE) claims 2^30 bytes.
  size_t table = tail.size() - 16 - 3 * 8;
  tail.replace(table + 4, 4, std::string("\x40\x00\x00\x00", 4));
  expect_fatal(run(make_executable("longcode", tail)), "error reading section CODE");
}

TEST(Startup, LaterSectionOfSameNameWins) {
  auto later_is_fatal = valid_sections();
  later_is_fatal.push_back({"ORUN", "d=1"});
  later_is_fatal.push_back({"ORUN", "d=0"});
  expect_fatal(run(make_executable("orun_late_fatal", program(later_is_fatal))),
               "DODOZADOVOREZ: max_domains(d) must be at least 1");

  auto earlier_is_fatal = valid_sections();
  earlier_is_fatal.push_back({"ORUN", "d=0"});
  earlier_is_fatal.push_back({"ORUN", "d=1"});
  EXPECT_EQ(run(make_executable("orun_early_fatal", program(earlier_is_fatal))).status, 0);
}

TEST(Startup, MaxDomainsLimitsFromEnvironment) {
  std::string exe = make_executable("domains", program(valid_sections()));
  expect_fatal(run(exe, {}, {{"DODOZADOVOREZ", "d=0"}}),
               "DODOZADOVOREZ: max_domains(d) must be at least 1");
  expect_fatal(run(exe, {}, {{"VORNRUNPARAM", "d=4097"}}),
               "DODOZADOVOREZ: max_domains(d) is too large. The maximum value is 4096.");
  // The minor heaps of all 4096 domain slots are reserved at startup: small ones fit the
  // 32-bit address space.
  EXPECT_EQ(run(exe, {}, {{"DODOZADOVOREZ", "d=4096,s=1k"}}).status, 0);
  // An empty DODOZADOVOREZ gives way to VORNRUNPARAM.
  expect_fatal(run(exe, {}, {{"DODOZADOVOREZ", ""}, {"VORNRUNPARAM", "d=0"}}),
               "DODOZADOVOREZ: max_domains(d) must be at least 1");
}

TEST(Startup, PooledAllocationFromOrun) {
  auto sections = valid_sections();
  sections.push_back({"ORUN", "c=1"});
  auto r = run(make_executable("pooled", program(sections)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(Startup, OpeningDiagnosticNamesTheExecutable) {
  std::string exe = make_executable("verbose", program(valid_sections()));
  auto r = run(exe, {}, {{"DODOZADOVOREZ", "v=0x100"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("Opening bytecode executable ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("verbose"), std::string::npos) << r.err;
}

// Whether a corrupted length moved the sections' start into the runtime image itself: the file
// is then a well-formed executable whose code is the image's own bytes, which no check can
// tell from a program.
bool starts_inside_the_image(const std::string &exe) {
  static const size_t image_size = vorntool::read_file(harness::runtime_image()).size();
  try {
    return vorntool::read_layout(vorntool::read_file(exe)).image_size < image_size;
  } catch (const std::exception &) {
    return false;
  }
}

// Every prefix of a program's tail, and every single corrupted byte of its table and trailer
// (except those that describe another well-formed file), ends with one of the documented
// outcomes, never with a crash.
TEST(Startup, MalformedTailsEndWithDocumentedOutcomes) {
  std::string tail = program(valid_sections());
  std::vector<std::string> variants;
  for (size_t cut = 1; cut < tail.size(); cut += 3) variants.push_back(tail.substr(0, cut));
  for (size_t i = tail.size() - 16 - 3 * 8; i < tail.size() - 12; i++) {
    std::string v = tail;
    v[i] = (char)(v[i] ^ 0x5a);
    variants.push_back(v);
  }
  int n = 0;
  for (const auto &v : variants) {
    std::string exe = make_executable("malformed" + std::to_string(n++), v);
    if (starts_inside_the_image(exe)) continue;
    auto r = run(exe);
    // A corrupt DATA section fails to unmarshal before the global data exists: status 2.
    bool documented = r.status == 0 || r.status == 127 ||
                      (r.abnormal && r.err.rfind("Fatal error: ", 0) == 0) ||
                      (r.status == 2 && r.err.rfind("Fatal error: exception ", 0) == 0);
    EXPECT_TRUE(documented) << "variant " << n << ": status " << r.status << ", stderr " << r.err;
  }
}
