// wavhop swarm: many seeds, each its own fault mix; figures at the end; a failing seed prints
// itself and, with --artifacts, is run again to leave its air capture and trace rings behind.
// The seeds can be split: over local processes (--jobs), or into shards run anywhere (--shard
// K/N --json FILE) whose results `wavhop swarm merge` adds up. Every way ends in one tally,
// added up one way, and one report.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cli_checks.h"
#include "commands.h"
#include "swarm.h"

namespace {

using u64 = unsigned long long;

// One seed as the report shows it: its outcome, and what the report prints for it (a failure's
// block, the --verbose line), in seed order.
struct SeedOutcome {
  uint64_t seed = 0;
  bool passed = false;
  std::string text;
};

// The sums the report prints. Virtual time is added in whole nanoseconds so that any split of the
// seeds adds up to the same figure.
struct SwarmTally {
  uint64_t passed = 0, sent = 0, delivered = 0, lost_driver = 0, lost_card = 0, aborted = 0, failed = 0;
  uint64_t interleavings = 0, virtual_ns = 0;
  std::map<std::string, uint64_t> faults;
  std::vector<SeedOutcome> seeds;

  void add(const SeedResult& r, std::string text) {
    sent += r.frames_sent;
    delivered += r.frames_delivered;
    lost_driver += r.frames_lost_by_driver;
    lost_card += r.frames_lost_by_card;
    aborted += r.aborted;
    failed += r.failed;
    virtual_ns += static_cast<uint64_t>(std::llround(r.virtual_s * 1e9));
    interleavings += r.interleavings;
    for (auto& [k, v] : r.faults) faults[k] += v;
    if (r.passed) passed++;
    seeds.push_back({r.seed, r.passed, std::move(text)});
  }
  void merge(const SwarmTally& o) {
    passed += o.passed;
    sent += o.sent;
    delivered += o.delivered;
    lost_driver += o.lost_driver;
    lost_card += o.lost_card;
    aborted += o.aborted;
    failed += o.failed;
    interleavings += o.interleavings;
    virtual_ns += o.virtual_ns;
    for (auto& [k, v] : o.faults) faults[k] += v;
    seeds.insert(seeds.end(), o.seeds.begin(), o.seeds.end());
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
          {"image", o.image},
          {"verbose", o.verbose}};
}

// The command that runs one seed again alone, with what it needs to be looked at.
std::string ReplayCommand(const SwarmOptions& o, uint64_t seed) {
  char text[200];
  std::snprintf(text, sizeof text, "wavhop swarm --first %llu --seeds 1 --fault-seconds %g --frames %u%s", u64(seed),
                o.fault_s, o.frames, o.no_interleave ? " --no-interleave" : "");
  std::string command = text;
  if (!o.image.empty()) command += " --image " + o.image;
  return command + " --artifacts DIR";
}

nlohmann::json ToJson(const SwarmTally& t, const SwarmOptions& o, uint32_t shard, uint32_t shards) {
  nlohmann::json seeds = nlohmann::json::array(), failing = nlohmann::json::array();
  for (const SeedOutcome& s : t.seeds) {
    nlohmann::json item = {{"seed", s.seed}, {"passed", s.passed}};
    if (!s.text.empty()) item["text"] = s.text;
    seeds.push_back(item);
    if (!s.passed) failing.push_back({{"seed", s.seed}, {"replay", ReplayCommand(o, s.seed)}});
  }
  return {{"identity", Identity(o)},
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
            {"faults", t.faults}}},
          {"failing", failing},
          {"seeds", seeds}};
}

bool FromJson(const nlohmann::json& j, SwarmTally* t, std::string* error) {
  try {
    const auto& totals = j.at("totals");
    t->passed = totals.at("passed").get<uint64_t>();
    t->sent = totals.at("frames_sent").get<uint64_t>();
    t->delivered = totals.at("frames_delivered").get<uint64_t>();
    t->lost_driver = totals.at("frames_lost_by_driver").get<uint64_t>();
    t->lost_card = totals.at("frames_lost_by_card").get<uint64_t>();
    t->failed = totals.at("completed_failed").get<uint64_t>();
    t->aborted = totals.at("aborted").get<uint64_t>();
    t->interleavings = totals.at("interleavings").get<uint64_t>();
    t->virtual_ns = totals.at("virtual_ns").get<uint64_t>();
    t->faults = totals.at("faults").get<std::map<std::string, uint64_t>>();
    for (const auto& s : j.at("seeds")) {
      t->seeds.push_back({s.at("seed").get<uint64_t>(), s.at("passed").get<bool>(), s.value("text", std::string())});
    }
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("not a swarm result: ") + e.what();
    return false;
  }
  return true;
}

