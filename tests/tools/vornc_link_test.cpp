// The standard library compiled and linked: every module compiles in link order, the Unix
// primitives come out in the order the library declares them, and the global data holds the
// module blocks and the exceptions the runtime looks up by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "compiler.h"
#include "exec_image.h"
#include "linker.h"

namespace {

const std::string stdlib_dir =
    std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) + "/stdlib/";

std::vector<vornc::source_file> program_files(const std::string &main) {
  std::vector<vornc::source_file> files;
  for (auto &m : vorntool::read_name_list(stdlib_dir + "modules.txt"))
    files.push_back({m, vorntool::read_file(stdlib_dir + m)});
  files.push_back({"unix.vn", vorntool::read_file(stdlib_dir + "unix.vn")});
  files.push_back({"main.vn", main});
  files.push_back({"std_exit.vn", vorntool::read_file(stdlib_dir + "std_exit.vn")});
  return files;
}

// The primitive names declared by (extern ...) forms of a source (by arity or by type, on one
// line), in order, each once.
std::vector<std::string> declared_primitives(const std::string &text) {
  std::vector<std::string> names;
  std::regex ext("\\(extern [^ ]+ ([0-9]+|\\(.*\\)) \"([a-z0-9_]+)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ext); it != std::sregex_iterator(); ++it)
    if (std::find(names.begin(), names.end(), (*it)[2]) == names.end()) names.push_back((*it)[2]);
  return names;
}

// Every primitive the modules refer to, except those of `library`, as the standard list.
std::vector<std::string> standard_of(const std::vector<vorntool::module> &modules,
                                     const std::vector<std::string> &library = {}) {
  std::set<std::string> standard;
  for (auto &m : modules)
    for (auto &r : m.primitive_refs())
      if (std::find(library.begin(), library.end(), r.name) == library.end())
        standard.insert(r.name);
  return {standard.begin(), standard.end()};
}

TEST(VorncLink, StandardLibraryLinksWithTheUnixPrimitivesInDeclarationOrder) {
  auto files = program_files("(open Unix)\n(print_endline (Filename.concat \".\" \"x\"))\n");
  std::vector<vorntool::module> modules = vornc::compile(files);
  std::vector<std::string> unix_prims = declared_primitives(vorntool::read_file(stdlib_dir + "unix.vn"));
  ASSERT_EQ(unix_prims.size(), 101u);
  std::vector<std::string> standard = standard_of(modules, unix_prims);
  vorntool::primitive_lists lists{standard, {{"unix", unix_prims}}};
  vorntool::program p = vorntool::link(modules, lists);
  std::vector<std::string> library_part(p.primitives.begin() + long(standard.size()),
                                        p.primitives.end());
  EXPECT_EQ(library_part, unix_prims);

  std::set<std::string> symbols;
  for (auto &s : p.symbols) symbols.insert(s.name);
  for (const char *name : {"Failure", "Pervasives", "Unix", "Unix.Unix_error", "Effect.Unhandled",
                           "Effect.Continuation_already_resumed", "Main", "Std_exit"})
    EXPECT_TRUE(symbols.count(name)) << name;
  EXPECT_FALSE(p.debug.empty());
}

TEST(VorncLink, AbsentLibraryPrimitivesStayOutOfThePrimitiveList) {
  auto files = program_files("(open Unix)\n(print_endline (error_message EBADF))\n");
  std::vector<std::string> unix_prims = declared_primitives(vorntool::read_file(stdlib_dir + "unix.vn"));
  std::set<std::string> absent = {"vorn_unix_socket", "vorn_unix_select", "vorn_unix_execv"};
  std::vector<vorntool::module> modules = vornc::compile(files, absent);
  std::vector<std::string> present;
  for (auto &name : unix_prims)
    if (!absent.count(name)) present.push_back(name);
  std::vector<std::string> standard = standard_of(modules, present);
  for (auto &name : absent) EXPECT_EQ(std::count(standard.begin(), standard.end(), name), 0) << name;
  vorntool::program p = vorntool::link(modules, {standard, {{"unix", present}}});
  std::vector<std::string> library_part(p.primitives.begin() + long(standard.size()),
                                        p.primitives.end());
  EXPECT_EQ(library_part, present);
}

TEST(VorncLink, DebugEventsNameTheSourceOfCallsAndRaises) {
  // What a backtrace of an uncaught exception prints comes from these events: the raise in f
  // and the call of f in g, with their files, lines, characters and definitions.
  auto files = program_files("(define (f x)\n  (raise (Failure \"boom\")))\n(define (g y) (f y) 0)\n(g 1)\n");
  std::vector<vorntool::module> modules = vornc::compile(files);
  vorntool::program p = vorntool::link(modules, {standard_of(modules), {}});
  std::vector<std::string> found;
  for (auto &u : p.debug)
    if (u.module == "Main")
      for (auto &e : u.events)
        if (!e.before)
          found.push_back(e.defname + " " + e.start.file + ":" + std::to_string(e.start.line) +
                          ":" + std::to_string(e.start.cnum - e.start.bol) + "-" +
                          std::to_string(e.end.cnum - e.start.bol));
  EXPECT_EQ(found, (std::vector<std::string>{"Main main.vn:4:0-5", "Main.f main.vn:2:2-26",
                                             "Main.g main.vn:3:14-19"}))
      << ::testing::PrintToString(found);
}

} // namespace
