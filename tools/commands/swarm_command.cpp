// wavhop swarm: many seeds, each its own fault mix; figures at the end; a failing seed prints
// itself and, with --artifacts, is run again to leave its air capture and trace rings behind.
// The seeds can be split: over local processes (--jobs), or into shards run anywhere (--shard
// K/N --json FILE) whose results `wavhop swarm merge` adds up. Every way ends in one tally,
// added up one way, and one report.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "report_json.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "cli_checks.h"
#include "commands.h"
#include "swarm.h"

namespace {

using u64 = unsigned long long;

// One seed as the report shows it: its outcome, its figures, and what the report prints for it (a
// failure's block, the --verbose line), in seed order.
struct SeedOutcome {
  uint64_t seed = 0;
  bool passed = false;
  std::string text;
  uint64_t sent = 0, delivered = 0, lost_driver = 0, lost_card = 0, aborted = 0, failed = 0;
  uint64_t interleavings = 0, virtual_ns = 0;
  std::map<std::string, uint64_t> faults;
};

// The sums the report prints. Virtual time is added in whole nanoseconds so that any split of the
// seeds adds up to the same figure.
struct SwarmTally {
  uint64_t passed = 0, sent = 0, delivered = 0, lost_driver = 0, lost_card = 0, aborted = 0, failed = 0;
  uint64_t interleavings = 0, virtual_ns = 0;
  std::map<std::string, uint64_t> faults;
  std::vector<SeedOutcome> seeds;

  void add(SeedOutcome s) {
    sent += s.sent;
    delivered += s.delivered;
    lost_driver += s.lost_driver;
    lost_card += s.lost_card;
    aborted += s.aborted;
    failed += s.failed;
    virtual_ns += s.virtual_ns;
    interleavings += s.interleavings;
    for (auto& [k, v] : s.faults) faults[k] += v;
    if (s.passed) passed++;
    seeds.push_back(std::move(s));
  }
  // Adds another part's seeds; sort() puts them in seed order once all are in.
  void merge(SwarmTally&& o) {
    for (SeedOutcome& s : o.seeds) add(std::move(s));
  }
  void sort() {
    std::sort(seeds.begin(), seeds.end(), [](const SeedOutcome& a, const SeedOutcome& b) { return a.seed < b.seed; });
  }
  size_t failing() const { return seeds.size() - passed; }
};

// What makes two shards parts of one swarm: the build and every option that changes a seed's run.
nlohmann::json Identity(const SwarmOptions& o) {
  return {{"build", o.build},
          {"first", o.first},
          {"seeds", o.seeds},
          {"fault_seconds", o.fault_s},
          {"frames", o.frames},
          {"interleave", !o.no_interleave},
          {"infrastructure", o.infrastructure_worlds},
          {"image", o.image},
          {"verbose", o.verbose}};
}

// The command that runs one seed again alone, with what it needs to be looked at.
std::string ReplayCommand(const SwarmOptions& o, uint64_t seed) {
  char text[200];
  std::snprintf(text, sizeof text, "wavhop swarm --first %llu --seeds 1 --fault-seconds %g --frames %u%s%s", u64(seed),
                o.fault_s, o.frames, o.no_interleave ? " --no-interleave" : "",
                o.infrastructure_worlds ? "" : " --adhoc-only");
  std::string command = text;
  if (!o.image.empty()) command += " --image " + o.image;
  return command + " --artifacts DIR";
}

// Fault counts as a list of {"name", "count"}: a fault's name is said in words, as the report
// says it, so it is a value, not a key.
nlohmann::json FaultsJson(const std::map<std::string, uint64_t>& faults) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, count] : faults) out.push_back({{"name", name}, {"count", count}});
  return out;
}

nlohmann::json SeedJson(const SeedOutcome& s) {
  nlohmann::json item = {{"seed", s.seed},
                         {"passed", s.passed},
                         {"frames_sent", s.sent},
                         {"frames_delivered", s.delivered},
                         {"frames_lost_by_driver", s.lost_driver},
                         {"frames_lost_by_card", s.lost_card},
                         {"completed_failed", s.failed},
                         {"aborted", s.aborted},
                         {"interleavings", s.interleavings},
                         {"virtual_ns", s.virtual_ns},
                         {"faults", FaultsJson(s.faults)}};
  if (!s.text.empty()) item["text"] = s.text;
  return item;
}

