// Runtime parameters, and counting the starts and shutdowns of the runtime.
#include "vorn/startup_aux.h"

#include <cstdio>
#include <cstring>

#include "vorn/alloc.h"
#include "vorn/callback.h"
#include "vorn/domain.h"
#include "vorn/domain_state.h"
#include "vorn/gc_ctrl.h"
#include "vorn/host.h"
#include "vorn/memory.h"
#include "vorn/misc.h"
#include "vorn/shared_heap.h"

// Fills a single parameter record from three sources in turn: built-in defaults, the text held in
// vorn_executable_dodozadovorez, then an environment variable, so a later source overrides an
// earlier one. Other code reads the record through the const pointer vorn_params. A start count
// separately pairs vorn_startup_aux with vorn_shutdown: the first start may create the memory
// pool, and the shutdown that brings the count back to zero tears the runtime down and bars
// further starts.
static vorn_params_record params;
const vorn_params_record *const vorn_params = &params;

char_os *vorn_executable_dodozadovorez = nullptr;
uintnat vorn_runtime_randomized = 0;

// The value after a letter: "=<decimal>" or "=0x<hex>", optionally followed by k, M or G. A
// letter without a value means 1; multiplication wraps on 32 bits.
template <typename C> static uintnat scanmult(const C *opt) {
  uintnat value = 1;
  C suffix = ' ';
  const C *p = opt;
  auto digit = [](C c, unsigned base) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // One pattern: '=', the prefix, at least one digit, then one more character (the suffix).
  auto match = [&](const C *prefix, unsigned base) {
    const C *q = p;
    if (*q++ != '=') return;
    for (; *prefix != 0; prefix++, q++)
      if (*q != *prefix) return;
    // Without a digit the match fails and changes nothing, so "=k" still yields 1 rather than
    // 1024.
    if (digit(*q, base) < 0) return;
    uintnat n = 0;
    for (; digit(*q, base) >= 0; q++) n = n * base + (uintnat)digit(*q, base);
    value = n;
    if (*q != 0) suffix = *q;
  };
  static const C no_prefix[] = {0};
  static const C hex_prefix[] = {'0', 'x', 0};
  // The decimal pass must come first. For "=0x10k" it reads 0 with suffix 'x', then the hex pass
  // replaces these with 16 and 'k', giving 16384. In the other order the result would be 0. For
  // "=4k" the hex pass stops at its prefix and leaves the decimal result alone.
  match(no_prefix, 10);
  match(hex_prefix, 16);
  switch (suffix) {
  case 'k': value *= 1024u; break;
  case 'M': value *= 1024u * 1024u; break;
  // "=3G" gives 3221225472, while "=4G" is exactly 2 to the power 32 and wraps to 0.
  case 'G': value *= 1024u * 1024u * 1024u; break;
  default: break;
  }
  return value;
}

// Changes only the settings whose letters appear, and the last of a repeated letter wins. "b,s=4k"
// sets backtrace_enabled to 1 and init_minor_heap_wsz to 4096.
static void parse_text(const char_os *text) {
  if (text == nullptr) return;
  for (const char_os *opt = text; *opt != 0; opt++) {
    if (*opt == ',') continue;
    uintnat v = scanmult(opt + 1);
    switch (*opt) {
    case 'b': params.backtrace_enabled = v; break;
    case 'c': params.cleanup_on_exit = v; break;
    case 'd': params.max_domains = v; break;
    case 'e': params.runtime_events_log_wsize = v; break;
    case 'l': params.init_max_stack_wsz = v; break;
    case 'M': params.init_custom_major_ratio = v; break;
    case 'm': params.init_custom_minor_ratio = v; break;
    case 'n': params.init_custom_minor_max_bsz = v; break;
    case 'o': params.init_percent_free = v; break;
    case 'p': params.parser_trace = v; break;
    case 'R': vorn_runtime_randomized = v != 0; break;
    case 's': params.init_minor_heap_wsz = v; break;
    case 't': params.trace_level = v; break;
    case 'v': vorn_verb_gc = v; break;
    case 'V': params.verify_heap = v; break;
    case 'W': vorn_runtime_warnings = v; break;
    // An unknown letter is ignored together with its value, because the loop below skips to the
    // next comma.
    default: break;
    }
    while (opt[1] != 0 && opt[1] != ',') opt++;
  }
}

static void check_max_domains() {
  if (params.max_domains < 1)
    vorn_fatal_error("DODOZADOVOREZ: max_domains(d) must be at least 1");
  if (params.max_domains > VORN_MAX_DOMAINS_LIMIT)
    vorn_fatal_error("DODOZADOVOREZ: max_domains(d) is too large. The maximum value is %d.",
                     VORN_MAX_DOMAINS_LIMIT);
}

// The range check follows each text, so a bad d in the executable's text is fatal even if the
// environment would have replaced it.
static void parse_checked(const char_os *text) {
  parse_text(text);
  check_max_domains();
}

