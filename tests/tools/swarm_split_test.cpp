// `wavhop swarm` split over processes (--jobs) and into shards merged afterwards (--shard, swarm
// merge), run as a user runs them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "wavhop_command.h"

namespace {

// The swarm split: over processes, and into shards merged afterwards. However the seeds are
// split, the report is the one a single process gives; a merge of parts that are not one whole
// swarm is refused with a line saying which.
class SwarmSplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("wavhop-swarm-split-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // Shard K of N of the test's swarm, its result in shard-K.json.
  Outcome Shard(int k, int n, const std::string& options = kOptions) {
    return Wavhop("swarm " + options + " --shard " + std::to_string(k) + "/" + std::to_string(n) + " --json " +
                  path("shard-" + std::to_string(k) + ".json"));
  }
  static constexpr const char* kOptions = "--seeds 9 --first 20 --fault-seconds 0.5 --frames 60 --verbose";
  std::filesystem::path dir;
};

TEST_F(SwarmSplitTest, ProcessesAndShardsGiveTheReportOfOneProcess) {
  Outcome one = Wavhop(std::string("swarm ") + kOptions + " --jobs 1");
  ASSERT_EQ(one.status, 0) << one.output;
  Outcome three = Wavhop(std::string("swarm ") + kOptions + " --jobs 3");
  EXPECT_EQ(three.status, 0);
  EXPECT_EQ(three.output, one.output);
  for (int k = 1; k <= 3; k++) ASSERT_EQ(Shard(k, 3).status, 0);
  Outcome merged = Wavhop("swarm merge " + path("shard-3.json") + " " + path("shard-1.json") + " " + path("shard-2.json"));
  EXPECT_EQ(merged.status, 0);
  EXPECT_EQ(merged.output, one.output);
}

TEST_F(SwarmSplitTest, AMergeOfPartsThatAreNotOneSwarmIsRefused) {
  for (int k = 1; k <= 3; k++) ASSERT_EQ(Shard(k, 3).status, 0);
  std::string a = path("shard-1.json"), b = path("shard-2.json"), c = path("shard-3.json");
  std::string other = path("other.json");
  ASSERT_EQ(Wavhop(std::string("swarm --seeds 9 --first 20 --fault-seconds 0.5 --frames 61 --verbose --shard 3/3 --json ") +
                   other).status, 0);
  std::ofstream(path("broken.json")) << "{\"totals\": 1";
  struct {
    std::string files;
    int status;
    std::string says;
  } cases[] = {
      {a + " " + b, 3, "the shards do not make the whole swarm of seeds 20..28: 2 of 3 shards given"},
      {a + " " + b + " " + b, 3, "shard 2 of 3 is given twice"},
      {a + " " + b + " " + other, 3, "is not a shard of the same swarm as " + a + ": frames 61 where the first has 60"},
      {a + " " + path("broken.json"), 2, "not JSON"},
      {a + " " + path("absent.json"), 2, "No such file or directory"},
  };
  for (const auto& t : cases) {
    Outcome r = Wavhop("swarm merge " + t.files);
    EXPECT_EQ(r.status, t.status) << t.files << "\n" << r.output;
    EXPECT_NE(r.output.find(t.says), std::string::npos) << t.files << "\n" << r.output;
  }
}

// A failing seed in a shard fails the merge (4) and the merge says how to run it again alone.
TEST_F(SwarmSplitTest, AFailingSeedFailsTheMergeAndNamesItsReplay) {
  for (int k = 1; k <= 2; k++) ASSERT_EQ(Shard(k, 2).status, 0);
  nlohmann::json j = nlohmann::json::parse(std::ifstream(path("shard-2.json")));
  j["seeds"][0]["passed"] = false;
  j["totals"]["passed"] = j["totals"]["passed"].get<uint64_t>() - 1;
  std::ofstream(path("shard-2.json")) << j.dump();
  uint64_t seed = j["seeds"][0]["seed"];
  Outcome r = Wavhop("swarm merge " + path("shard-1.json") + " " + path("shard-2.json"));
  EXPECT_EQ(r.status, 4) << r.output;
  EXPECT_NE(r.output.find("8 passed, 1 failed"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("replay: wavhop swarm --first " + std::to_string(seed) + " --seeds 1 --fault-seconds 0.5 --frames 60"),
            std::string::npos)
      << r.output;
}

}  // namespace