nlohmann::json ToJson(const SwarmTally& t, const SwarmOptions& o, uint32_t shard, uint32_t shards) {
  nlohmann::json seeds = nlohmann::json::array(), failing = nlohmann::json::array();
  for (const SeedOutcome& s : t.seeds) {
    seeds.push_back(SeedJson(s));
    if (!s.passed) failing.push_back({{"seed", s.seed}, {"replay", ReplayCommand(o, s.seed)}});
  }
  return {{"schema", report_json::SchemaId("swarm")},
          {"identity", Identity(o)},
          {"shard", shard},
          {"shards", shards},
          {"totals",
           {{"passed", t.passed},
            {"failed_seeds", t.failing()},
            {"frames_sent", t.sent},
            {"frames_delivered", t.delivered},
            {"frames_lost_by_driver", t.lost_driver},
            {"frames_lost_by_card", t.lost_card},
            {"completed_failed", t.failed},
            {"aborted", t.aborted},
            {"interleavings", t.interleavings},
            {"virtual_ns", t.virtual_ns},
            {"faults", FaultsJson(t.faults)}}},
          {"failing", failing},
          {"seeds", seeds}};
}

// A swarm result is read as untrusted input: every field of the type and in the range it must
// have, the totals recomputed from the seeds.
enum class Read { Ok, Malformed, Inconsistent };

// The largest figure one seed may report: far beyond what a seed of 3,600 virtual seconds can do,
// and small enough that a million seeds add up without wrapping.
constexpr uint64_t kMaxSeedFigure = uint64_t{1} << 40;
// Nesting deeper than a result has (the result, its seeds, a seed, its faults) is refused
// before it is parsed.
constexpr int kMaxJsonDepth = 8;
// A shard's result is read only up to this size (a million seeds' results are about 300 MB; a
// shard of a run that large is still far below).
constexpr uint64_t kMaxResultBytes = 256ull << 20;

