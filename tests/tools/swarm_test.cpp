// A short seed swarm: every seed's faults, then healing, then every packet accounted for.
// A failure names its seed: `wavhop swarm --first SEED --seeds 1 --artifacts DIR` replays it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "swarm.h"

namespace {

class SwarmTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SwarmTest, ConvergesAndLosesNothing) {
  SwarmSettings s;
  s.fault_ns = 2'000'000'000ull;
  SeedResult r = RunSeed(GetParam(), s);
  std::string why;
  for (const std::string& f : r.failures) why += "\n  " + f;
  EXPECT_TRUE(r.passed) << "seed " << r.seed << " (" << r.mix << ")" << why;
  EXPECT_GT(r.frames_sent, 0u) << "seed " << r.seed;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SwarmTest, ::testing::Range<uint64_t>(1, 31));

}  // namespace

namespace {

// Found by the long swarm: after a halt the re-initialized card numbers its frames from 0 again,
// and the peer took a retransmitted frame whose number matched its stale cache entry for a
// duplicate, acknowledged it and dropped it. Cache entries now expire with the receive lifetime.
TEST(SwarmRegressionTest, Seed901RestartedSequenceNumbersAreNotDuplicates) {
  SwarmSettings s;
  s.fault_ns = 36'000'000'000ull;
  s.frames = 100000;
  SeedResult r = RunSeed(901, s);
  std::string why;
  for (const std::string& f : r.failures) why += "\n  " + f;
  EXPECT_TRUE(r.passed) << why;
  EXPECT_EQ(r.frames_lost_by_driver, 0u);
}

// Found by the swarm: a neighbouring network's sender whose count ran out while no contention
// round looked (its medium's grid had moved back under it) was left due in the past; every round
// then fell due at the same instant and started nothing, for ever. A count that has run out now
// sends at the next round.
TEST(SwarmRegressionTest, Seed424280ACountLeftInThePastSendsInsteadOfLooping) {
  SeedResult r = RunSeed(424280, SwarmSettings{});
  std::string why;
  for (const std::string& f : r.failures) why += "\n  " + f;
  EXPECT_TRUE(r.passed) << why;
  EXPECT_GT(r.frames_delivered, 0u);
}

}  // namespace

namespace {

// A failing seed is run again for its artifacts, the timeline among them: recording must not
// change the run it records, and the picture comes out whole.
TEST(SwarmArtifactsTest, RecordingATimelineChangesNothingInTheRun) {
  SwarmSettings s;
  s.fault_ns = 1'000'000'000ull;
  SeedResult plain = RunSeed(7, s);
  auto svg = std::filesystem::temp_directory_path() / ("wavhop-swarm-" + std::to_string(::getpid()) + ".svg");
  auto events = std::filesystem::temp_directory_path() / ("wavhop-swarm-" + std::to_string(::getpid()) + ".trace.json");
  s.timeline = svg.string();
  s.trace_events = events.string();
  SeedResult recorded = RunSeed(7, s);
  EXPECT_EQ(recorded.passed, plain.passed);
  EXPECT_EQ(recorded.frames_sent, plain.frames_sent);
  EXPECT_EQ(recorded.frames_delivered, plain.frames_delivered);
  EXPECT_EQ(recorded.virtual_s, plain.virtual_s);
  EXPECT_EQ(recorded.faults, plain.faults);
  std::ifstream in(svg);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<svg"), std::string::npos);
  EXPECT_NE(text.find("</svg>"), std::string::npos);
  std::ifstream trace(events);
  std::string json((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find("\"traceEvents\""), std::string::npos) << "the seed's timeline for Perfetto too";
  std::filesystem::remove(svg);
  std::filesystem::remove(events);
}

}  // namespace

