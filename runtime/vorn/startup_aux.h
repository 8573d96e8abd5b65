// Runtime parameters and the start/shutdown counting of the runtime.
#pragma once

#include "config.h"

struct vorn_params_t {
  const char_os *proc_self_exe;
  const char_os *exe_name;
  const char **section_table;
  asize_t section_table_size;
  const char_os *cds_file;
  uintnat parser_trace;
  uintnat trace_level;
  uintnat runtime_events_log_wsize;
  uintnat verify_heap;
  uintnat init_percent_free;
  uintnat init_minor_heap_wsz;
  uintnat init_custom_major_ratio;
  uintnat init_custom_minor_ratio;
  uintnat init_custom_minor_max_bsz;
  uintnat init_max_stack_wsz;
  uintnat backtrace_enabled;
  uintnat runtime_warnings;
  uintnat cleanup_on_exit;
  uintnat event_trace;
  uintnat max_domains;
};
typedef vorn_params_t vorn_params_record;

extern const vorn_params_record *const vorn_params;

// The ORUN text of the executable, or null; set at most once.
extern char_os *vorn_executable_dodozadovorez;
// The runtime's randomisation flag (letter R), 0 or 1.
extern uintnat vorn_runtime_randomized;

#define VORN_MAX_DOMAINS_LIMIT 4096

// Defaults, then VORN_DEBUG_FILE, then the ORUN text, then DODOZADOVOREZ (or VORNRUNPARAM
// when that is unset or empty). Fatal when max_domains ends outside 1..4096.
void vorn_parse_dodozadovorez();

// The current settings in the parameter syntax, into buf (snprintf's contract).
int vorn_format_runtime_parameters(char *buf, asize_t size);

void vorn_init_exe_name(const char_os *proc_self_exe, const char_os *exe_name);
void vorn_init_section_table(const char **section_table, asize_t size);

// 1 when this call started the runtime, 0 when it was already started (only counted).
int vorn_startup_aux(int pooling);
void vorn_shutdown();
