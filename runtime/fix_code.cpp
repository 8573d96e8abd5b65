// Loading the program's bytecode.
#include "vorn/fix_code.h"

#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/startup.h"

code_t vorn_start_code = nullptr;
asize_t vorn_code_size = 0;

void vorn_load_code(int fd, asize_t len) {
  vorn_code_size = len;
  vorn_start_code = (code_t)vorn_stat_alloc(len);
  if (vorn_read_exactly(fd, vorn_start_code, len) != len)
    vorn_fatal_error("truncated bytecode file");
}
