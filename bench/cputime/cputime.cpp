// cputime FILE COMMAND [ARGUMENT...]: runs COMMAND with this program's standard streams, then
// writes to FILE one line "USER SYSTEM PEAK STATUS": the CPU seconds spent in user and in system
// mode, to the microsecond, and the peak resident memory in kB, each of the command and of the
// children it waited for, and the command's exit status (128 + the signal's number when a signal
// ended it; 127 when it could not be started). Exits with that status.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

static int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cputime FILE COMMAND [ARGUMENT...]\n");
    return 2;
  }
  FILE *figures = fopen(argv[1], "w");
  if (!figures) {
    perror(argv[1]);
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  pid_t reaped;
  do reaped = wait4(child, &status, 0, &usage);
  while (reaped < 0 && errno == EINTR);
  if (reaped < 0) {
    perror("wait4");
    return 2;
  }
  int code = exit_status(status);
  fprintf(figures, "%ld.%06ld %ld.%06ld %ld %d\n", (long)usage.ru_utime.tv_sec,
          (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec, (long)usage.ru_stime.tv_usec,
          usage.ru_maxrss, code);
  if (fclose(figures) != 0) {
    perror(argv[1]);
    return 2;
  }
  return code;
}
