// What `wavhop net` shows on a terminal and how it ends the command it runs: the status line,
// the command's output relayed through a terminal of its own, the command's end and status.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "air.h"
#include "net_station.h"

namespace netcmd {

// printf into a short string.
__attribute__((format(printf, 1, 2))) std::string Format(const char* f, ...);

// The command's output on a terminal of its own, copied to ours between status lines: the
// command still sees a terminal (line by line, colours), and its lines never land on the status
// line. Used only when our output and errors are one terminal.
class OutputRelay {
 public:
  ~OutputRelay() {
    if (master_ >= 0) ::close(master_);
    close_slave();
  }
  bool open() {
    winsize size{};
    bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
    // Our terminal's settings, but line ends as the command wrote them: ours adds the \r.
    termios settings{};
    bool set = tcgetattr(STDOUT_FILENO, &settings) == 0;
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (openpty(&master_, &slave_, nullptr, set ? &settings : nullptr, sized ? &size : nullptr) != 0) return false;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);  // the command gets it as its output, not as a spare
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
  }
  // The terminal to watch for the command's output, -1 once nothing can write there.
  int watch() const { return hung_up_ ? -1 : master_; }
  int slave() const { return slave_; }
  // Once the command has it: what the command leaves running keeps it open, not us.
  void close_slave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  // Copies what the command wrote so far; true when there was any.
  bool copy() {
    bool any = false;
    char buffer[4096];
    for (int rounds = 0; master_ >= 0 && rounds < kMaxRounds; rounds++) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EIO) hung_up_ = true;  // nothing holds the command's terminal any more
      if (n <= 0) break;                           // or nothing more now (EAGAIN)
      any = true;
      line_open_ = buffer[n - 1] != '\n';
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(STDOUT_FILENO, buffer + done, static_cast<size_t>(n - done));
        if (w <= 0) break;
        done += w;
      }
    }
    return any;
  }
  // A status line now would land on the command's unfinished line (a prompt, a progress bar).
  bool line_open() const { return line_open_; }

 private:
  static constexpr int kMaxRounds = 64;  // 256 KB at a time, then the simulation runs again
  int master_ = -1, slave_ = -1;
  bool line_open_ = false;
  bool hung_up_ = false;
};

// The status line (on a terminal): the last second's air use and each station's kbit/s each way.
// It is redrawn in place and cleared before any other line the run prints.
class StatusLine {
 public:
  explicit StatusLine(bool tty) : tty_(tty) {}
  void show(uint64_t wall_ns, const std::vector<std::unique_ptr<Attachment>>& ats, const emu::AirStats& air,
            double lag_ms) {
    if (!tty_) return;
    Sample now{wall_ns, air.busy_ns, {}};
    for (const auto& at : ats) now.bytes.push_back({at->counts.bytes_from_kernel, at->counts.bytes_to_kernel});
    history_.push_back(now);
    while (history_.size() > 1 && wall_ns - history_.front().wall_ns > kWindowNs + kWindowNs / 4) history_.pop_front();
    const Sample& then = history_.front();
    double seconds = static_cast<double>(wall_ns - then.wall_ns) / 1e9;
    std::string line = "\r\033[K  " + Format("%6.1f s", static_cast<double>(wall_ns) / 1e9);
    auto kbit = [&](uint64_t a, uint64_t b) { return static_cast<double>(a - b) * 8 / seconds / 1e3; };
    // Each station while they fit on a line; beyond that, all of them together.
    for (size_t i = 0; i < now.bytes.size() && now.bytes.size() <= kStationsShown && seconds > 0; i++) {
      line += Format("  %s tx %.0f rx %.0f kbit/s", StationName(i).c_str(), kbit(now.bytes[i].first, then.bytes[i].first),
                     kbit(now.bytes[i].second, then.bytes[i].second));
    }
    if (now.bytes.size() > kStationsShown && seconds > 0) {
      uint64_t tx = 0, rx = 0;
      for (size_t i = 0; i < now.bytes.size() && i < then.bytes.size(); i++) {
        tx += now.bytes[i].first - then.bytes[i].first;
        rx += now.bytes[i].second - then.bytes[i].second;
      }
      line += Format("  %zu stations tx %.0f rx %.0f kbit/s", now.bytes.size(), kbit(tx, 0), kbit(rx, 0));
    }
    if (seconds > 0) line += Format("  air %3.0f%%", static_cast<double>(now.air_busy_ns - then.air_busy_ns) / (seconds * 1e9) * 100);
    line += Format("  lag %.1f ms", lag_ms);
    std::fputs(line.c_str(), stderr);
    shown_ = true;
  }
  // Before any other output: the line goes.
  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  static constexpr uint64_t kWindowNs = 1'000'000'000;
  static constexpr size_t kStationsShown = 4;
  struct Sample {
    uint64_t wall_ns, air_busy_ns;
    std::vector<std::pair<uint64_t, uint64_t>> bytes;  // per station: from the kernel, to the kernel
  };
  bool tty_;
  bool shown_ = false;
  std::deque<Sample> history_;
};

// Nanoseconds of the wall clock since `since`.
uint64_t WallNs(std::chrono::steady_clock::time_point since);
// Ends the command's process group: SIGTERM, then SIGKILL after a grace period.
int StopCommand(pid_t pid);
// The run's status for its command's end: 0 when it succeeded or the run itself stopped it (its
// --for, a Ctrl-C), else one that says the command failed or was killed, the command's own status
// or signal said in a line (the shell's statuses would collide with the run's own).
int CommandStatus(int wait_status, bool stopped_by_run);

}  // namespace netcmd