bool Unsigned(const nlohmann::json& object, const char* key, uint64_t lo, uint64_t hi, uint64_t* out, std::string* why) {
  auto it = object.find(key);
  if (it == object.end()) {
    *why = std::string("\"") + key + "\" is missing";
    return false;
  }
  if (!it->is_number_unsigned() || it->get<uint64_t>() < lo || it->get<uint64_t>() > hi) {
    *why = std::string("\"") + key + "\" is " + it->dump().substr(0, 40) + ", not a whole number from " +
           std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  *out = it->get<uint64_t>();
  return true;
}

bool FaultCounts(const nlohmann::json& object, std::map<std::string, uint64_t>* out, std::string* why) {
  auto it = object.find("faults");
  if (it == object.end() || !it->is_array()) {
    *why = "\"faults\" is not a list of counts";
    return false;
  }
  for (const nlohmann::json& f : *it) {
    auto name = f.is_object() ? f.find("name") : f.end();
    auto count = f.is_object() ? f.find("count") : f.end();
    if (!f.is_object() || name == f.end() || !name->is_string() || count == f.end()) {
      *why = "a fault is not a {\"name\", \"count\"}";
      return false;
    }
    const std::string k = name->get<std::string>();
    if (!count->is_number_unsigned() || count->get<uint64_t>() > kMaxSeedFigure || out->count(k) != 0) {
      *why = "fault \"" + k.substr(0, 60) + "\" is not a count, or is there twice";
      return false;
    }
    (*out)[k] = count->get<uint64_t>();
  }
  return true;
}

// The figures of one seed; what the seed's own numbers cannot be (more delivered than sent) is
// refused.
bool ReadSeed(const nlohmann::json& j, SeedOutcome* s, std::string* why) {
  if (!j.is_object()) {
    *why = "a seed is not an object";
    return false;
  }
  const struct {
    const char* key;
    uint64_t* field;
  } figures[] = {{"frames_sent", &s->sent},          {"frames_delivered", &s->delivered},
                 {"frames_lost_by_driver", &s->lost_driver}, {"frames_lost_by_card", &s->lost_card},
                 {"completed_failed", &s->failed},  {"aborted", &s->aborted},
                 {"interleavings", &s->interleavings}, {"virtual_ns", &s->virtual_ns}};
  if (!Unsigned(j, "seed", 0, UINT64_MAX, &s->seed, why)) return false;
  for (const auto& f : figures) {
    if (!Unsigned(j, f.key, 0, kMaxSeedFigure, f.field, why)) {
      *why = "seed " + std::to_string(s->seed) + ": " + *why;
      return false;
    }
  }
  auto passed = j.find("passed");
  auto text = j.find("text");
  if (passed == j.end() || !passed->is_boolean() || (text != j.end() && !text->is_string())) {
    *why = "seed " + std::to_string(s->seed) + ": \"passed\" is not true or false, or \"text\" not text";
    return false;
  }
  s->passed = passed->get<bool>();
  s->text = text == j.end() ? "" : text->get<std::string>();
  if (!FaultCounts(j, &s->faults, why)) {
    *why = "seed " + std::to_string(s->seed) + ": " + *why;
    return false;
  }
  if (s->delivered > s->sent || s->lost_driver > s->sent || s->failed > s->sent || s->aborted > s->sent) {
    *why = "seed " + std::to_string(s->seed) + ": more frames delivered, lost, failed or aborted than sent";
    return false;
  }
  return true;
}

// Reads a result's seeds and checks its totals against them. Malformed: a field of the wrong type
// or out of range; Inconsistent: the totals are not what the seeds add up to (the field named).
Read FromJson(const nlohmann::json& j, SwarmTally* t, std::string* error) {
  auto seeds = j.find("seeds");
  auto totals = j.find("totals");
  if (!j.is_object() || seeds == j.end() || !seeds->is_array() || totals == j.end() || !totals->is_object()) {
    *error = "not a swarm result (no \"seeds\" list and \"totals\")";
    return Read::Malformed;
  }
  if (j.value("schema", nlohmann::json()) != report_json::SchemaId("swarm")) {
    *error = "not a swarm result of this vocabulary (\"schema\" is not \"" + report_json::SchemaId("swarm") +
             "\"): written by another version of wavhop?";
    return Read::Malformed;
  }
  for (const nlohmann::json& item : *seeds) {
    SeedOutcome s;
    if (!ReadSeed(item, &s, error)) return Read::Malformed;
    t->add(std::move(s));
  }
  const struct {
    const char* key;
    uint64_t counted;
  } checks[] = {{"passed", t->passed},          {"failed_seeds", t->failing()},
                {"frames_sent", t->sent},       {"frames_delivered", t->delivered},
                {"frames_lost_by_driver", t->lost_driver}, {"frames_lost_by_card", t->lost_card},
                {"completed_failed", t->failed}, {"aborted", t->aborted},
                {"interleavings", t->interleavings}, {"virtual_ns", t->virtual_ns}};
  for (const auto& c : checks) {
    uint64_t said = 0;
    if (!Unsigned(*totals, c.key, 0, UINT64_MAX, &said, error)) {
      *error = "totals: " + *error;
      return Read::Malformed;
    }
    if (said != c.counted) {
      *error = std::string("totals: ") + c.key + " " + std::to_string(said) + " where its seeds add up to " +
               std::to_string(c.counted);
      return Read::Inconsistent;
    }
  }
  std::map<std::string, uint64_t> faults;
  if (!FaultCounts(*totals, &faults, error)) {
    *error = "totals: " + *error;
    return Read::Malformed;
  }
  if (faults != t->faults) {
    *error = "totals: faults are not what its seeds add up to";
    return Read::Inconsistent;
  }
  return Read::Ok;
}

// How deep the text's arrays and objects nest (strings skipped); stops counting past `limit`.
int NestingDepth(const std::string& text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && deepest <= limit; i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return deepest;
}

// The report's closing lines; the seeds' own lines come before, in seed order.
void PrintTotals(const SwarmTally& t, uint64_t first, uint64_t seeds, bool interleave) {
  double virtual_s = static_cast<double>(t.virtual_ns) / 1e9;
  std::printf("seeds %llu..%llu: %llu passed, %zu failed\n", u64(first), u64(first + seeds - 1), u64(t.passed),
              t.failing());
  std::printf("virtual time %.1f s (%.2f h); frames sent %llu, delivered %llu, completed failed %llu, aborted %llu\n",
              virtual_s, virtual_s / 3600, u64(t.sent), u64(t.delivered), u64(t.failed), u64(t.aborted));
  // The counts overlap: a frame aborted by a reset may still have gone out and been delivered, a
  // frame completed with success may have been dropped by its receiver's card after a fault.
  std::printf("  (a frame aborted by a reset or halt may still be delivered, so these do not add up to the frames sent)\n");
  std::printf("frames lost by the driver %llu; dropped by the cards after a fault %llu\n", u64(t.lost_driver),
              u64(t.lost_card));
  std::printf("interleavings taken %llu (another processor %s)\n", u64(t.interleavings), interleave ? "on" : "off");
  // One fault a line, the counts aligned: a long list stays readable.
  size_t width = 0;
  for (auto& [k, v] : t.faults) width = std::max(width, k.size());
  std::printf("faults injected and events seen:\n");
  for (auto& [k, v] : t.faults) std::printf("  %-*s %llu\n", static_cast<int>(width), k.c_str(), u64(v));
}

// How to run each failing seed again alone, whatever it failed of.
void PrintReplays(const SwarmTally& t, const SwarmOptions& o) {
  for (const SeedOutcome& seed : t.seeds) {
    if (!seed.passed) std::printf("replay: %s\n", ReplayCommand(o, seed.seed).c_str());
  }
}

// Seeds done, failed, virtual hours, rate and time left, on one line of a terminal.
class Progress {
 public:
  Progress(uint64_t total, bool tty) : total_(total), tty_(tty), start_(std::chrono::steady_clock::now()) {}
  void seed_done(bool passed, uint64_t virtual_ns) {
    done_++;
    failed_ += passed ? 0 : 1;
    virtual_ns_ += virtual_ns;
    if (!tty_) return;
    auto now = std::chrono::steady_clock::now();
    if (done_ < total_ && now - shown_at_ < std::chrono::milliseconds(250)) return;
    shown_at_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0;
    std::fprintf(stderr, "\r\033[K  seeds %llu/%llu, %llu failed, %.2f virtual h, %.1f seeds/s, %.0f s left",
                 u64(done_), u64(total_), u64(failed_), static_cast<double>(virtual_ns_) / 3.6e12, rate, left);
    shown_ = true;
  }
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  uint64_t total_, done_ = 0, failed_ = 0, virtual_ns_ = 0;
  bool tty_, shown_ = false;
  std::chrono::steady_clock::time_point start_, shown_at_{};
};

// One seed run to its end in this process: its outcome and the lines the report prints for it.
SeedOutcome RunOneSeed(const SwarmOptions& o, SwarmSettings& s, uint64_t seed) {
  SeedResult r = RunSeed(seed, s);
  SeedOutcome out;
  out.seed = seed;
  out.passed = r.passed;
  out.sent = r.frames_sent;
  out.delivered = r.frames_delivered;
  out.lost_driver = r.frames_lost_by_driver;
  out.lost_card = r.frames_lost_by_card;
  out.aborted = r.aborted;
  out.failed = r.failed;
  out.interleavings = r.interleavings;
  out.virtual_ns = static_cast<uint64_t>(std::llround(r.virtual_s * 1e9));
  out.faults = r.faults;
  // The mix is said whole: a failing seed's line is how it is told apart.
  if (!r.passed) {
    out.text += "seed " + std::to_string(seed) + " FAILED (" + r.mix + ")\n";
    for (const std::string& f : r.failures) out.text += "  " + f + "\n";
    if (!o.artifacts.empty()) {
      SwarmSettings again = s;
      again.pcap = o.artifacts + "/seed-" + std::to_string(seed) + ".pcap";
      again.trace = o.artifacts + "/seed-" + std::to_string(seed) + ".trace";
      again.timeline = o.artifacts + "/seed-" + std::to_string(seed) + ".svg";
      again.trace_events = o.artifacts + "/seed-" + std::to_string(seed) + ".trace.json";
      RunSeed(seed, again);
      out.text += "  artifacts: " + again.pcap + ", " + again.trace + ", " + again.timeline + ", " + again.trace_events +
                  "\n";
    }
  }
  if (o.verbose) {
    char line[160];
    std::snprintf(line, sizeof line, "seed %llu %s: %llu sent, %llu delivered, %.1f s (", u64(seed),
                  r.passed ? "passed" : "FAILED", u64(r.frames_sent), u64(r.frames_delivered), r.virtual_s);
    out.text += line + r.mix + ")\n";
  }
  return out;
}

// A test's way to show that a seed whose process dies or never ends is still named: the seed in
// WAVHOP_SWARM_BREAK ("crash:N" or "hang:N") does so instead of running.
void BreakOnPurpose(uint64_t seed) {
  const char* spec = std::getenv("WAVHOP_SWARM_BREAK");
  if (spec == nullptr) return;
  std::string text = spec;
  size_t colon = text.find(':');
  if (colon == std::string::npos || std::strtoull(text.c_str() + colon + 1, nullptr, 10) != seed) return;
  if (text.compare(0, colon, "crash") == 0) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (text.compare(0, colon, "hang") == 0) {
    for (;;) pause();
  }
}

// Every seed runs in a process of its own, up to `jobs` at once, forked from this one (which runs
// none itself): a seed that crashes its process, or hangs past the wall-clock bound and is
// killed, is still a seed's outcome, named with its replay command, and the next seed starts in a
// fresh process. A result comes back over a pipe of the seed's own; nothing goes through files.
class SeedProcesses {
 public:
  SeedProcesses(const SwarmOptions& o, SwarmSettings& s, uint32_t jobs) : o_(o), s_(s), jobs_(std::max(1u, jobs)) {}

  // Runs the shard's seeds (every shards-th from the shard-th, 1-based); each outcome goes to
  // `seed_done` in seed order as soon as every seed before it has ended.
  SwarmTally run(uint32_t shard, uint32_t shards, const std::function<void(const SeedOutcome&)>& seed_done) {
    SwarmTally t;
    std::map<uint64_t, SeedOutcome> ended;
    uint64_t next = shard - 1, next_done = next;
    auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(o_.seed_timeout_s));
    while (next < o_.seeds || !running_.empty()) {
      while (running_.size() < jobs_ && next < o_.seeds) {
        start(o_.first + next);
        next += shards;
      }
      wait_for_output(bound);
      for (size_t i = 0; i < running_.size();) {
        if (!running_[i].closed) {
          i++;
          continue;
        }
        SeedOutcome out = finish(running_[i]);
        ended.emplace(out.seed - o_.first, std::move(out));
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      for (auto it = ended.find(next_done); it != ended.end(); it = ended.find(next_done)) {
        seed_done(it->second);
        t.add(std::move(it->second));
        ended.erase(it);
        next_done += shards;
      }
    }
    return t;
  }

 private:
  struct Running {
    pid_t pid = -1;
    int fd = -1;
    uint64_t seed = 0;
    std::string out;
    std::chrono::steady_clock::time_point started;
    bool hung = false, closed = false;
  };

  void start(uint64_t seed) {
    int p[2];
    Running r;
    r.seed = seed;
    r.started = std::chrono::steady_clock::now();
    std::fflush(stdout);
    std::fflush(stderr);
    if (pipe2(p, O_CLOEXEC) != 0 || (r.pid = fork()) < 0) {
      // No process for it: the seed is reported as not run, never silently dropped.
      r.closed = true;
      r.out = std::string("!") + std::strerror(errno);
      running_.push_back(std::move(r));
      return;
    }
    if (r.pid == 0) {
      ::close(p[0]);
      BreakOnPurpose(seed);
      std::string line = SeedJson(RunOneSeed(o_, s_, seed)).dump() + "\n";
      size_t done = 0;
      while (done < line.size()) {
        ssize_t n = write(p[1], line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);
        done += static_cast<size_t>(n);
      }
      _exit(0);
    }
    ::close(p[1]);
    r.fd = p[0];
    running_.push_back(std::move(r));
  }

  // Reads what the running seeds wrote, for at most a second; a seed past its bound is killed.
  void wait_for_output(std::chrono::steady_clock::duration bound) {
    std::vector<pollfd> fds;
    for (const Running& r : running_) fds.push_back({r.closed ? -1 : r.fd, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    int wait_ms = 1000;
    for (const Running& r : running_) {
      if (r.closed || r.hung) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.started + bound - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    int ready = poll(fds.data(), fds.size(), wait_ms);
    for (size_t i = 0; ready > 0 && i < running_.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(running_[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        running_[i].out.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        running_[i].closed = true;
      }
    }
    now = std::chrono::steady_clock::now();
    for (Running& r : running_) {
      if (!r.closed && !r.hung && now - r.started >= bound) {
        r.hung = true;
        kill(r.pid, SIGKILL);  // its pipe closes with it
      }
    }
  }

  SeedOutcome finish(Running& r) {
    SeedOutcome out;
    out.seed = r.seed;
    int status = 0;
    if (r.fd >= 0) ::close(r.fd);
    bool exited = r.pid > 0 && waitpid(r.pid, &status, 0) == r.pid;
    std::string why;
    if (r.pid <= 0) {
      why = "no process could be started for it: " + r.out.substr(1);
    } else if (r.hung) {
      char text[100];
      std::snprintf(text, sizeof text, "hung: still running after %g s of wall time, stopped", o_.seed_timeout_s);
      why = text;
    } else if (exited && WIFSIGNALED(status)) {
      why = "crashed: signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    } else if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      why = "its process ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
            " before its result";
    } else {
      nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
      if (!j.is_discarded() && ReadSeed(j, &out, &why) && out.seed == r.seed) return out;
      why = "its process's result could not be read: " + why;
      out = SeedOutcome{};
      out.seed = r.seed;
    }
    out.passed = false;
    out.text = "seed " + std::to_string(r.seed) + " FAILED (" + why + ")\n";
    return out;
  }

  const SwarmOptions& o_;
  SwarmSettings& s_;
  const uint32_t jobs_;
  std::vector<Running> running_;
};

bool ParseShard(const std::string& text, uint32_t* k, uint32_t* n, std::string* error) {
  size_t slash = text.find('/');
  uint64_t a = 0, b = 0;
  if (slash == std::string::npos || !ParseUnsigned(text.substr(slash + 1), 1, 1000000, &b, error) ||
      !ParseUnsigned(text.substr(0, slash), 1, b, &a, error)) {
    *error = "--shard " + text + ": K/N with 1 <= K <= N (as 2/4)";
    return false;
  }
  *k = static_cast<uint32_t>(a);
  *n = static_cast<uint32_t>(b);
  return true;
}

bool WriteJson(const std::string& path, const nlohmann::json& j, std::string* error) {
  if (path == "-") {
    std::printf("%s\n", j.dump(2).c_str());
    return true;
  }
  std::ofstream out(path);
  out << j.dump(2) << "\n";
  out.close();
  if (!out) *error = "cannot write " + path + ": " + std::strerror(errno);
  return static_cast<bool>(out);
}

}  // namespace

int RunSwarm(const SwarmOptions& o) {
  const char* cmd = "wavhop swarm";
  if (o.seeds == 0 || o.first > UINT64_MAX - (o.seeds - 1)) {
    std::fprintf(stderr, "%s: seeds %llu onwards: %llu seeds would pass the last seed, 2^64-1\n", cmd, u64(o.first),
                 u64(o.seeds));
    return EXIT_USAGE;
  }
  std::string error;
  uint32_t shard = 1, shards = 1;
  if (!o.shard.empty() && !ParseShard(o.shard, &shard, &shards, &error)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_USAGE;
  }
  if (!o.artifacts.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.artifacts, ec);
    if (ec || !CheckWritable(o.artifacts + "/.wavhop-check", &error)) {
      std::fprintf(stderr, "%s: %s: %s\n", cmd, o.artifacts.c_str(), ec ? ec.message().c_str() : error.c_str());
      return EXIT_USAGE;
    }
    std::filesystem::remove(o.artifacts + "/.wavhop-check", ec);
  }
  if (!o.json.empty() && o.json != "-" && !CheckWritable(o.json, &error)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_USAGE;
  }
  DriverImage image;
  if (!o.image.empty() && !image.open(o.image, &error)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_USAGE;
  }
  SwarmSettings s;
  s.image = o.image.empty() ? nullptr : &image;
  s.interleave = !o.no_interleave;
  s.infrastructure_worlds = o.infrastructure_worlds;
  s.fault_ns = static_cast<uint64_t>(o.fault_s * 1e9);
  s.frames = o.frames;

  uint64_t in_shard = o.seeds / shards + (shard - 1 < o.seeds % shards ? 1 : 0);
  // More processes than seeds would have nothing to do.
  uint32_t jobs = static_cast<uint32_t>(std::min<uint64_t>(o.jobs == 0 ? 1 : o.jobs, std::max<uint64_t>(in_shard, 1)));
  const bool text = o.json != "-";
  Progress progress(in_shard, text && isatty(STDERR_FILENO));
  // Each seed's lines as soon as it and every seed before it have ended (a shard's go to its
  // result only).
  SwarmTally t = SeedProcesses(o, s, jobs).run(shard, shards, [&](const SeedOutcome& seed) {
    if (!seed.text.empty() && text && shards == 1) {
      progress.clear();
      std::fputs(seed.text.c_str(), stdout);
      std::fflush(stdout);
    }
    progress.seed_done(seed.passed, seed.virtual_ns);
  });
  progress.clear();
  if (!o.json.empty() && !WriteJson(o.json, ToJson(t, o, shard, shards), &error)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_NOT_DONE;
  }
  if (text && shards > 1) {
    // A shard's own figures are a part; `swarm merge` adds the parts up into the report.
    for (const SeedOutcome& seed : t.seeds) std::fputs(seed.text.c_str(), stdout);
    std::printf("shard %u of %u of seeds %llu..%llu: %zu seeds, %llu passed, %zu failed\n", shard, shards,
                u64(o.first), u64(o.first + o.seeds - 1), t.seeds.size(), u64(t.passed), t.failing());
  } else if (text) {
    PrintTotals(t, o.first, o.seeds, s.interleave);
    PrintReplays(t, o);
  }
  return t.failing() == 0 ? EXIT_DONE : EXIT_LEDGER;
}

namespace {

// What keeps merged shards from being the whole swarm (a shard missing, a seed in two shards or in
// none), or "" when every seed of the range is there exactly once.
std::string WhatIsMissing(const SwarmTally& total, size_t shards_given, uint32_t shards, uint64_t first,
                          uint64_t seeds) {
  std::vector<uint64_t> missing, twice;
  uint64_t expected = first;
  for (size_t i = 0; i < total.seeds.size(); i++) {
    uint64_t seed = total.seeds[i].seed;
    if (i > 0 && seed == total.seeds[i - 1].seed) {
      twice.push_back(seed);
      continue;
    }
    while (expected < seed && missing.size() < 10) missing.push_back(expected++);
    expected = seed + 1;
  }
  while (expected < first + seeds && missing.size() < 10) missing.push_back(expected++);
  if (shards_given != shards) return std::to_string(shards_given) + " of " + std::to_string(shards) + " shards given";
  if (!twice.empty()) return "seed " + std::to_string(twice[0]) + " is in two shards";
  if (!missing.empty()) return "seed " + std::to_string(missing[0]) + " is in no shard";
  if (total.seeds.size() != seeds) return "the seeds do not make the range";
  return "";
}

}  // namespace

namespace {

// The identity a shard says it belongs to, checked for types and ranges: the options a swarm can
// have been run with. False with the reason.
bool CheckIdentity(const nlohmann::json& id, std::string* why) {
  if (!id.is_object()) {
    *why = "\"identity\" is not an object";
    return false;
  }
  uint64_t first = 0, seeds = 0, frames = 0;
  auto text = [&](const char* key) { return id.contains(key) && id[key].is_string(); };
  auto flag = [&](const char* key) { return id.contains(key) && id[key].is_boolean(); };
  if (!Unsigned(id, "first", 0, UINT64_MAX, &first, why) || !Unsigned(id, "seeds", 1, 1000000, &seeds, why) ||
      !Unsigned(id, "frames", 1, 10000000, &frames, why)) {
    *why = "identity: " + *why;
    return false;
  }
  if (first > UINT64_MAX - (seeds - 1)) {
    *why = "identity: seeds " + std::to_string(first) + " onwards pass the last seed";
    return false;
  }
  if (!id.contains("fault_seconds") || !id["fault_seconds"].is_number() || id["fault_seconds"].get<double>() < 0.1 ||
      id["fault_seconds"].get<double>() > 3600) {
    *why = "identity: \"fault_seconds\" is not a number from 0.1 to 3600";
    return false;
  }
  if (!text("build") || !text("image") || !flag("interleave") || !flag("verbose")) {
    *why = "identity: \"build\", \"image\", \"interleave\" or \"verbose\" is missing or of the wrong kind";
    return false;
  }
  if (id.contains("infrastructure") && !flag("infrastructure")) {
    *why = "identity: \"infrastructure\" is not true or false";
    return false;
  }
  return true;
}

// Reads one shard's file as untrusted input: its size and nesting bounded before it is parsed.
Read ReadShardFile(const std::string& path, nlohmann::json* j, std::string* error) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxResultBytes) {
    *error = ec ? ec.message() : "larger than " + std::to_string(kMaxResultBytes >> 20) + " MB: not a shard's result";
    return Read::Malformed;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return Read::Malformed;
  }
  if (NestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    *error = "nested deeper than a swarm result is (" + std::to_string(kMaxJsonDepth) + " levels)";
    return Read::Malformed;
  }
  *j = nlohmann::json::parse(text, nullptr, false);
  if (j->is_discarded() || !j->is_object()) {
    *error = "not JSON";
    return Read::Malformed;
  }
  return Read::Ok;
}

}  // namespace

int RunSwarmMerge(const SwarmOptions& o) {
  const char* cmd = "wavhop swarm merge";
  SwarmTally total;
  nlohmann::json identity;
  uint64_t shards = 0;
  std::set<uint64_t> seen_shards;
  std::string error;
  for (const std::string& path : o.merge) {
    nlohmann::json j;
    SwarmTally t;
    Read read = CheckReadable(path, &error) ? ReadShardFile(path, &j, &error) : Read::Malformed;
    if (read == Read::Ok) read = FromJson(j, &t, &error);
    uint64_t k = 0, n = 0;
    if (read == Read::Ok && (!CheckIdentity(j["identity"], &error) || !Unsigned(j, "shards", 1, 1000000, &n, &error) ||
                             !Unsigned(j, "shard", 1, n, &k, &error))) {
      read = Read::Malformed;
    }
    if (read != Read::Ok) {
      std::fprintf(stderr, "%s: %s: %s\n", cmd, path.c_str(), error.c_str());
      return read == Read::Malformed ? EXIT_USAGE : EXIT_NOT_DONE;
    }
    if (identity.is_null()) {
      identity = j["identity"];
      shards = n;
    } else if (j["identity"] != identity || n != shards) {
      std::string differs = "shards " + std::to_string(n) + " where the first has " + std::to_string(shards);
      for (const auto& [key, value] : identity.items()) {
        if (j["identity"].value(key, nlohmann::json()) != value) {
          differs = key + " " + j["identity"].value(key, nlohmann::json()).dump() + " where the first has " + value.dump();
        }
      }
      std::fprintf(stderr, "%s: %s is not a shard of the same swarm as %s: %s\n", cmd, path.c_str(),
                   o.merge[0].c_str(), differs.c_str());
      return EXIT_NOT_DONE;
    }
    if (!seen_shards.insert(k).second) {
      std::fprintf(stderr, "%s: %s: shard %llu of %llu is given twice\n", cmd, path.c_str(), u64(k), u64(shards));
      return EXIT_NOT_DONE;
    }
    // Every seed must be one of this shard's: in the range, and k-th of every n.
    const uint64_t first = identity["first"].get<uint64_t>(), count = identity["seeds"].get<uint64_t>();
    const uint64_t expected = count / n + (k - 1 < count % n ? 1 : 0);
    for (const SeedOutcome& seed : t.seeds) {
      if (seed.seed < first || seed.seed - first >= count || (seed.seed - first) % n != k - 1) {
        std::fprintf(stderr, "%s: %s: seed %llu is not one of shard %llu of %llu of seeds %llu..%llu\n", cmd,
                     path.c_str(), u64(seed.seed), u64(k), u64(n), u64(first), u64(first + count - 1));
        return EXIT_NOT_DONE;
      }
    }
    if (t.seeds.size() != expected) {
      std::fprintf(stderr, "%s: %s: %zu seeds where shard %llu of %llu has %llu\n", cmd, path.c_str(), t.seeds.size(),
                   u64(k), u64(n), u64(expected));
      return EXIT_NOT_DONE;
    }
    total.merge(std::move(t));
  }
  total.sort();
  uint64_t first = identity.value("first", uint64_t{0}), seeds = identity.value("seeds", uint64_t{0});
  std::string what = WhatIsMissing(total, seen_shards.size(), static_cast<uint32_t>(shards), first, seeds);
  if (!what.empty()) {
    std::fprintf(stderr, "%s: the shards do not make the whole swarm of seeds %llu..%llu: %s\n", cmd, u64(first),
                 u64(first + seeds - 1), what.c_str());
    return EXIT_NOT_DONE;
  }
  SwarmOptions merged = o;
  merged.first = first;
  merged.seeds = seeds;
  merged.fault_s = identity.value("fault_seconds", 3.0);
  merged.frames = identity.value("frames", 400u);
  merged.no_interleave = !identity.value("interleave", true);
  merged.infrastructure_worlds = identity.value("infrastructure", false);  // older results: ad hoc
  merged.image = identity.value("image", std::string());
  if (!o.json.empty() && !WriteJson(o.json, ToJson(total, merged, 1, 1), &error)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_NOT_DONE;
  }
  if (o.json != "-") {
    for (const SeedOutcome& seed : total.seeds) std::fputs(seed.text.c_str(), stdout);
    PrintTotals(total, first, seeds, !merged.no_interleave);
    PrintReplays(total, merged);
  }
  return total.failing() == 0 ? EXIT_DONE : EXIT_LEDGER;
}
