// A 32-bit build reads folders and their status with 64-bit inode numbers and offsets, as the
// file systems here have them (else readdir and lstat fail with EOVERFLOW).
#define _FILE_OFFSET_BITS 64
#include "control.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

// A run's folder: wavhop-mgmt-PID-XXXXXX, the tail made by mkdtemp.
const char kFolderPrefix[] = "wavhop-mgmt-";
const char kSocketName[] = "control.sock";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool FillAddress(const std::string& path, sockaddr_un* a, std::string* error) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Reads up to the first newline, by `deadline` in all however the bytes come; false when no whole
// line came in time or it was longer than `limit`.
bool ReadLine(int fd, Clock::time_point deadline, size_t limit, std::string* line, std::string* why) {
  line->clear();
  char buffer[4096];
  for (;;) {
    size_t nl = line->find('\n');
    if (nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
    if (line->size() > limit) {
      *why = "longer than " + std::to_string(limit) + " bytes";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *why = "none within " + std::to_string(kAnswerWaitMs / 1000) + " s";
      return false;
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = line->empty() ? "the connection was closed" : "the line was cut short";
      return false;
    }
    line->append(buffer, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, const std::string& text, Clock::time_point deadline) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, MsLeft(deadline)) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A folder that only this user can reach: a real folder (not a symlink), owned by this user,
// no access for the group or others.
bool PrivateFolder(const std::string& folder, std::string* why) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    *why = Errno(folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = folder + " is not a folder";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *why = folder + " belongs to user " + std::to_string(st.st_uid) + ", not to this one";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    *why = folder + " can be reached by other users";
    return false;
  }
  return true;
}

bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The run folders under the base: (name, the pid in it).
std::vector<std::pair<std::string, pid_t>> RunFolders() {
  std::vector<std::pair<std::string, pid_t>> found;
  const std::regex name(std::string(kFolderPrefix) + "([0-9]{1,9})-[A-Za-z0-9]{6}");
  DIR* d = opendir(SocketBase().c_str());
  if (d == nullptr) return found;
  std::smatch m;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (std::regex_match(n, m, name)) found.emplace_back(n, static_cast<pid_t>(std::stol(m[1])));
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::string SocketBase() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string why;
  if (run != nullptr && run[0] == '/' && PrivateFolder(run, &why)) return run;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

bool FindSocket(pid_t pid, std::string* path, std::string* error) {
  std::string base = SocketBase();
  std::vector<std::string> candidates;
  for (const auto& [name, p] : RunFolders()) {
    if (p == pid) candidates.push_back(base + "/" + name);
  }
  if (candidates.empty()) {
    *error = "no management socket of process " + std::to_string(pid) + " under " + base +
             " (is the run still going?)";
    return false;
  }
  // Another user may have made a folder under the run's name: only a private folder of this
  // user's is taken (the server's credentials are checked again when it answers).
  std::string why;
  for (const std::string& folder : candidates) {
    if (PrivateFolder(folder, &why)) {
      *path = folder + "/" + kSocketName;
      return true;
    }
  }
  *error = "no trustworthy management socket of process " + std::to_string(pid) + ": " + why;
  return false;
}

std::vector<std::string> RemoveDeadFolders() {
  std::vector<std::string> said;
  std::string base = SocketBase(), why;
  for (const auto& [name, pid] : RunFolders()) {
    std::string folder = base + "/" + name;
    if (pid == getpid() || ProcessAlive(pid) || !PrivateFolder(folder, &why)) continue;
    // Only what a run puts there: its socket, then the empty folder.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    unlinkat(dir, kSocketName, 0);
    ::close(dir);
    bool removed = rmdir(folder.c_str()) == 0;
    said.push_back((removed ? "removed management folder " : "could not remove management folder ") + folder +
                   " left by process " + std::to_string(pid) + ", which no longer exists" +
                   (removed ? "" : ": " + std::string(std::strerror(errno))));
  }
  return said;
}

bool Server::open(std::string* error) {
  close();
  std::string base = SocketBase();
  std::string tmpl = base + "/" + kFolderPrefix + std::to_string(getpid()) + "-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkdtemp makes a new folder (0700) under a name nobody could have guessed; it never takes one
  // that exists, so nobody can have planted it or a symlink in its place.
  if (mkdtemp(name.data()) == nullptr) {
    *error = Errno("cannot make a folder in " + base);
    return false;
  }
  folder_ = name.data();
  std::string why;
  if (!PrivateFolder(folder_, &why)) {
    *error = why;
    close();
    return false;
  }
  std::string path = folder_ + "/" + kSocketName;
  sockaddr_un a;
  if (!FillAddress(path, &a, error)) {
    close();
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = Errno("socket");
    close();
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = Errno("cannot bind " + path);
    ::close(fd);
    close();
    return false;
  }
  path_ = path;
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, static_cast<int>(kMaxConnections)) != 0) {
    *error = Errno("cannot listen on " + path);
    ::close(fd);
    close();
    return false;
  }
  fd_ = fd;
  return true;
}