// The report's closing lines; the seeds' own lines come before, in seed order.
void PrintTotals(const SwarmTally& t, uint64_t first, uint64_t seeds, bool interleave) {
  double virtual_s = static_cast<double>(t.virtual_ns) / 1e9;
  std::printf("seeds %llu..%llu: %llu passed, %zu failed\n", u64(first), u64(first + seeds - 1), u64(t.passed),
              t.failing());
  std::printf("virtual time %.1f s (%.2f h); frames sent %llu, delivered %llu, completed failed %llu, aborted %llu\n",
              virtual_s, virtual_s / 3600, u64(t.sent), u64(t.delivered), u64(t.failed), u64(t.aborted));
  std::printf("frames lost by the driver %llu; dropped by the cards after a fault %llu\n", u64(t.lost_driver),
              u64(t.lost_card));
  std::printf("interleavings taken %llu (another processor %s)\n", u64(t.interleavings), interleave ? "on" : "off");
  std::printf("faults injected:");
  for (auto& [k, v] : t.faults) std::printf(" %s %llu;", k.c_str(), u64(v));
  std::printf("\n");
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

// Runs the seeds of one shard (every shards-th seed from the shard-th, 1-based) in this process;
// each seed's outcome and lines are handed to `seed_done` as it ends.
SwarmTally RunShard(const SwarmOptions& o, SwarmSettings& s, uint32_t shard, uint32_t shards,
                    const std::function<void(const SeedOutcome&, uint64_t virtual_ns)>& seed_done) {
  SwarmTally t;
  for (uint64_t run = shard - 1; run < o.seeds; run += shards) {
    uint64_t seed = o.first + run;
    SeedResult r = RunSeed(seed, s);
    std::string text;
    char line[400];
    if (!r.passed) {
      std::snprintf(line, sizeof line, "seed %llu FAILED (%s)\n", u64(seed), r.mix.c_str());
      text += line;
      for (const std::string& f : r.failures) text += "  " + f + "\n";
      if (!o.artifacts.empty()) {
        SwarmSettings again = s;
        again.pcap = o.artifacts + "/seed-" + std::to_string(seed) + ".pcap";
        again.trace = o.artifacts + "/seed-" + std::to_string(seed) + ".trace";
        again.timeline = o.artifacts + "/seed-" + std::to_string(seed) + ".svg";
        RunSeed(seed, again);
        text += "  artifacts: " + again.pcap + ", " + again.trace + ", " + again.timeline + "\n";
      }
    }
    if (o.verbose) {
      std::snprintf(line, sizeof line, "seed %llu %s: %llu sent, %llu delivered, %.1f s (%s)\n", u64(seed),
                    r.passed ? "passed" : "FAILED", u64(r.frames_sent), u64(r.frames_delivered), r.virtual_s,
                    r.mix.c_str());
      text += line;
    }
    t.add(r, text);
    seed_done(t.seeds.back(), static_cast<uint64_t>(std::llround(r.virtual_s * 1e9)));
  }
  return t;
}

// The seeds over `jobs` forked processes, each a shard; each reports a seed's end on a pipe (for
// the progress line) and its tally, as JSON, in a file. The tallies are merged as shards are.
bool RunJobs(const SwarmOptions& o, SwarmSettings& s, uint32_t jobs, Progress& progress, SwarmTally* total,
             std::string* error) {
  std::string dir = (std::filesystem::temp_directory_path() / ("wavhop-swarm-" + std::to_string(getpid()))).string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = dir + ": " + ec.message();
    return false;
  }
  int ticks[2];
  if (pipe2(ticks, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<pid_t> children;
  for (uint32_t k = 1; k <= jobs; k++) {
    pid_t pid = fork();
    if (pid == 0) {
      ::close(ticks[0]);
      SwarmTally t = RunShard(o, s, k, jobs, [&](const SeedOutcome& seed, uint64_t virtual_ns) {
        char tick[17];
        std::snprintf(tick, sizeof tick, "%c%015llx", seed.passed ? 'p' : 'f', u64(virtual_ns & 0xFFFFFFFFFFFFFull));
        (void)!write(ticks[1], tick, 16);
      });
      std::ofstream out(dir + "/" + std::to_string(k) + ".json");
      out << ToJson(t, o, k, jobs).dump();
      out.close();
      _exit(out ? 0 : 1);
    }
    if (pid < 0) {
      *error = std::string("fork: ") + std::strerror(errno);
      break;
    }
    children.push_back(pid);
  }
  ::close(ticks[1]);
  // Each tick is 16 bytes, written at once (below PIPE_BUF): never split between writers.
  char tick[16];
  for (ssize_t n; (n = read(ticks[0], tick, sizeof tick)) == 16;) {
    progress.seed_done(tick[0] == 'p', std::strtoull(std::string(tick + 1, 15).c_str(), nullptr, 16));
  }
  ::close(ticks[0]);
  bool ok = error->empty();
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
      *error = "a swarm process ended without its result";
    }
  }
  for (uint32_t k = 1; ok && k <= children.size(); k++) {
    nlohmann::json j = nlohmann::json::parse(std::ifstream(dir + "/" + std::to_string(k) + ".json"), nullptr, false);
    SwarmTally t;
    if (j.is_discarded() || !FromJson(j, &t, error)) {
      ok = false;
      if (error->empty()) *error = "a swarm process's result is not JSON";
    }
    total->merge(t);
  }
  std::filesystem::remove_all(dir, ec);
  return ok;
}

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
  s.fault_ns = static_cast<uint64_t>(o.fault_s * 1e9);
  s.frames = o.frames;

  uint64_t in_shard = o.seeds / shards + (shard - 1 < o.seeds % shards ? 1 : 0);
  // More processes than seeds would have nothing to do.
  uint32_t jobs = static_cast<uint32_t>(std::min<uint64_t>(o.jobs == 0 ? 1 : o.jobs, std::max<uint64_t>(in_shard, 1)));
  const bool text = o.json != "-";
  Progress progress(in_shard, text && isatty(STDERR_FILENO));
  SwarmTally t;
  if (jobs <= 1 || shards > 1) {
    // One process: each seed's lines as it ends (a shard's go to its result only).
    t = RunShard(o, s, shard, shards, [&](const SeedOutcome& seed, uint64_t virtual_ns) {
      if (!seed.text.empty() && text && shards == 1 && jobs <= 1) {
        progress.clear();
        std::fputs(seed.text.c_str(), stdout);
        std::fflush(stdout);
      }
      progress.seed_done(seed.passed, virtual_ns);
    });
  } else if (!RunJobs(o, s, jobs, progress, &t, &error)) {
    progress.clear();
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_NOT_DONE;
  } else if (text) {
    progress.clear();
    for (const SeedOutcome& seed : t.seeds) std::fputs(seed.text.c_str(), stdout);
  }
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

