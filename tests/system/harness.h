// Running the runtime's real executables: the host build directly, the Windows build under the
// emulator named by VORN_EMULATOR. VORN_RUNTIME names the generic runtime image.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "exec_image.h"

namespace harness {

struct outcome {
  int status = 0;         // exit status when the process exited
  bool abnormal = false;  // ended by abnormal termination (a signal, or abort() on Windows)
  std::string out;
  std::string err;
};

using environment = std::vector<std::pair<std::string, std::string>>;

// Standard input is the file `input` when given, else empty.
outcome run(const std::string &exe, const std::vector<std::string> &args = {},
            const environment &env = {}, const std::string &input = {});
// A host program with its arguments, never under the emulator.
outcome run_host(std::vector<std::string> argv, const environment &env = {},
                 const std::string &input = {});
// The command that runs the tree's executables (VORN_EMULATOR), empty for the host tree.
const std::string &emulator();

// The generic runtime image under test.
const std::string &runtime_image();

// A fresh executable: the runtime image followed by `tail`, in a scratch directory.
std::string make_executable(const std::string &name, const std::string &tail);

// A fresh executable running the core-language program `source` (compiled with the standard
// library), in the scratch directory; and the sections of that program.
std::string make_core_executable(const std::string &name, const std::string &source);
std::vector<vorntool::section> core_sections(const std::string &name, const std::string &source);

// The sections of the assembly program `source` (read as file name.vas), linked with the
// runtime's primitives.
std::vector<vorntool::section> assembled_sections(const std::string &name,
                                                  const std::string &source);

// A fresh, empty directory in the scratch directory.
std::string make_scratch_directory(const std::string &name);

// The program tail of `sections`.
inline std::string program(const std::vector<vorntool::section> &sections) {
  return vorntool::program_tail(sections);
}

} // namespace harness
