// Loading the program's bytecode.
#pragma once

#include "value.h"

extern code_t vorn_start_code;
extern asize_t vorn_code_size;

// Reads `len` bytes of bytecode from fd into vorn_start_code; fatal when fewer arrive.
void vorn_load_code(int fd, asize_t len);
