// Code fragments: the registry of every block of loaded bytecode, found by address, by number
// and by digest.
#pragma once

#include "platform.h"
#include "value.h"

enum digest_status : int {
  DIGEST_LATER = 0,     // computed when first asked
  DIGEST_NOW = 1,       // computed at registration (then PROVIDED)
  DIGEST_PROVIDED = 2,  // known
  DIGEST_IGNORE = 3,    // none; never found by digest
};

struct code_fragment {
  char *code_start;
  char *code_end;  // one past the last byte
  int fragnum;
  ::digest_status digest_status;
  unsigned char digest[16];
  vorn_plat_mutex mutex;  // guards the lazy digest
};

void vorn_init_codefrag();
// Registers [start, end); returns the fragment's number. opt_digest is read for DIGEST_PROVIDED.
int vorn_register_code_fragment(char *start, char *end, digest_status digest_kind,
                                const unsigned char *opt_digest);
// Unregisters it; the record is freed by the next stop-the-world cleanup.
void vorn_remove_code_fragment(code_fragment *cf);
// The fragment holding pc, or null.
code_fragment *vorn_find_code_fragment_by_pc(const char *pc);
code_fragment *vorn_find_code_fragment_by_num(int fragnum);
// The registered fragment of lowest start address whose digest is these 16 bytes, or null.
code_fragment *vorn_find_code_fragment_by_digest(const unsigned char digest[16]);
// The fragment's digest, computed now if needed; null for DIGEST_IGNORE.
const unsigned char *vorn_digest_of_code_fragment(code_fragment *cf);
// Frees the records of removed fragments. Only while every domain is stopped.
void vorn_code_fragment_cleanup_from_stw_single();
