#include "cli_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

const char* const kExitStatusHelp =
    "Exit status: 0 the run did what was asked and every frame was accounted for; 1 the driver\n"
    "misbehaved (a verifier violation, resources left, a card error); 2 bad input (an option, a value\n"
    "or a file); 3 the run could not do what was asked (an adapter did not come up, frames were not\n"
    "delivered, an image was refused); 4 the ledger found frames lost, duplicated, corrupted or never\n"
    "completed (swarm: a seed failed); 5 a request was refused; 6 (net) the command it ran exited\n"
    "with a status other than 0; 7 (net) that command was ended by a signal the run did not send\n"
    "(the run's own --for or Ctrl-C ending it is 0).";

std::string ExitStatusHelp(std::initializer_list<int> statuses) {
  static const char* const kMeaning[] = {
      "the run did what was asked and every frame was accounted for",
      "the driver misbehaved (a verifier violation, resources left, a card error)",
      "bad input (an option, a value or a file)",
      "the run could not do what was asked (an adapter did not come up, frames were not delivered, an image "
      "was refused)",
      "the ledger found frames lost, duplicated, corrupted or never completed (swarm: a seed failed)",
      "a request was refused",
      "the command it ran exited with a status other than 0",
      "that command was ended by a signal the run did not send (the run's own --for or Ctrl-C ending it is 0)",
  };
  std::string text = "Exit status:";
  for (int s : statuses) text += "\n  " + std::to_string(s) + "  " + kMeaning[s];
  return text;
}

bool ParseUnsigned(const std::string& text, uint64_t min, uint64_t max, uint64_t* value, std::string* error) {
  std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // Checked before strtoull, which would itself accept leading blanks or a sign and turn "-1" into
  // the largest value.
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
    *error = "'" + text + "' is not " + range;
    return false;
  }
  // strtoull sets errno on overflow but does not clear it. Without the ERANGE test,
  // 18446744073709551616 would come back as the largest 64-bit value and pass when max is that
  // value.
  errno = 0;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno == ERANGE || v < min || v > max) {
    *error = "'" + text + "' is outside the range: " + range;
    return false;
  }
  *value = v;
  return true;
}

bool ParseReal(const std::string& text, double min, double max, double* value, std::string* error) {
  char range[96];
  std::snprintf(range, sizeof range, "a number from %g to %g", min, max);
  char* end = nullptr;
  errno = 0;
  double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // Empty text needs its own test because end is still null there. The end comparison refuses
  // trailing characters, as in "1.5x", and isfinite refuses "nan", which would slip through both
  // comparisons with min and max.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
    *error = "'" + text + "' is not " + range;
    return false;
  }
  if (v < min || v > max) {
    *error = "'" + text + "' is outside the range: " + range;
    return false;
  }
  *value = v;
  return true;
}

namespace {

// Edits (insert, delete, substitute, swap two neighbours) from a to b, ignoring letter case.
size_t EditDistance(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit: "prot" to "port" is 1, where substitutions alone
      // would give 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  // A third of the word's letters may be wrong (at least one, at most three).
  size_t allowed = std::clamp<size_t>(word.size() / 3, 1, 3);
  std::string best;
  // One past the allowance, so the strict comparison below enforces the limit and keeps the first
  // of equally near candidates.
  size_t best_distance = allowed + 1;
  for (const std::string& c : candidates) {
    size_t distance = EditDistance(word, c);
    if (distance < best_distance) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

namespace {

// Files CheckWritable made that did not exist before: a run refused after making them removes
// them again (see RemoveFilesOfARefusedRun).
std::vector<std::string>& CreatedFiles() {
  static std::vector<std::string> created;
  return created;
}

}  // namespace

bool CheckWritable(const std::string& path, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *error = path + ": is a directory";
    return false;
  }
  // Must be asked before fopen, whose append mode creates a missing file but leaves existing
  // content alone.
  bool existed = std::filesystem::exists(path, ec);
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  if (!existed) CreatedFiles().push_back(path);
  return true;
}

uint64_t CaptureEpochNs() {
  if (const char* fixed = std::getenv("SOURCE_DATE_EPOCH")) {
    uint64_t seconds;
    std::string error;
    if (ParseUnsigned(fixed, 0, UINT64_MAX / 1000000000, &seconds, &error)) return seconds * 1000000000;
  }
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool IsStandardOutput(const std::string& path) { return path == "-" || path == "/dev/stdout"; }

std::string TakeStandardOutputForCapture(const std::string& path) {
  if (!IsStandardOutput(path)) return path;
  std::fflush(stdout);
  const int capture = dup(STDOUT_FILENO);
  if (capture < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return path;
  return "/dev/fd/" + std::to_string(capture);
}

void RemoveFilesOfARefusedRun() {
  for (const std::string& path : CreatedFiles()) {
    std::error_code ec;
    // Only what is still as it was made: empty, and an ordinary file.
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec)
      std::filesystem::remove(path, ec);
  }
  // Emptied so that a second call cannot remove a file made later under the same path.
  CreatedFiles().clear();
}

bool CheckReadable(const std::string& path, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *error = path + ": is a directory";
    return false;
  }
  // A device or a pipe may never end (/dev/zero): only files are read.
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    *error = path + ": is not a regular file";
    return false;
  }
  // A missing path passes both tests above and is refused here, with the system's reason.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
