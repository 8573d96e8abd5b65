// Startup of real executables: the trailer, the section table, the required sections and the
// runtime parameters, each ending with its documented message and status.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "harness.h"
#include "marshal.h"

using harness::make_executable;
using harness::program;
using harness::run;
using vorntool::section;

namespace {

const char *const predefined_exceptions[] = {
    "Out_of_memory",  "Sys_error",      "Failure",        "Invalid_argument",
    "End_of_file",    "Division_by_zero", "Not_found",    "Match_failure",
    "Stack_overflow", "Sys_blocked_io", "Assert_failure", "Undefined_recursive_module"};

// The global data of a program without globals of its own: the predefined exceptions, with
// `replaced` in place of field `slot` when it is given.
vorntool::data global_data(int slot = -1, vorntool::data replaced = nullptr) {
  std::vector<vorntool::data> fields;
  for (int i = 0; i < 12; i++)
    fields.push_back(i == slot ? replaced
                               : vorntool::make_exception(predefined_exceptions[i], -1 - i));
  return vorntool::make_block(0, fields);
}

// A well-formed program: the code STOP, no primitives, the predefined exceptions as global
// data.
std::vector<section> valid_sections() {
  return {{"CODE", std::string("\x8f\0\0\0", 4)},
          {"PRIM", std::string()},
          {"DATA", vorntool::marshal(global_data())}};
}

std::vector<section> with(const std::string &name, const std::string &data) {
  auto s = valid_sections();
  for (auto &x : s)
    if (x.name == name) x.data = data;
  if (std::none_of(s.begin(), s.end(), [&](const section &x) { return x.name == name; }))
    s.push_back({name, data});
  return s;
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

// The runtime's file carries no program: it says so after the file's name.
void expect_cannot_open(const harness::outcome &r, const std::string &exe) {
  EXPECT_EQ(r.status, 127);
  EXPECT_FALSE(r.abnormal);
  EXPECT_NE(r.err.find("unable to open file '"), std::string::npos) << r.err;
  std::string base = exe.substr(exe.rfind('/') + 1);
  EXPECT_NE(r.err.find(base + "': no program is appended to it\n"), std::string::npos) << r.err;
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
  expect_cannot_open(run(harness::runtime_image()), harness::runtime_image());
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

TEST(Startup, CodeShorterThanOneInstruction) {
  for (const char *code : {"", "\x8f", "\x8f\0\0"})
    expect_fatal(run(make_executable("shortcode", program(with("CODE", code)))),
                 "section `CODE' holds no instruction");
}

// The predefined exceptions are raised and reported from the first twelve fields of the
// global data: anything else is refused before the program runs.
TEST(Startup, GlobalDataWithoutThePredefinedExceptions) {
  using namespace vorntool;
  const std::vector<data> fields = global_data()->fields;
  std::vector<data> fields11(fields.begin(), fields.end() - 1);
  const data malformed[] = {make_int(3),
                            make_string("data"),
                            make_block(0, {}),
                            make_block(0, fields11),
                            make_block(1, fields),
                            global_data(3, make_int(7)),
                            global_data(11, make_block(object_tag, {make_int(1), make_int(-12)})),
                            global_data(0, make_block(0, {make_string("Out_of_memory"),
                                                          make_int(-1)}))};
  int n = 0;
  for (const data &d : malformed)
    expect_fatal(run(make_executable("baddata" + std::to_string(n++),
                                     program(with("DATA", marshal(d))))),
                 "section `DATA' does not hold the predefined exceptions");
  // More fields than the predefined exceptions are the program's own globals.
  std::vector<data> more = fields;
  more.push_back(make_int(5));
  auto r = run(make_executable("moredata", program(with("DATA", marshal(make_block(0, more))))));
  EXPECT_EQ(r.status, 0) << r.err;
}

// Text sections are lists of NUL-separated entries, read whole; the last NUL may be missing.
TEST(Startup, PrimitiveNamesWithoutTheLastNul) {
  auto r = run(make_executable("primnonul", program(with("PRIM", "vorn_gc_minor"))));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(Startup, SearchPathOfTheDlptSection) {
  // The program raises Results(first, second, third) with the first three entries of the
  // search path that vorn_dynlink_get_bytecode_sections returns (0 where there are fewer).
  const char source[] = R"(
.exception Results
.const r {0: 0, 0, 0, 0}
        C_CALL1 vorn_dynlink_get_bytecode_sections
        GETFIELD3
        PUSHCONST1
        PUSH
loop:                           ; the field i of r, then the rest l of the path
        ACC1
        ISINT
        BRANCHIF done
        ACC1
        GETFIELD0
        PUSHACC1
        PUSHGETGLOBAL r
        SETVECTITEM
        ACC1
        GETFIELD1
        ASSIGN 1
        ACC0
        OFFSETINT 1
        ASSIGN 0
        ACC0
        BGTINT 4, loop
done:
        GETGLOBAL Results
        PUSHGETGLOBAL r
        SETFIELD0
        GETGLOBAL r
        RAISE
)";
  for (const std::string dlpt : {std::string("one\0two\0", 8), std::string("one\0two", 7)}) {
    auto sections = harness::assembled_sections("dlpt", source);
    sections.push_back({"DLPT", dlpt});
    auto r = run(make_executable("dlpt", program(sections)));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Fatal error: exception Results(\"one\", \"two\", 0)\n");
  }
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

// A stack limit below the smallest stack is raised to it: the program starts, and a deep
// recursion ends with Stack_overflow.
TEST(Startup, StackLimitBelowTheSmallestStack) {
  std::string exe = harness::make_core_executable("stacklimit", R"(
(define (deep n) (if (= n 0) 0 (+ 1 (deep (- n 1)))))
(print_string "started")
(deep 100000)
)");
  for (const char *limit : {"l=0", "l=4G", "l=33"}) {
    auto r = run(exe, {}, {{"DODOZADOVOREZ", limit}});
    EXPECT_EQ(r.status, 2) << limit << ": " << r.err;
    EXPECT_EQ(r.out, "started") << limit;
    EXPECT_EQ(r.err, "Fatal error: exception Stack_overflow\n") << limit;
  }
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

// Verbosity 0x400: the collector's statistics at exit, nine lines on standard error, counting
// the words the program allocated: the minor and major words less those promoted.
TEST(Startup, CollectorStatisticsAtExit) {
  std::string exe = harness::make_core_executable("exitstats", R"(
(define (make n) (if (= n 0) (list) (Cons n (make (- n 1)))))
(define kept (make 5000))
(for (i 1 20) (make 2000))
)");
  auto r = run(exe, {}, {{"VORNRUNPARAM", "v=0x400,s=4k"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const char *const names[] = {"allocated_words", "minor_words",      "promoted_words",
                               "major_words",     "minor_collections", "major_collections",
                               "forced_major_collections", "heap_words", "top_heap_words"};
  std::map<std::string, long long> stat;
  std::istringstream lines(r.err);
  std::string line;
  for (const char *name : names) {
    ASSERT_TRUE(std::getline(lines, line)) << r.err;
    ASSERT_EQ(line.rfind(std::string(name) + ": ", 0), 0u) << line;
    stat[name] = std::stoll(line.substr(line.find(' ') + 1));
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
  EXPECT_GE(stat["minor_words"], 3 * 45000);  // the cells of the lists made
  EXPECT_GT(stat["promoted_words"], 3 * 4000);  // the kept list, through the minor collections
  EXPECT_GT(stat["minor_collections"], 0);
  EXPECT_EQ(stat["allocated_words"], stat["minor_words"] + stat["major_words"] - stat["promoted_words"]);
  EXPECT_GE(stat["top_heap_words"], stat["heap_words"]);
}
