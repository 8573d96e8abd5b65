// Runtime parameters: the parser, its suffixes and wrap-around, the two environment variables
// and their priority over the executable's ORUN text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn/domain_state.h"
#include "vorn/gc_ctrl.h"
#include "vorn/misc.h"
#include "vorn/startup_aux.h"

namespace {

void set_env(const char *name, const char *val) {
#ifdef _WIN32
  std::string text = std::string(name) + "=" + (val != nullptr ? val : "");
  _putenv(text.c_str());
#else
  if (val != nullptr)
    setenv(name, val, 1);
  else
    unsetenv(name);
#endif
}

#ifdef _WIN32
std::wstring widen(const char *s) { return std::wstring(s, s + strlen(s)); }
#endif

// Parses with the given ORUN text and environment, from a clean state.
void parse(const char *orun, const char *dodozadovorez, const char *vornrunparam = nullptr) {
  set_env("DODOZADOVOREZ", dodozadovorez);
  set_env("VORNRUNPARAM", vornrunparam);
#ifdef _WIN32
  static std::wstring orun_text;
  orun_text = orun != nullptr ? widen(orun) : L"";
  vorn_executable_dodozadovorez = orun != nullptr ? orun_text.data() : nullptr;
#else
  static std::string orun_text;
  orun_text = orun != nullptr ? orun : "";
  vorn_executable_dodozadovorez = orun != nullptr ? orun_text.data() : nullptr;
#endif
  vorn_verb_gc = 0;
  vorn_runtime_warnings = 0;
  vorn_runtime_randomized = 0;
  vorn_parse_dodozadovorez();
}

struct param_case {
  const char *text;
  uintnat vorn_params_record::*field;
  uintnat expected;
};

} // namespace

TEST(Params, Defaults) {
  parse(nullptr, nullptr);
  EXPECT_EQ(vorn_params->init_percent_free, 120u);
  EXPECT_EQ(vorn_params->init_minor_heap_wsz, 262144u);
  EXPECT_EQ(vorn_params->init_custom_major_ratio, 44u);
  EXPECT_EQ(vorn_params->init_custom_minor_ratio, 100u);
  EXPECT_EQ(vorn_params->init_custom_minor_max_bsz, 70000u);
  EXPECT_EQ(vorn_params->init_max_stack_wsz, 134217728u);
  EXPECT_EQ(vorn_params->max_domains, 16u);
  EXPECT_EQ(vorn_params->runtime_events_log_wsize, 16u);
  EXPECT_EQ(vorn_params->backtrace_enabled, 0u);
  EXPECT_EQ(vorn_params->cleanup_on_exit, 0u);
}

TEST(Params, TableOfTexts) {
  using P = vorn_params_record;
  const param_case cases[] = {
      {"s=4M", &P::init_minor_heap_wsz, 4194304},
      {"s=1k,d=2", &P::init_minor_heap_wsz, 1024},
      {"s=1k,d=2", &P::max_domains, 2},
      {"b", &P::backtrace_enabled, 1},
      {"b=0", &P::backtrace_enabled, 0},
      {"l=0x100k", &P::init_max_stack_wsz, 262144},
      {"l=0x10", &P::init_max_stack_wsz, 16},
      {"o=0", &P::init_percent_free, 0},
      {"o=80,M=3,m=7,n=9", &P::init_custom_minor_max_bsz, 9},
      {"e=20", &P::runtime_events_log_wsize, 20},
      {"V=1,p=1", &P::verify_heap, 1},
      {"t=3", &P::trace_level, 3},
      {"c", &P::cleanup_on_exit, 1},
      // 4G wraps to 0 on 32 bits; 5G to 1G.
      {"s=4G", &P::init_minor_heap_wsz, 0},
      {"s=5G", &P::init_minor_heap_wsz, 1073741824},
      // A value that does not parse leaves 1; an unknown suffix leaves the number.
      {"s=abc", &P::init_minor_heap_wsz, 1},
      {"s=12x", &P::init_minor_heap_wsz, 12},
      // Unknown letters are skipped with their value, up to the next comma.
      {"Ls=5", &P::init_minor_heap_wsz, 262144},
      {"L,s=5", &P::init_minor_heap_wsz, 5},
      {",,s=7,,", &P::init_minor_heap_wsz, 7},
  };
  for (const auto &c : cases) {
    parse(nullptr, c.text);
    EXPECT_EQ(vorn_params->*c.field, c.expected) << c.text;
  }
}

TEST(Params, GlobalsOutsideTheRecord) {
  parse(nullptr, "v=61,W=1,R=5");
  EXPECT_EQ(vorn_verb_gc, 61u);
  EXPECT_EQ(vorn_runtime_warnings, 1u);
  EXPECT_EQ(vorn_runtime_randomized, 1u);
  parse(nullptr, "v=0x400");
  EXPECT_EQ(vorn_verb_gc, 0x400u);
}

TEST(Params, SourcesAndPriority) {
  // The environment is applied after ORUN, so it wins.
  parse("b=1,s=8k", "b=0");
  EXPECT_EQ(vorn_params->backtrace_enabled, 0u);
  EXPECT_EQ(vorn_params->init_minor_heap_wsz, 8192u);
  // An empty DODOZADOVOREZ gives way to VORNRUNPARAM; a set one hides it.
  parse(nullptr, "", "s=3");
  EXPECT_EQ(vorn_params->init_minor_heap_wsz, 3u);
  parse(nullptr, "s=2", "s=3");
  EXPECT_EQ(vorn_params->init_minor_heap_wsz, 2u);
  // Reparsing resets the defaults and the fields that only startup sets.
  parse(nullptr, "c=1,t=2");
  parse(nullptr, nullptr);
  EXPECT_EQ(vorn_params->cleanup_on_exit, 0u);
  EXPECT_EQ(vorn_params->trace_level, 0u);
}

TEST(Params, MaxDomainsBounds) {
  parse(nullptr, "d=4096");
  EXPECT_EQ(vorn_params->max_domains, 4096u);
  parse(nullptr, "d=1");
  EXPECT_EQ(vorn_params->max_domains, 1u);
}

TEST(Params, RuntimeParametersText) {
  parse(nullptr, "b=1,c=1,s=4k,V=0,p=0");
  vorn_domain_state state{};
  state.backtrace_active = 1;
  state.minor_heap_wsz = 4096;
  state.parser_trace = 0;
  vorn_domain_state *saved = vorn_state;
  vorn_state = &state;
  char text[256];
  vorn_format_runtime_parameters(text, sizeof text);
  vorn_state = saved;
  EXPECT_STREQ(text, "b=1,c=1,e=16,l=134217728,M=44,m=100,n=70000,o=120,p=0,R=0,s=4096,t=0,V=0,"
                     "v=0,W=0");
}
