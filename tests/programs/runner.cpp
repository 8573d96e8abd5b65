// vorn_program_runner: runs one program test. The program SOURCE (assembly, or the core
// language when it ends in .vn, compiled with the standard library given with --stdlib)
// carries its expectations inline (tools/README.md). It is linked onto the runtime image given
// with --image, or the already built executable given with --executable is used, and run (under
// the emulator given with --emulator, for the Windows tree); its status, standard output and
// standard error are compared with the expectations.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "build.h"
#include "compiler.h"
#include "exec_image.h"
#include "library.h"
#include "harness.h"
#include "program_test.h"
#include "tool_main.h"

namespace {

const char usage[] =
    "usage: vorn_program_runner (--image RUNTIME --runtime-prims FILE [--lib-prims FILE]... |\n"
    "                            --executable FILE) [--stdlib DIR] [--emulator PROGRAM]\n"
    "                           --scratch DIR SOURCE\n";

struct options {
  std::string image, runtime_prims, executable, stdlib, emulator, scratch, source;
  std::vector<std::string> libraries;
};

bool parse(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string *into = a == "--image" ? &o.image
                        : a == "--runtime-prims" ? &o.runtime_prims
                        : a == "--executable" ? &o.executable
                        : a == "--stdlib" ? &o.stdlib
                        : a == "--emulator" ? &o.emulator
                        : a == "--scratch" ? &o.scratch
                        : nullptr;
    if (a == "--lib-prims" && i + 1 < argc) {
      o.libraries.push_back(argv[++i]);
    } else if (into && i + 1 < argc) {
      *into = argv[++i];
    } else if (!into && a[0] != '-' && o.source.empty()) {
      o.source = a;
    } else {
      return false;
    }
  }
  return !o.source.empty() && !o.scratch.empty() && (o.image.empty() != o.executable.empty());
}

std::string base_name(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

std::string stem(const std::string &path) {
  std::string base = base_name(path);
  return base.substr(0, base.rfind('.'));
}

bool is_core_language(const std::string &path) {
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".vn") == 0;
}

// A core-language program is compiled under its own file name, the name its positions (in
// backtraces, in Match_failure) give, whatever directory the test runs it from.
vorntool::program build(const options &o, const std::string &text,
                        const vorntool::program_expectations &expected) {
  using namespace vorntool;
  primitive_lists prims = read_primitive_lists(o.runtime_prims, o.libraries);
  if (!is_core_language(o.source)) return build_program({o.source}, prims);
  if (o.stdlib.empty()) throw std::runtime_error("a core-language program needs --stdlib");
  std::set<std::string> absent(expected.absent_prims.begin(), expected.absent_prims.end());
  return link(vornc::compile(vornc::with_standard_library(o.stdlib, {{base_name(o.source), text}}),
                             absent),
              prims);
}

} // namespace

int main(int argc, char **argv) {
  return vorntool::tool_main<options>(argc, argv, "vorn_program_runner", usage, parse, [](const options &o) {
    using namespace vorntool;
    std::string text = read_file(o.source);
    program_expectations expected = read_expectations(text, o.source);
    std::string exe = o.executable;
    if (!expected.absent_prims.empty() && !(exe.empty() && is_core_language(o.source)))
      throw std::runtime_error("absent-prims needs a core-language program built here (--image)");
    if (exe.empty()) {
      program p = build(o, text, expected);
      std::filesystem::create_directories(o.scratch);
      exe = o.scratch + "/" + stem(o.source) + (o.emulator.empty() ? "" : ".exe");
      write_file(exe, read_file(o.image) + program_tail(p.sections()), true);
    }
    if (!o.emulator.empty()) setenv("VORN_EMULATOR", o.emulator.c_str(), 1);
    else unsetenv("VORN_EMULATOR");
    std::string input;
    if (!expected.input.empty()) {
      std::filesystem::create_directories(o.scratch);
      input = o.scratch + "/" + stem(o.source) + ".stdin";
      write_file(input, expected.input, false);
    }
    harness::outcome r = harness::run(exe, expected.args, expected.env, input);
    std::string diffs = compare_outcome(expected, {r.status, r.abnormal, r.out, r.err});
    if (diffs.empty()) return 0;
    std::cerr << o.source << ": " << exe << " did not meet its expectations:\n" << diffs;
    return 1;
  });
}
