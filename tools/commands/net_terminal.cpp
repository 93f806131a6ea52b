/*
 * Formats short text, measures elapsed time and ends a child command. StopCommand signals the
 * process group, reaps the command and returns its raw wait status, which CommandStatus turns into
 * the run's own exit code, naming a nonzero status or signal on stderr.
 */
#include "net_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "cli_checks.h"

namespace netcmd {

namespace {

constexpr uint64_t kCommandGraceNs = 2'000'000'000;  // SIGTERM, then SIGKILL after this

}  // namespace

__attribute__((format(printf, 1, 2))) std::string Format(const char* f, ...) {
  char b[128];
  va_list args;
  va_start(args, f);
  // Longer text is cut to 127 characters, as vsnprintf keeps the last byte for the terminator.
  std::vsnprintf(b, sizeof b, f, args);
  va_end(args);
  return b;
}

uint64_t WallNs(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

int StopCommand(pid_t pid) {
  int status = 0;
  // The negative pid addresses a whole process group, so the command must lead one of its own.
  kill(-pid, SIGTERM);
  auto start = std::chrono::steady_clock::now();
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (WallNs(start) > kCommandGraceNs) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10'000);
  }
  kill(-pid, SIGKILL);  // whatever it left behind in its group
  return status;
}

int CommandStatus(int wait_status, bool stopped_by_run) {
  const char* cmd = "wavhop net";
  // Tested first, since a command ended by StopCommand's SIGTERM would otherwise be reported as
  // killed.
  if (stopped_by_run) return EXIT_DONE;
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return EXIT_DONE;
    std::fprintf(stderr, "%s: the command exited with status %d\n", cmd, WEXITSTATUS(wait_status));
    return EXIT_COMMAND_FAILED;
  }
  if (WIFSIGNALED(wait_status)) {
    std::fprintf(stderr, "%s: the command was ended by signal %d\n", cmd, WTERMSIG(wait_status));
    return EXIT_COMMAND_KILLED;
  }
  return EXIT_COMMAND_FAILED;
}

}  // namespace netcmd
