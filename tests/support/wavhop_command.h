// The wavhop command run as a process, as a user runs it (WAVHOP_COMMAND names it, with the
// processor emulator in front where the build needs one).
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

struct Outcome {
  int status;
  std::string output;  // stdout and stderr together
};

// A shell command line as it stands: what it writes to its standard output, and its status.
inline Outcome Shell(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  Outcome r{-1, ""};
  if (p == nullptr) return r;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) r.output.append(buffer.data(), n);
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

inline Outcome Wavhop(const std::string& args) { return Shell(std::string(WAVHOP_COMMAND) + " " + args + " 2>&1"); }
