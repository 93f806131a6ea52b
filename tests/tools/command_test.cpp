// The wavhop command run as a process, as a user runs it: what it prints and how it exits.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string output;  // stdout and stderr together
};

Outcome Wavhop(const std::string& args) {
  std::string command = std::string(WAVHOP_COMMAND) + " " + args + " 2>&1";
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

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("wavhop-command-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir;
};

const char kParameters[] = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters]\n";

TEST_F(CommandTest, UpNamesKeysOfTheFileThatNoAdapterRead) {
  std::string reg = file("station.reg", std::string("REGEDIT4\n\n") + kParameters +
                                            "\"u16BeaconPeriod\"=dword:00000064\n\n"
                                            "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WAVHOP\\Parameters]\n"
                                            "\"u16RTSthreshold\"=dword:000005dc\n");
  Outcome r = Wavhop("up --reg " + reg);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("no adapter read key [\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOP\\Parameters]"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("no adapter read key [\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\"),
            std::string::npos)
      << r.output;
}

TEST_F(CommandTest, UpReadsRegeditsUtf16FilesAndRefusesWhatIsNoRegFile) {
  std::string text = std::string("Windows Registry Editor Version 5.00\r\n\r\n") + kParameters +
                     "\"sHI_DesiredESSID\"=\"Utf16Net\"\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  Outcome r = Wavhop("up --reg " + file("utf16.reg", utf16));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Utf16Net"), std::string::npos) << r.output;

  struct Bad { const char* what; std::string path; const char* message; };
  const Bad bad[] = {
      {"a directory", dir.string(), "is a directory"},
      {"a missing file", (dir / "absent.reg").string(), "No such file or directory"},
      {"Latin-1 text", file("latin1.reg", "REGEDIT4\n[A]\n\"x\"=\"caf\xE9\"\n"), "neither UTF-8 nor UTF-16LE"},
  };
  for (const Bad& b : bad) {
    Outcome br = Wavhop("up --reg " + b.path);
    EXPECT_NE(br.status, 0) << b.what;
    EXPECT_NE(br.output.find(b.message), std::string::npos) << b.what << ": " << br.output;
    EXPECT_NE(br.output.find(b.path), std::string::npos) << b.what << ": " << br.output;
  }
}

}  // namespace