void Server::close() {
  for (Connection& c : conns_) ::close(c.fd);
  conns_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
  path_.clear();
  folder_.clear();
}

void Server::add_poll(std::vector<pollfd>* fds) const {
  if (fd_ < 0) return;
  fds->push_back({fd_, POLLIN, 0});
  for (const Connection& c : conns_) fds->push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
}

void Server::reply(Connection& c, const std::string& text) {
  c.answered = true;
  c.in.clear();
  c.in.shrink_to_fit();
  if (text.size() > kMaxAnswer) {
    c.out = R"({"error": "the answer is longer than )" + std::to_string(kMaxAnswer) + R"( bytes: ask for less at once"})";
  } else {
    c.out = text;
  }
  c.out += "\n";
  c.sent = 0;
  // The caller has as long again to take the answer.
  c.deadline = Clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
}

// Moves one connection on without blocking; false when it is done with (answered and sent, gone,
// or out of time).
bool Server::pump(Connection& c, const std::function<std::string(const std::string&)>& answer, size_t* answers_left) {
  const bool late = Clock::now() >= c.deadline;
  if (!c.answered) {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        // Closed before a whole line: a line without its newline at the end still counts.
        if (c.in.empty()) return false;
        c.in += '\n';
        break;
      }
      c.in.append(buffer, static_cast<size_t>(n));
      if (c.in.find('\n') != std::string::npos || c.in.size() > kMaxRequest) break;
    }
    size_t nl = c.in.find('\n');
    if (nl != std::string::npos && nl <= kMaxRequest) {
      // A whole request waits for a later turn once this one has answered its share: the
      // simulation's loop is never held up by more than a few answers at once.
      if (*answers_left == 0) return true;
      --*answers_left;
      c.in.resize(nl);
      reply(c, answer(c.in));
    } else if (c.in.size() > kMaxRequest) {
      reply(c, R"({"error": "the request is longer than )" + std::to_string(kMaxRequest) + R"( bytes"})");
    } else if (late) {
      reply(c, R"({"error": "no whole request line within )" + std::to_string(kRequestWaitMs) + R"( ms"})");
    } else {
      return true;
    }
  }
  while (c.sent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Clock::now() < c.deadline;
    if (n <= 0) return false;  // the caller went away: its loss, nobody else's
    c.sent += static_cast<size_t>(n);
  }
  return false;
}

void Server::serve(const std::function<std::string(const std::string&)>& answer) {
  if (fd_ < 0) return;
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) break;  // none waiting
    ucred peer{};
    socklen_t size = sizeof peer;
    Connection conn;
    conn.fd = c;
    conn.deadline = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      reply(conn, R"({"error": "only the run's owner may manage its adapters"})");
    } else if (conns_.size() >= kMaxConnections) {
      reply(conn, R"({"error": "the run is serving )" + std::to_string(kMaxConnections) +
                      R"( connections already: try again"})");
    }
    if (conn.answered) {
      // Said once without waiting; a caller that does not read it loses it.
      send(c, conn.out.data(), conn.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(c);
      continue;
    }
    conns_.push_back(std::move(conn));
  }
  size_t answers_left = kAnswersPerTurn;
  for (size_t i = 0; i < conns_.size();) {
    if (pump(conns_[i], answer, &answers_left)) {
      i++;
    } else {
      ::close(conns_[i].fd);
      conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

bool Ask(const std::string& path, const std::string& request, std::string* answer, std::string* error,
         pid_t server_pid) {
  sockaddr_un a;
  if (!FillAddress(path, &a, error)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return false;
  }
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) *error = Errno("cannot reach " + path + " (is the run still going?)");
  // The server must be a process of this user's (and the run asked for): anything else listening
  // there is not told the request.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (ok && (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid() ||
             (server_pid > 0 && peer.pid != server_pid))) {
    *error = path + " is served by process " + std::to_string(peer.pid) + " of user " + std::to_string(peer.uid) +
             ", not by the run: not trusted";
    ok = false;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  // A server that refuses the caller (busy, or not its owner) says why and closes at once, maybe
  // before the request is sent: what it said is still read.
  bool sent = ok && SendAll(fd, request + "\n", deadline);
  if (ok && !sent) *error = Errno("cannot send to " + path);
  std::string why;
  if (ok && !ReadLine(fd, deadline, kMaxAnswer, answer, &why)) {
    if (sent) *error = "no answer from " + path + ": " + why;
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace control
