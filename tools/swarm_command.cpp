// wavhop swarm: many seeds, each its own fault mix; figures at the end; a failing seed prints
// itself and, with --artifacts, is run again to leave its air capture and trace rings behind.
#include <cstdio>
#include <map>

#include <filesystem>

#include "cli_checks.h"
#include "commands.h"
#include "swarm.h"

// Runs the seeds one after another, adds up their figures and keeps the failing ones. Options and
// the artifacts directory are checked first, so a long run does not end in an error that could
// have been seen at the start.
int RunSwarm(const SwarmOptions& o) {
  // Zero is tested first because seeds - 1 would wrap. Starting at 2^64-1, one seed is accepted
  // and two are refused.
  if (o.seeds == 0 || o.first > UINT64_MAX - (o.seeds - 1)) {
    std::fprintf(stderr, "wavhop swarm: seeds %llu onwards: %llu seeds would pass the last seed, 2^64-1\n",
                 static_cast<unsigned long long>(o.first), static_cast<unsigned long long>(o.seeds));
    return EXIT_USAGE;
  }
  if (!o.artifacts.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.artifacts, ec);
    std::string error;
    // Creating the directory does not prove that files can be written in it, so a probe file is
    // tried and then removed.
    if (ec || !CheckWritable(o.artifacts + "/.wavhop-check", &error)) {
      std::fprintf(stderr, "wavhop swarm: %s: %s\n", o.artifacts.c_str(), ec ? ec.message().c_str() : error.c_str());
      return EXIT_USAGE;
    }
    std::filesystem::remove(o.artifacts + "/.wavhop-check", ec);
  }
  // Opened once and lent to every run by pointer, so it must outlive the loop.
  DriverImage image;
  if (!o.image.empty()) {
    std::string error;
    if (!image.open(o.image, &error)) {
      std::fprintf(stderr, "wavhop swarm: %s\n", error.c_str());
      return EXIT_USAGE;
    }
  }
  SwarmSettings s;
  s.image = o.image.empty() ? nullptr : &image;
  s.interleave = !o.no_interleave;
  // Seconds become whole nanoseconds: 1.5 gives 1500000000.
  s.fault_ns = static_cast<uint64_t>(o.fault_s * 1e9);
  s.frames = o.frames;
  uint64_t passed = 0, sent = 0, delivered = 0, lost_driver = 0, lost_card = 0, aborted = 0, failed = 0;
  double virtual_s = 0;
  std::map<std::string, uint64_t> faults;
  std::vector<uint64_t> failing;
  uint64_t interleavings = 0;
  for (uint64_t run = 0; run < o.seeds; run++) {
    uint64_t seed = o.first + run;
    SeedResult r = RunSeed(seed, s);
    sent += r.frames_sent;
    delivered += r.frames_delivered;
    lost_driver += r.frames_lost_by_driver;
    lost_card += r.frames_lost_by_card;
    aborted += r.aborted;
    failed += r.failed;
    virtual_s += r.virtual_s;
    interleavings += r.interleavings;
    // Counts are added by fault name, so a fault seen in several seeds has one total.
    for (auto& [k, v] : r.faults) faults[k] += v;
    if (r.passed) {
      passed++;
    } else {
      failing.push_back(seed);
      std::printf("seed %llu FAILED (%s)\n", static_cast<unsigned long long>(seed), r.mix.c_str());
      for (const std::string& f : r.failures) std::printf("  %s\n", f.c_str());
      if (!o.artifacts.empty()) {
        // Works on a copy of the settings, so the file paths set for this seed do not carry over
        // to the next ones.
        SwarmSettings again = s;
        again.pcap = o.artifacts + "/seed-" + std::to_string(seed) + ".pcap";
        again.trace = o.artifacts + "/seed-" + std::to_string(seed) + ".trace";
        again.timeline = o.artifacts + "/seed-" + std::to_string(seed) + ".svg";
        // The repeat is run for its files only. Its result is dropped, so the seed counts once in
        // the totals. The files show the same failure only as long as a seed and its settings fix
        // the whole run, so RunSeed must stay deterministic.
        RunSeed(seed, again);
        std::printf("  artifacts: %s, %s, %s\n", again.pcap.c_str(), again.trace.c_str(), again.timeline.c_str());
      }
    }
    if (o.verbose) {
      std::printf("seed %llu %s: %llu sent, %llu delivered, %.1f s (%s)\n", static_cast<unsigned long long>(seed),
                  r.passed ? "passed" : "FAILED", static_cast<unsigned long long>(r.frames_sent),
                  static_cast<unsigned long long>(r.frames_delivered), r.virtual_s, r.mix.c_str());
    }
  }
  // The last seed's number cannot wrap here, thanks to the check at the top.
  std::printf("seeds %llu..%llu: %llu passed, %zu failed\n", static_cast<unsigned long long>(o.first),
              static_cast<unsigned long long>(o.first + o.seeds - 1), static_cast<unsigned long long>(passed),
              failing.size());
  std::printf("virtual time %.1f s (%.2f h); frames sent %llu, delivered %llu, completed failed %llu, aborted %llu\n",
              virtual_s, virtual_s / 3600, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(aborted));
  std::printf("frames lost by the driver %llu; dropped by the cards after a fault %llu\n",
              static_cast<unsigned long long>(lost_driver), static_cast<unsigned long long>(lost_card));
  std::printf("interleavings taken %llu (another processor %s)\n", static_cast<unsigned long long>(interleavings),
              s.interleave ? "on" : "off");
  std::printf("faults injected:");
  for (auto& [k, v] : faults) std::printf(" %s %llu;", k.c_str(), static_cast<unsigned long long>(v));
  std::printf("\n");
  // One failing seed is enough to change the exit status, whatever the number that passed.
  return failing.empty() ? EXIT_DONE : EXIT_LEDGER;
}
