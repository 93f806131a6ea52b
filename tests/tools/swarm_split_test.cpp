// `wavhop swarm` split over processes (--jobs) and into shards merged afterwards (--shard, swarm
// merge), run as a user runs them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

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

// A shard that was tampered with, or made to crash the reader, is never a pass: each is refused
// with its reason, as bad input (2) or as shards that do not add up (3).
TEST_F(SwarmSplitTest, ATamperedOrHostileShardIsNeverAPass) {
  for (int k = 1; k <= 2; k++) ASSERT_EQ(Shard(k, 2).status, 0);
  const std::string good = path("shard-1.json"), bad = path("bad.json");
  const nlohmann::json shard2 = nlohmann::json::parse(std::ifstream(path("shard-2.json")));
  const uint64_t seed0 = shard2["seeds"][0]["seed"];
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> tamper;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a seed failed, the totals say passed", [](nlohmann::json& j) { j["seeds"][0]["passed"] = false; }, 3,
       "totals: passed 4 where its seeds add up to 3"},
      {"totals inflated", [](nlohmann::json& j) { j["totals"]["frames_sent"] = 1000115; }, 3,
       "totals: frames_sent 1000115 where its seeds add up to"},
      {"more delivered than sent",
       [](nlohmann::json& j) { j["seeds"][0]["frames_delivered"] = j["seeds"][0]["frames_sent"].get<uint64_t>() + 1; },
       2, "more frames delivered, lost, failed or aborted than sent"},
      {"text for a number", [](nlohmann::json& j) { j["totals"]["frames_sent"] = "many"; }, 2,
       "\"frames_sent\" is \"many\", not a whole number"},
      {"null for a seed", [](nlohmann::json& j) { j["seeds"][1]["seed"] = nullptr; }, 2, "\"seed\" is null"},
      {"no seeds", [](nlohmann::json& j) { j["identity"]["seeds"] = 0; }, 2, "\"seeds\" is 0"},
      {"three million seeds", [](nlohmann::json& j) { j["identity"]["seeds"] = 3300000; }, 2, "\"seeds\" is 3300000"},
      {"a negative first seed", [](nlohmann::json& j) { j["identity"]["first"] = -1; }, 2, "\"first\" is -1"},
      {"shard 0", [](nlohmann::json& j) { j["shard"] = 0; }, 2, "\"shard\" is 0"},
      {"another vocabulary", [](nlohmann::json& j) { j["schema"] = "urn:wavhop:schema:swarm:0"; }, 2,
       "not a swarm result of this vocabulary"},
      {"a fault named twice",
       [](nlohmann::json& j) { j["seeds"][0]["faults"].push_back(j["seeds"][0]["faults"][0]); }, 2, "is there twice"},
      {"shard 99 of 2", [](nlohmann::json& j) { j["shard"] = 99; }, 2, "\"shard\" is 99"},
      {"2^32+2 shards", [](nlohmann::json& j) { j["shards"] = (uint64_t{1} << 32) + 2; }, 2, "\"shards\" is 4294967298"},
      {"a seed of another shard",
       [&](nlohmann::json& j) { j["seeds"][0]["seed"] = seed0 - 1; }, 3, "is not one of shard 2 of 2"},
      {"a seed left out",
       [](nlohmann::json& j) {
         nlohmann::json last = j["seeds"].back();
         j["seeds"].erase(j["seeds"].size() - 1);
         for (const char* k : {"frames_sent", "frames_delivered", "frames_lost_by_driver", "frames_lost_by_card",
                               "completed_failed", "aborted", "interleavings", "virtual_ns"})
           j["totals"][k] = j["totals"][k].get<uint64_t>() - last[k].get<uint64_t>();
         j["totals"]["passed"] = j["totals"]["passed"].get<uint64_t>() - 1;
         for (const auto& f : last["faults"]) {
           for (auto& t : j["totals"]["faults"]) {
             if (t["name"] == f["name"]) t["count"] = t["count"].get<uint64_t>() - f["count"].get<uint64_t>();
           }
         }
       },
       3, "3 seeds where shard 2 of 2 has 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = shard2;
    c.tamper(j);
    std::ofstream(bad) << j.dump();
    Outcome r = Wavhop("swarm merge " + good + " " + bad);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // Nested 100,000 deep: refused before it is parsed.
  std::ofstream(bad) << std::string(100000, '[') << std::string(100000, ']');
  Outcome r = Wavhop("swarm merge " + good + " " + bad);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("nested deeper than a swarm result is"), std::string::npos) << r.output;
}

// A seed whose process crashes or never ends is a failed seed like any other, named with its replay
// command; the seeds after it run on in fresh processes.
TEST_F(SwarmSplitTest, ACrashingOrHangingSeedIsNamedAndTheRestRun) {
  for (const char* how : {"crash", "hang"}) {
    SCOPED_TRACE(how);
    // The bound leaves the sound seed time enough in a sanitizer's or an emulator's build.
    Outcome r = Shell(std::string("WAVHOP_SWARM_BREAK=") + how + ":22 " + WAVHOP_COMMAND +
                      " swarm --seeds 3 --first 21 --fault-seconds 0.2 --frames 20 --jobs 3 --seed-timeout 30 2>&1");
    EXPECT_EQ(r.status, 4) << r.output;
    EXPECT_NE(r.output.find(std::string("seed 22 FAILED (") + (how[0] == 'c' ? "crashed: signal 11" : "hung: still running after 30 s")),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("seeds 21..23: 2 passed, 1 failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("replay: wavhop swarm --first 22 --seeds 1"), std::string::npos) << r.output;
  }
}

// A failing seed in a shard fails the merge (4) and the merge says how to run it again alone.
TEST_F(SwarmSplitTest, AFailingSeedFailsTheMergeAndNamesItsReplay) {
  for (int k = 1; k <= 2; k++) ASSERT_EQ(Shard(k, 2).status, 0);
  nlohmann::json j = nlohmann::json::parse(std::ifstream(path("shard-2.json")));
  j["seeds"][0]["passed"] = false;
  j["totals"]["passed"] = j["totals"]["passed"].get<uint64_t>() - 1;
  j["totals"]["failed_seeds"] = 1;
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
