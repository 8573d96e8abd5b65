// The poisoned runtime: installed in place of the bytecode runtime in test setups, so that a
// program that starts the runtime by name when it should not says so and fails.
#include <cstdio>

int wmain(int, wchar_t **) {
  puts("The poisoned runtime has been invoked!");
  puts("This suggests something is wrong in stdlib/header");
  return 1;
}