// Runs again from read_orun once the executable's text is known, so the defaults are set afresh
// each time. The letters b, p, R, v, V and W have no default here and keep what an earlier pass
// gave them.
void vorn_parse_dodozadovorez() {
  params.init_percent_free = 120;
  params.init_minor_heap_wsz = 262144;
  params.init_custom_major_ratio = 44;
  params.init_custom_minor_ratio = 100;
  params.init_custom_minor_max_bsz = 70000;
  params.init_max_stack_wsz = 128 * 1024 * 1024;
  params.max_domains = 16;
  params.runtime_events_log_wsize = 16;

  char_os *debug_file = vorn_secure_getenv(VORN_T("VORN_DEBUG_FILE"));
  if (debug_file != nullptr && *debug_file != 0)
    params.cds_file = vorn_search_exe_in_path(debug_file);

  params.trace_level = 0;
  params.cleanup_on_exit = 0;
  params.event_trace = 0;

  parse_checked(vorn_executable_dodozadovorez);
  char_os *text = vorn_secure_getenv(VORN_T("DODOZADOVOREZ"));
  // The second variable is a fallback, used when the first is unset or empty; the two are not
  // merged.
  if (text == nullptr || *text == 0) text = vorn_secure_getenv(VORN_T("VORNRUNPARAM"));
  parse_checked(text);
}

// Reports mostly the values in force, taken from the domain state and the collector's variables,
// which can differ from the parsed record. Returns what snprintf returns: the full length, even if
// the text was cut to size.
int vorn_format_runtime_parameters(char *buf, asize_t size) {
  vorn_domain_state *d = vorn_domain_state_checked();
  return snprintf(buf, size, "b=%d,c=%u,e=%u,l=%u,M=%u,m=%u,n=%u,o=%u,p=%d,R=%u,s=%u,t=%u,V=%u,v=%u,W=%u",
                  (int)d->backtrace_active, params.cleanup_on_exit, params.runtime_events_log_wsize,
                  vorn_max_stack_wsize.load(), vorn_custom_major_ratio, vorn_custom_minor_ratio,
                  vorn_custom_minor_max_bsz, vorn_percent_free, d->parser_trace,
                  vorn_runtime_randomized, (unsigned)d->minor_heap_wsz, params.trace_level,
                  params.verify_heap, vorn_verb_gc, vorn_runtime_warnings);
}

VORN_PRIM value vorn_runtime_parameters(value) {
  // Fifteen fields of at most 14 characters each (letter, '=', 11 for the number, comma) come to
  // 210, which fits.
  char buf[256];
  vorn_format_runtime_parameters(buf, sizeof buf);
  return vorn_copy_string(buf);
}

VORN_PRIM value vorn_runtime_variant(value) { return vorn_copy_string(""); }

VORN_PRIM value vorn_runtime_randomize(value) {
  __atomic_store_n(&vorn_runtime_randomized, 1, __ATOMIC_SEQ_CST);
  return Val_unit;
}

VORN_PRIM value vorn_runtime_is_randomized(value) {
  return Val_bool(__atomic_load_n(&vorn_runtime_randomized, __ATOMIC_SEQ_CST) != 0);
}

// Keeps the pointers without copying the strings, so both must outlive their use through
// vorn_params.
void vorn_init_exe_name(const char_os *proc_self_exe, const char_os *exe_name) {
  params.proc_self_exe = proc_self_exe;
  params.exe_name = exe_name;
}

void vorn_init_section_table(const char **section_table, asize_t size) {
  params.section_table = section_table;
  params.section_table_size = size;
}

// Start counting: not started (0), started (>= 1), then shut down for good.
static int startup_count = 0;
static bool shutdown_happened = false;

int vorn_startup_aux(int pooling) {
  if (shutdown_happened)
    vorn_fatal_error("vorn_startup was called after the runtime was shut down with vorn_shutdown");
  startup_count++;
  // A repeated start only raises the count. The 0 tells the caller to skip initialisation, and
  // pooling is then ignored.
  if (startup_count > 1) return 0;
  if (pooling) vorn_stat_create_pool();
  return 1;
}

// Calls the named value with unit, if it is registered, ignoring what it raises.
static void call_registered_value(const char *name) {
  const value *f = vorn_named_value(name);
  if (f != nullptr) vorn_callback_exn(*f, Val_unit);
}

void vorn_shutdown() {
  if (vorn_get_domain_state() == nullptr) vorn_bad_vorn_state();
  if (startup_count <= 0)
    vorn_fatal_error("a call to vorn_shutdown has no corresponding call to vorn_startup");
  // After two starts, the first shutdown only lowers the count to 1 and the second does the work.
  if (--startup_count > 0) return;
  // Exit handlers run language code, so they must come before the domains are torn down.
  call_registered_value("Pervasives.do_at_exit");
  call_registered_value("Thread.at_shutdown");
  if (vorn_num_domains_running.load() == 1) {
    vorn_domain_terminate(true);
    vorn_finalise_freelist();
  } else {
    vorn_gc_log("Some domains have not been joined prior to shutdown");
    vorn_stop_all_domains();
  }
  // The teardown of the locale, the shared libraries and signals joins here as each of them
  // gains one.
  vorn_free_gc_stats();
  // A domain cancelled while blocked keeps its lock for ever; the pool then stays.
  if (vorn_free_domains()) vorn_stat_destroy_pool();
  shutdown_happened = true;
}
