#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace control {

namespace {

// A request or an answer is one line of at most this many bytes.
constexpr size_t kMaxLine = 64 * 1024;
// How long a caller has to send its request, and an asker waits for the answer.
constexpr int kRequestWaitMs = 1000;
constexpr int kAnswerWaitMs = 10'000;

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

// Reads up to the first newline, waiting at most `wait_ms` in all; false when none came.
bool ReadLine(int fd, int wait_ms, std::string* line) {
  line->clear();
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line->empty();
    line->append(buffer, static_cast<size_t>(n));
    size_t nl = line->find('\n');
    if (nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
    if (line->size() > kMaxLine) return false;
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string SocketPath(pid_t pid) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  return base + "/wavhop-" + std::to_string(pid) + "/control.sock";
}

bool Server::open(std::string* error) {
  close();
  std::string path = SocketPath(getpid());
  std::string folder = path.substr(0, path.rfind('/'));
  // A folder of the run's own, reachable by its owner only; one left by a process with this id
  // before is not trusted.
  if (mkdir(folder.c_str(), 0700) != 0) {
    // Left by an earlier process with this id: taken again only when it is a folder of this
    // user's that nobody else can reach.
    struct stat st;
    bool ours = errno == EEXIST && lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & 077) == 0;
    if (!ours) {
      *error = Errno("cannot make " + folder);
      return false;
    }
    unlink(path.c_str());
  }
  folder_ = folder;
  sockaddr_un a;
  if (!FillAddress(path, &a, error)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 4) != 0) {
    *error = Errno("cannot listen on " + path);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

void Server::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
  path_.clear();
  folder_.clear();
}

void Server::serve(const std::function<std::string(const std::string&)>& answer) {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;  // none waiting
    ucred peer{};
    socklen_t size = sizeof peer;
    std::string request, reply;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      reply = R"({"error": "only the run's owner may manage its adapters"})";
    } else if (!ReadLine(c, kRequestWaitMs, &request)) {
      reply = R"({"error": "no request line"})";
    } else {
      reply = answer(request);
    }
    WriteAll(c, reply + "\n");
    ::close(c);
  }
}

bool Ask(const std::string& path, const std::string& request, std::string* answer, std::string* error) {
  sockaddr_un a;
  if (!FillAddress(path, &a, error)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return false;
  }
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) *error = Errno("cannot reach " + path + " (is the run still going?)");
  if (ok && !WriteAll(fd, request + "\n")) {
    *error = Errno("cannot send to " + path);
    ok = false;
  }
  if (ok && !ReadLine(fd, kAnswerWaitMs, answer)) {
    *error = "no answer from " + path;
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace control
