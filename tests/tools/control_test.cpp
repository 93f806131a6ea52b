// The management socket against hostile clients and neighbours: the server, served in a loop as
// `wavhop net` serves it, must answer every client that asks properly, promptly, whatever the
// others do (close at once, send slowly, say nothing, send too much, come in crowds, never read
// the answer), and neither side may be redirected by another user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control.h"

namespace {

using namespace std::chrono_literals;

// A connected client socket, or -1.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd) {
  std::string got;
  char b[4096];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
  return got;
}

// A server served in a loop on its own thread, as the run's loop serves it: every 2 ms.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.open(&error)) << error;
    worker = std::thread([this] {
      while (!stop) {
        server.serve(answer);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void TearDown() override {
    stop = true;
    if (worker.joinable()) worker.join();
    std::string path = server.path();
    server.close();
    if (!path.empty()) EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
  }
  // Asks as the owner would; the answer line, or "failed: why".
  std::string Ask(const std::string& request) {
    std::string answer, error;
    return control::Ask(server.path(), request, &answer, &error, getpid()) ? answer : "failed: " + error;
  }
  // An echo; "long" asks for an answer so long that a client that does not read it leaves the
  // server's writes blocked.
  static std::string answer(const std::string& r) {
    if (r == "long") return "{\"lines\": \"" + std::string(control::kMaxAnswer - 100, 'x') + "\"}";
    return "{\"echo\": " + r + "}";
  }
  control::Server server;
  std::thread worker;
  std::atomic<bool> stop{false};
};

TEST_F(ControlTest, TheFolderIsUnpredictableAndPrivate) {
  std::filesystem::path folder = std::filesystem::path(server.path()).parent_path();
  std::string name = folder.filename();
  std::string prefix = "wavhop-mgmt-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.size(), prefix.size() + 6) << name;
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string found, error;
  ASSERT_TRUE(control::FindSocket(getpid(), &found, &error)) << error;
  EXPECT_EQ(found, server.path());
  EXPECT_EQ(Ask("1"), "{\"echo\": 1}");
}

// Each hostile client does its worst; then a proper client is answered at once.
struct Hostile {
  const char* name;
  std::function<void(const std::string& path)> act;
};

TEST_F(ControlTest, HostileClientsNeverHoldUpAProperOne) {
  std::vector<int> held;
  const std::vector<Hostile> table = {
      {"closes at once", [](const std::string& p) { close(Connect(p)); }},
      {"asks and goes away without reading a long answer",
       [](const std::string& p) {
         int fd = Connect(p);
         ASSERT_EQ(write(fd, "long\n", 5), 5);
         close(fd);
       }},
      {"asks for a long answer and never reads it",
       [&](const std::string& p) {
         int fd = Connect(p);
         ASSERT_EQ(write(fd, "long\n", 5), 5);
         held.push_back(fd);
       }},
      {"says nothing", [&](const std::string& p) { for (int i = 0; i < 3; i++) held.push_back(Connect(p)); }},
      {"sends a line longer than a request may be",
       [](const std::string& p) {
         int fd = Connect(p);
         std::string big(control::kMaxRequest + 10, 'a');
         send(fd, big.data(), big.size(), MSG_NOSIGNAL);
         EXPECT_NE(ReadAll(fd).find("the request is longer than"), std::string::npos);
         close(fd);
       }},
  };
  // Held up, a proper client would wait for a hostile one's deadline (a second at least); served
  // at once it waits only for the work before it (the long answers are written first: more than
  // half a second under a processor emulator).
  const auto held_up = std::chrono::milliseconds(control::kRequestWaitMs) * 9 / 10;
  for (const Hostile& h : table) {
    SCOPED_TRACE(h.name);
    h.act(server.path());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask("1"), "{\"echo\": 1}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, held_up) << "a proper client waited";
  }
  for (int fd : held) close(fd);
}

// A client that sends a byte at a time is cut off after its deadline, however steadily it sends.
TEST_F(ControlTest, ASlowRequestHasOneDeadlineNotOnePerByte) {
  int fd = Connect(server.path());
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  std::string told;
  for (int i = 0; i < 40; i++) {
    if (send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(100ms);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      told = ReadAll(fd);
      break;
    }
  }
  close(fd);
  EXPECT_NE(told.find("no whole request line within 1000 ms"), std::string::npos) << told;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A crowd: every client gets an answer or is told to come back; none waits long, none hangs.
TEST_F(ControlTest, ACrowdIsServedOrToldToComeBack) {
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 100; i++) {
    crowd.emplace_back([&] {
      std::string a = Ask("2");
      if (a == "{\"echo\": 2}") {
        ok++;
      } else if (a.find("try again") != std::string::npos) {
        busy++;
      } else {
        other++;
      }
    });
  }
  for (auto& t : crowd) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ok + busy, 100);
  EXPECT_GT(ok, 0);
  EXPECT_EQ(Ask("3"), "{\"echo\": 3}");
}

// A child process killed and reaped when the test leaves, whatever it found (pid -1: already gone).
struct Reaped {
  pid_t pid;
  ~Reaped() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

// Runs `act` as the unprivileged user `nobody` in a child; its exit status.
int AsNobody(const std::function<int()>& act) {
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    _exit(act());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Another user can neither reach the socket, nor put a folder or a server of its own where the
// owner's client would take it.
TEST_F(ControlTest, AnotherUserCanNeitherReachNorImpersonateTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string path = server.path();
  int reached = AsNobody([&] {
    std::string answer, error;
    bool answered = control::Ask(path, "1", &answer, &error);
    return answered && answer.find("error") == std::string::npos ? 1 : 0;
  });
  EXPECT_EQ(reached, 0) << "another user reached the socket";

  // Folders under a run's name made by another user, before or beside the real one: one private
  // to that user and one open to all, each with a server of that user's listening in it.
  std::string base = control::SocketBase();
  const pid_t run = getpid();
  std::vector<std::string> planted = {base + "/wavhop-mgmt-" + std::to_string(run) + "-000000",
                                      base + "/wavhop-mgmt-" + std::to_string(run) + "-00000a"};
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t impostor = fork();
  if (impostor == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    std::vector<int> fds;
    for (size_t i = 0; i < planted.size(); i++) {
      mkdir(planted[i].c_str(), i == 0 ? 0700 : 0777);
      chmod(planted[i].c_str(), i == 0 ? 0700 : 0777);
      std::string sock = planted[i] + "/control.sock";
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      chmod(sock.c_str(), 0777);
      listen(fd, 4);
      fds.push_back(fd);
    }
    char ready = 1;
    if (write(pipefd[1], &ready, 1) != 1) _exit(1);
    // Answers every connection with a forged answer.
    for (;;) {
      for (int fd : fds) {
        int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (c >= 0) {
          send(c, "{\"lines\": [\"forged\"], \"refused\": []}\n", 37, MSG_NOSIGNAL);
          close(c);
        }
      }
      usleep(1000);
    }
  }
  Reaped reap{impostor};
  char ready = 0;
  ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
  std::string found, error;
  EXPECT_TRUE(control::FindSocket(run, &found, &error)) << error;
  EXPECT_EQ(found, path);
  // Asked directly, a planted server is not believed: it is neither this user nor the run.
  for (const std::string& folder : planted) {
    std::string answer;
    EXPECT_FALSE(control::Ask(folder + "/control.sock", "1", &answer, &error, run)) << folder << ": " << answer;
  }
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
  reap.pid = -1;
  for (const std::string& folder : planted) std::filesystem::remove_all(folder);
}

// A run killed with SIGKILL leaves its folder; the next one (or --cleanup) removes it, and only it.
TEST(ControlLeftoversTest, FoldersOfDeadRunsAreRemoved) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    control::Server s;
    std::string error;
    if (!s.open(&error)) _exit(1);
    char ready = 1;
    if (write(pipefd[1], &ready, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  // The child goes whatever the test finds (it would otherwise hold the test's output open).
  Reaped reap{child};
  char ready = 0;
  ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
  std::string path, error;
  ASSERT_TRUE(control::FindSocket(child, &path, &error)) << error;
  // A live run's folder stays.
  for (const std::string& line : control::RemoveDeadFolders()) EXPECT_EQ(line.find(std::to_string(child) + "-"), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::exists(path));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  reap.pid = -1;
  std::vector<std::string> said = control::RemoveDeadFolders();
  bool named = false;
  for (const std::string& line : said) named |= line.find("removed management folder") != std::string::npos &&
                                                line.find(std::to_string(child)) != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

}  // namespace
