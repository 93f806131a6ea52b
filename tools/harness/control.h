// The management channel of a running `wavhop net`: a Unix socket in a folder made for the run
// with an unpredictable name (the folder 0700 and checked, the socket 0600, each caller's
// credentials checked against the run's owner), served between the simulation's steps without
// ever blocking them, so that `wavhop mgmt --attach` reaches a running adapter. One request line
// (JSON) per connection, one answer line (JSON) back.
//
// No client can hurt the run: a connection has a deadline for its whole request (not per byte),
// requests and answers are bounded, the number of connections is bounded, a client that goes
// away is never a SIGPIPE. The client trusts nothing either: it takes only a folder owned by the
// run's owner that nobody else can reach, and a server whose credentials are the run's.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace control {

// A request line is at most this many bytes; an answer at most kMaxAnswer.
constexpr size_t kMaxRequest = 64 * 1024;
constexpr size_t kMaxAnswer = 4 * 1024 * 1024;
// Connections served at once; one more is told to come back later and closed.
constexpr size_t kMaxConnections = 16;
// Requests answered in one turn of the run's loop; the rest wait for the next turn.
constexpr size_t kAnswersPerTurn = 4;
// How long a caller has from its connection to the last byte of its request, and to take the
// answer.
constexpr int kRequestWaitMs = 1000;
constexpr int kAnswerWaitMs = 10'000;

// The folder the runs' socket folders are made in: $XDG_RUNTIME_DIR when it is set (a folder of
// the user's own), else $TMPDIR, else /tmp.
std::string SocketBase();

// The socket of the run with this process id: the folder named for it under SocketBase(), owned
// by the owner of that process, a real folder (no symlink) nobody else can enter. False with the
// reason when there is none or it is not to be trusted.
bool FindSocket(pid_t pid, std::string* path, std::string* error);

// Removes the socket folders of this user's runs that no longer exist (a run killed with
// SIGKILL leaves its folder); one line per folder removed.
std::vector<std::string> RemoveDeadFolders();

class Server {
 public:
  Server() = default;
  ~Server() { close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the folder (mkdtemp) and the socket for this process; false with the reason.
  bool open(std::string* error);
  void close();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The descriptors to wait on beside the run's own (the listening socket and every connection).
  void add_poll(std::vector<pollfd>* fds) const;
  // Takes what waits without blocking: new connections (a caller that is not the run's owner is
  // refused), bytes of requests, answers still to send; a whole request line goes to `answer` and
  // what that returns is sent back. A connection past its deadline is answered with an error and
  // dropped.
  void serve(const std::function<std::string(const std::string& request)>& answer);
  size_t connections() const { return conns_.size(); }

 private:
  struct Connection {
    int fd = -1;
    std::string in, out;
    size_t sent = 0;
    bool answered = false;
    std::chrono::steady_clock::time_point deadline;
  };
  void reply(Connection& c, const std::string& text);
  bool pump(Connection& c, const std::function<std::string(const std::string&)>& answer, size_t* answers_left);
  int fd_ = -1;
  std::string path_, folder_;
  std::vector<Connection> conns_;
};

// Sends one request line to a run's socket and reads the answer line; false with the reason.
// With `server_pid`, the server must be that process, and its user the folder's owner.
bool Ask(const std::string& path, const std::string& request, std::string* answer, std::string* error,
         pid_t server_pid = 0);

}  // namespace control
