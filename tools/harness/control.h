// The management channel of a running `wavhop net`: a Unix socket in a folder made for the run
// (the folder 0700, the socket 0600, each caller's credentials checked against the run's owner),
// served between the simulation's steps, so that `wavhop mgmt --attach` reaches a running adapter.
// One request line (JSON) per connection, one answer line (JSON) back.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace control {

// Where the run with this process id keeps its socket: $TMPDIR (or /tmp)/wavhop-PID/control.sock.
std::string SocketPath(pid_t pid);

class Server {
 public:
  Server() = default;
  ~Server() { close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the folder and the socket for this process; false with the reason.
  bool open(std::string* error);
  void close();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Takes a connection that waits: a caller that is not the run's owner is refused; else its
  // request line goes to `answer` and what that returns is sent back. Bounded: a caller that sends
  // nothing within a second is dropped.
  void serve(const std::function<std::string(const std::string& request)>& answer);

 private:
  int fd_ = -1;
  std::string path_, folder_;
};

// Sends one request line to a run's socket and reads the answer line; false with the reason.
bool Ask(const std::string& path, const std::string& request, std::string* answer, std::string* error);

}  // namespace control