int RunSwarmMerge(const SwarmOptions& o) {
  const char* cmd = "wavhop swarm merge";
  SwarmTally total;
  nlohmann::json identity;
  uint32_t shards = 0;
  std::set<uint32_t> seen_shards;
  std::string error;
  for (const std::string& path : o.merge) {
    if (!CheckReadable(path, &error)) {
      std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
      return EXIT_USAGE;
    }
    nlohmann::json j = nlohmann::json::parse(std::ifstream(path), nullptr, false);
    SwarmTally t;
    if (j.is_discarded() || !j.is_object() || !FromJson(j, &t, &error)) {
      std::fprintf(stderr, "%s: %s: %s\n", cmd, path.c_str(), j.is_discarded() ? "not JSON" : error.c_str());
      return EXIT_USAGE;
    }
    if (identity.is_null()) {
      identity = j["identity"];
      shards = j.value("shards", 0u);
    } else if (j["identity"] != identity || j.value("shards", 0u) != shards) {
      std::string differs = "shards " + std::to_string(j.value("shards", 0u)) + " where the first has " +
                            std::to_string(shards);
      for (const auto& [key, value] : identity.items()) {
        if (j["identity"].value(key, nlohmann::json()) != value) {
          differs = key + " " + j["identity"].value(key, nlohmann::json()).dump() + " where the first has " + value.dump();
        }
      }
      std::fprintf(stderr, "%s: %s is not a shard of the same swarm as %s: %s\n", cmd, path.c_str(),
                   o.merge[0].c_str(), differs.c_str());
      return EXIT_NOT_DONE;
    }
    uint32_t k = j.value("shard", 0u);
    if (!seen_shards.insert(k).second) {
      std::fprintf(stderr, "%s: %s: shard %u of %u is given twice\n", cmd, path.c_str(), k, shards);
      return EXIT_NOT_DONE;
    }
    total.merge(t);
  }
  uint64_t first = identity.value("first", uint64_t{0}), seeds = identity.value("seeds", uint64_t{0});
  std::string what = WhatIsMissing(total, seen_shards.size(), shards, first, seeds);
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
  merged.image = identity.value("image", std::string());
  if (!o.json.empty() && !WriteJson(o.json, ToJson(total, merged, 1, 1), &error)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_NOT_DONE;
  }
  if (o.json != "-") {
    for (const SeedOutcome& seed : total.seeds) std::fputs(seed.text.c_str(), stdout);
    PrintTotals(total, first, seeds, !merged.no_interleave);
    for (const SeedOutcome& seed : total.seeds) {
      if (!seed.passed) std::printf("replay: %s\n", ReplayCommand(merged, seed.seed).c_str());
    }
  }
  return total.failing() == 0 ? EXIT_DONE : EXIT_LEDGER;
}
