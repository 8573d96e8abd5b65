// Signals and pending actions: signal numbers, recording into the bitmap, blocking sections, the
// result forms of the pending-action functions, the signal pipe and (on Windows) the console
// control handler.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <thread>

#include "prim_support.h"
#include "vorn/domain.h"
#include "vorn/host.h"
#include "vorn/signals.h"
#include "vorn/startup_aux.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

uintnat bit(int signal) { return (uintnat)1 << (signal - 1); }

// Waits (for at most a minute) until the bitmap has the bit of `signal`.
bool wait_for_signal(int signal) {
  for (int i = 0; i < 60000; i++) {
    if (vorn_pending_signals.load() & bit(signal)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Every test leaves nothing pending behind it; no handler closure is installed by these tests,
// so a pending signal is dropped when the pending actions run.
class Signals : public PrimitiveTest {
protected:
  void TearDown() override {
    vorn_process_pending_actions();
    EXPECT_EQ(vorn_pending_signals.load(), 0u);
  }
};

TEST_F(Signals, LanguageAndPlatformNumbers) {
  const struct {
    int language, platform;
  } table[] = {{-1, SIGABRT}, {-3, SIGFPE},  {-5, SIGILL}, {-6, SIGINT}, {-10, SIGSEGV},
               {-11, SIGTERM}, {-2, -1},     {-7, -1},     {-30, -1},    {0, 0},
               {-31, -31},     {40, 40}};
  for (auto [language, platform] : table) {
    EXPECT_EQ(vorn_convert_signal_number(language), platform) << language;
    if (platform > 0) {
      EXPECT_EQ(vorn_rev_convert_signal_number(platform), language) << platform;
    }
  }
  EXPECT_EQ(vorn_rev_convert_signal_number(40), 40);
  EXPECT_EQ(vorn_sys_convert_signal_number(Val_int(-6)), Val_int(SIGINT));
  EXPECT_EQ(vorn_sys_rev_convert_signal_number(Val_int(SIGINT)), Val_int(-6));
}

TEST_F(Signals, RecordingSetsTheBitAndInterruptsTheDomain) {
  vorn_process_pending_actions();
  ASSERT_NE(vorn_young_limit(vorn_state), (uintnat)-1);
  for (int outside : {-1, 0, VORN_NSIG, 31}) vorn_record_signal(outside);
  EXPECT_EQ(vorn_pending_signals.load(), 0u);
  EXPECT_FALSE(vorn_check_pending_signals());

  vorn_record_signal(SIGTERM);
  vorn_record_signal(SIGTERM);
  vorn_record_signal(VORN_NSIG - 1);
  EXPECT_EQ(vorn_pending_signals.load(), bit(SIGTERM) | bit(VORN_NSIG - 1));
  EXPECT_EQ(vorn_young_limit(vorn_state), (uintnat)-1);
  EXPECT_TRUE(vorn_check_pending_actions());
}

// A signal that another thread records while the domain recomputes its limit (after a minor
// collection, say) is still noticed by the next poll.
TEST_F(Signals, ARecordedSignalSurvivesTheLimitsReset) {
  vorn_process_pending_actions();
  vorn_record_signal(SIGTERM);
  vorn_reset_young_limit(vorn_state);
  EXPECT_EQ(vorn_young_limit(vorn_state), (uintnat)-1);
  vorn_process_pending_actions();
  EXPECT_EQ(vorn_pending_signals.load(), 0u);
  vorn_reset_young_limit(vorn_state);
  EXPECT_NE(vorn_young_limit(vorn_state), (uintnat)-1);
}

TEST_F(Signals, SignalsWithoutAHandlerAreDropped) {
  vorn_record_signal(SIGINT);
  vorn_record_signal(SIGTERM);
  vorn_result r = vorn_process_pending_signals_res();
  EXPECT_FALSE(r.is_exception);
  EXPECT_EQ(r.data, Val_unit);
  EXPECT_EQ(vorn_pending_signals.load(), 0u);
}

TEST_F(Signals, BlockingSectionReleasesTheDomainAndKeepsErrno) {
  vorn_domain_state *d = vorn_state;
  vorn_process_pending_actions();
  vorn_enter_blocking_section();
  EXPECT_EQ(vorn_get_domain_state(), nullptr);
  vorn_record_signal(SIGTERM);  // arrives while the domain is away
  errno = EDOM;
  vorn_leave_blocking_section();
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(vorn_get_domain_state(), d);
  // The signal waits for the next poll.
  EXPECT_EQ(vorn_pending_signals.load(), bit(SIGTERM));
  EXPECT_EQ(d->action_pending, 1);
}

TEST_F(Signals, EnteringABlockingSectionRunsPendingSignalsFirst) {
  vorn_record_signal(SIGTERM);
  vorn_enter_blocking_section();
  uintnat seen = vorn_pending_signals.load();
  vorn_leave_blocking_section();
  EXPECT_EQ(seen, 0u);
}

TEST_F(Signals, ResultFormsKeepTheRootAcrossACollection) {
  value block = vorn_alloc_2(0, Val_int(7), Val_int(8));
  ASSERT_TRUE(Is_young(block));
  vorn_request_minor_gc();
  vorn_result r = vorn_process_pending_actions_with_root_res(block);
  ASSERT_FALSE(r.is_exception);
  EXPECT_FALSE(Is_young(r.data));  // promoted, and the result is the new copy
  EXPECT_EQ(Field(r.data, 1), Val_int(8));

  value young = vorn_alloc_2(0, Val_int(1), Val_int(2));
  vorn_request_minor_gc();
  value moved = vorn_process_pending_actions_with_root(young);
  EXPECT_FALSE(Is_young(moved));
  EXPECT_EQ(Field(moved, 0), Val_int(1));
  EXPECT_EQ(vorn_process_pending_actions_exn(), Val_unit);
  EXPECT_FALSE(vorn_process_pending_actions_res().is_exception);
}

TEST_F(Signals, UnavailableSignalsAreRefused) {
  for (int n : {-2, 0, -31, VORN_NSIG})
    EXPECT_EQ(raised_text([&] { vorn_install_signal_handler(Val_int(n), Val_int(0)); }),
              "Invalid_argument: Sys.signal: unavailable signal")
        << n;
}

// The pipe's protocol, through the real thread: 'C' delivers SIGINT, 'T' raises SIGTERM (here
// caught by the runtime's handler, installed with a handler block whose closure is absent),
// other bytes are ignored. The thread outlives the test, blocked on the open pipe.
TEST_F(Signals, SignalPipe) {
  value handle_block = vorn_alloc_small(1, 0);
  Field(handle_block, 0) = Val_unit;
  EXPECT_EQ(vorn_install_signal_handler(Val_int(-11), handle_block), Val_int(0));
#ifdef _WIN32
  HANDLE read_end, write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  wchar_t name[32];
  swprintf(name, 32, L"%lx", (unsigned long)(uintptr_t)read_end);
  _wputenv_s(L"VORNSIGPIPE", name);
  auto send = [&](const char *bytes) {
    DWORD n;
    WriteFile(write_end, bytes, (DWORD)strlen(bytes), &n, nullptr);
  };
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  char name[32];
  snprintf(name, sizeof name, "%x", fds[0]);
  setenv("VORNSIGPIPE", name, 1);
  auto send = [&](const char *bytes) { ASSERT_EQ(write(fds[1], bytes, strlen(bytes)), (ssize_t)strlen(bytes)); };
#endif
  vorn_start_signal_thread();
  send("xC");
  EXPECT_TRUE(wait_for_signal(SIGINT));
  send("T");
  EXPECT_TRUE(wait_for_signal(SIGTERM));
  EXPECT_EQ(vorn_pending_signals.load(), bit(SIGINT) | bit(SIGTERM));
  value previous = vorn_install_signal_handler(Val_int(-11), Val_int(0));
  EXPECT_TRUE(Is_block(previous));
}

// Starts the signal-pipe thread on a pipe whose writing end is closed at once, then waits.
void run_signal_pipe_to_its_end(bool cleanup_on_exit, bool statistics) {
  vorn_test_start_runtime();
  const_cast<vorn_params_record *>(vorn_params)->cleanup_on_exit = cleanup_on_exit;
  if (statistics) vorn_verb_gc |= 0x400;
#ifdef _WIN32
  HANDLE read_end, write_end;
  CreatePipe(&read_end, &write_end, nullptr, 0);
  wchar_t name[32];
  swprintf(name, 32, L"%lx", (unsigned long)(uintptr_t)read_end);
  _wputenv_s(L"VORNSIGPIPE", name);
  vorn_start_signal_thread();
  CloseHandle(write_end);
#else
  int fds[2];
  if (pipe(fds) != 0) abort();
  char name[32];
  snprintf(name, sizeof name, "%x", fds[0]);
  setenv("VORNSIGPIPE", name, 1);
  vorn_start_signal_thread();
  close(fds[1]);
#endif
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The end of the pipe ends the process with status 2, also when the exit would shut the
// runtime down or print the domain's statistics: the pipe's thread holds no domain, and leaves
// out what needs one.
TEST(SignalPipeDeathTest, EndOfFileEndsTheProcess) {
  EXPECT_EXIT(run_signal_pipe_to_its_end(false, false), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(run_signal_pipe_to_its_end(true, false), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(run_signal_pipe_to_its_end(false, true), ::testing::ExitedWithCode(2), "");
}

#ifdef _WIN32
void some_handler(int) {}

TEST_F(Signals, ConsoleControlHandler) {
  const struct {
    vorn_signal_action action;
    DWORD event;
    BOOL swallowed;
    bool recorded;
  } table[] = {
      {SIG_DFL, CTRL_C_EVENT, FALSE, false},     {SIG_IGN, CTRL_C_EVENT, TRUE, false},
      {some_handler, CTRL_C_EVENT, TRUE, true},  {some_handler, CTRL_BREAK_EVENT, TRUE, true},
      {some_handler, CTRL_CLOSE_EVENT, FALSE, false},
  };
  for (auto [action, event, swallowed, recorded] : table) {
    vorn_win32_signal(SIGINT, action);
    EXPECT_EQ(vorn_win32_console_ctrl_handler(event), swallowed) << event;
    EXPECT_EQ(vorn_pending_signals.exchange(0) == bit(SIGINT), recorded) << event;
  }
  EXPECT_EQ(vorn_win32_signal(SIGINT, SIG_DFL), some_handler);
}
#endif

} // namespace
