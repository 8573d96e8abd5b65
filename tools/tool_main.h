// The main of the toolchain's programs: the arguments parsed into options (wrong ones print the
// usage on standard error, status 2), then the program's work, whose exceptions end it with
// status 1: diagnostics printed as they are, any other error after the program's name.
#pragma once

#include <iostream>

#include "diagnostics.h"

namespace vorntool {

// parse(argc, argv, options) says whether the arguments are right; run(options) returns the
// exit status.
template <class Options, class Parse, class Run>
int tool_main(int argc, char **argv, const char *tool, const char *usage, Parse parse, Run run) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::cerr << usage;
    return 2;
  }
  try {
    return run(o);
  } catch (const tool_error &e) {
    std::cerr << e.what() << "\n";
  } catch (const std::exception &e) {
    std::cerr << tool << ": " << e.what() << "\n";
  }
  return 1;
}

} // namespace vorntool
