// The scenario behind wavhop demo, the trace decoder and configuration files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "scenario.h"
#include "scenario_file.h"
#include "diag/trace.h"
#include "trace_dump.h"
#include "mib_ids.h"

namespace {

// The result is copied before halt_all, while the run is still up. The verifier is read only after
// it, because allocations count as leaks only once the adapters have halted. A failed bring-up is
// recorded but does not stop the run, so callers still get a result to check.
ScenarioResult RunScenario(ScenarioOptions o) {
  Scenario s(o);
  EXPECT_TRUE(s.bring_up());
  s.run_traffic();
  ScenarioResult r = s.result();
  s.halt_all();
  EXPECT_EQ(s.host().verifier().violations().size(), 0u);
  EXPECT_EQ(s.host().verifier().live_allocations(), 0u);
  return r;
}

TEST(DemoTest, InfrastructureAndAdHocTrafficBothWaysBalances) {
  for (bool adhoc : {false, true}) {
    ScenarioOptions o;
    o.adhoc = adhoc;
    o.frames = 60;
    ScenarioResult r = RunScenario(o);
    EXPECT_TRUE(r.up);
    // Frames are counted per direction: 60 from each station make 120 sent, while one station's
    // own transmit count stays at 60.
    EXPECT_EQ(r.ledger.sent, 120u);
    EXPECT_EQ(r.ledger.delivered, 120u);
    EXPECT_TRUE(r.ledger.balanced()) << (r.problems.empty() ? "" : r.problems[0]);
    EXPECT_GT(r.goodput_mbit, 0.1);
    EXPECT_LT(r.goodput_mbit, r.air_ceiling_mbit * 1.01);
    ASSERT_EQ(r.stations.size(), 2u);
    EXPECT_EQ(r.stations[0].oid.at("OID_GEN_XMIT_OK"), 60u);
    // Ad hoc, B takes every fragment A's card sent (A's long frames go in fragments); through
    // the access point, which relays whole frames, one per frame.
    if (adhoc) {
      EXPECT_EQ(r.stations[1].mib.at("u32RxFragmentCount"), r.stations[0].mib.at("u32TxFragmentCount"));
      // The equality above would also hold at 60 and 60, with nothing split; a count over 60
      // proves that at least one frame went in fragments.
      EXPECT_GT(r.stations[1].mib.at("u32RxFragmentCount"), 60u);
    } else {
      EXPECT_EQ(r.stations[1].mib.at("u32RxFragmentCount"), 60u);
    }
    EXPECT_EQ(r.stations[0].bring_up.attach_tries, 2u);
  }
}

TEST(DemoTest, AirLossIsRetriedAndAccountedFor) {
  ScenarioOptions o;
  o.adhoc = true;
  o.frames = 80;
  o.size = "1514";
  o.loss = 0.2;
  o.seed = 9;
  ScenarioResult r = RunScenario(o);
  EXPECT_EQ(r.ledger.pending, 0u);
  EXPECT_EQ(r.ledger.duplicated, 0u);
  EXPECT_EQ(r.ledger.corrupt, 0u);
  EXPECT_GT(r.stations[0].mib.at("u32RetryCount"), 0u);
  EXPECT_GT(r.air.lost, 0u);
  // A frame can be reported failed and still have arrived, so it is in both counts and is
  // subtracted once. With 160 sent, 158 delivered and 3 failed, 1 of which arrived: 158 + 3 - 1 =
  // 160.
  EXPECT_EQ(r.ledger.delivered + r.ledger.completed_failed - r.ledger.failed_but_delivered, r.ledger.sent);
}

// A frame an access point dropped is accounted by its cause, not lost, whenever the drop is told
// (before its sender's completion, as a full queue does, or after it, as a relay given up does);
// a copy that arrives after all is delivered; what is not a ledger frame is not counted.
TEST(LedgerTest, DropsByTheAccessPointAreAccountedNotLost) {
  enum Op { CompleteOk, CompleteFailed, QueueFull, GaveUp, StillQueued, Receive, DropForeign };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    uint64_t undelivered, lost, queue_full, gave_up, still_queued, delivered;
  } cases[] = {
      {"completed and never heard of again", {CompleteOk}, 1, 1, 0, 0, 0, 0},
      {"dropped on arrival at a full queue", {QueueFull, CompleteOk}, 0, 0, 1, 0, 0, 0},
      {"its relay given up after the completion", {CompleteOk, GaveUp}, 0, 0, 0, 1, 0, 0},
      {"still queued at the end", {CompleteOk, StillQueued}, 0, 0, 0, 0, 1, 0},
      {"dropped, then a copy arrives", {CompleteOk, GaveUp, Receive}, 0, 0, 0, 0, 0, 1},
      {"delivered, then a late drop is not believed", {CompleteOk, Receive, GaveUp}, 0, 0, 0, 0, 0, 1},
      {"a drop of something else", {CompleteOk, DropForeign}, 1, 1, 0, 0, 0, 0},
      {"failed and dropped", {QueueFull, CompleteFailed}, 0, 0, 0, 0, 0, 0},
  };
  const uint8_t a[6] = {2, 0, 0, 0, 0, 1}, b[6] = {2, 0, 0, 0, 0, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ledger ledger;
    uint32_t seq;
    const std::vector<uint8_t> frame = ledger.make(0, b, a, 100, &seq);
    std::vector<uint8_t> foreign = frame;
    foreign[30] ^= 1;  // its checksum no longer holds
    for (Op op : c.ops) {
      switch (op) {
        case CompleteOk: ledger.completed(0, seq, Outcome::Ok); break;
        case CompleteFailed: ledger.completed(0, seq, Outcome::Failed); break;
        case QueueFull: ledger.dropped(frame, Dropped::AccessPointQueueFull); break;
        case GaveUp: ledger.dropped(frame, Dropped::AccessPointGaveUp); break;
        case StillQueued: ledger.dropped(frame, Dropped::AccessPointStillQueued); break;
        case Receive: ledger.received(frame); break;
        case DropForeign: ledger.dropped(foreign, Dropped::AccessPointGaveUp); break;
      }
    }
    LedgerSummary l = ledger.summary();
    EXPECT_EQ(ledger.undelivered(), c.undelivered);
    EXPECT_EQ(l.lost, c.lost);
    EXPECT_EQ(l.ap_queue_full, c.queue_full);
    EXPECT_EQ(l.ap_gave_up, c.gave_up);
    EXPECT_EQ(l.ap_still_queued, c.still_queued);
    EXPECT_EQ(l.delivered, c.delivered);
  }
}

// Two stations sending at full speed through the access point outrun its relaying (it has one
// share of the air for twice their frames): its queue fills and drops, and the run still accounts
// for every frame and balances.
TEST(DemoTest, AnAccessPointThatCannotKeepUpDropsAndEveryFrameIsAccounted) {
  ScenarioOptions o;
  o.frames = 1500;
  o.size = "1514";
  ScenarioResult r = RunScenario(o);
  EXPECT_GT(r.ledger.ap_queue_full, 0u);
  EXPECT_EQ(r.ledger.lost, 0u);
  EXPECT_EQ(r.ledger.pending, 0u);
  EXPECT_EQ(r.ledger.delivered + r.ledger.dropped_by_access_point(), r.ledger.sent);
  EXPECT_TRUE(r.ledger.balanced()) << (r.problems.empty() ? "" : r.problems[0]);
}

// The driver's trace ring is shared by its adapters: while B comes up, A's deferred handler writes
// codes with values beside them, and value bytes may equal a phase's code. B's phases still come
// out as A's (the same card and driver) and add up to its bring-up.
TEST(DemoTest, BringUpPhasesIgnoreAnotherStationsTraceValues) {
  ScenarioOptions o;
  o.adhoc = true;
  o.frames = 2;
  // The callback has to be in the options before the Scenario exists, so it captures this pointer
  // by reference. It must be set before bring_up, or the callback for station 1 would dereference
  // null.
  Scenario* running = nullptr;
  o.configure_card = [&running](uint32_t station, emu::CardSettings&, emu::CardFaults&) {
    if (station != 1) return;
    for (uint64_t at_ms : {1, 300, 700}) {
      // The clock takes nanoseconds: 300 ms becomes 300,000,000.
      running->host().clock().schedule_in(at_ms * 1'000'000, [] {
        // Each of the four bytes of this one value equals a phase code, so a decoder that took
        // value bytes for codes would see phases that never happened.
        TraceValue32(uint32_t{TRACE_BRINGUP_ADDRESS} << 24 | uint32_t{TRACE_BRINGUP_CONFIGURE} << 16 |
                     uint32_t{TRACE_BRINGUP_ATTACH} << 8 | TRACE_BRINGUP_BOOT);
        TraceCode(TRACE_EVENT_CLASS);
        TraceCode(TRACE_BRINGUP_ADDRESS);
      });
    }
  };
  Scenario sc(o);
  running = &sc;
  ASSERT_TRUE(sc.bring_up());
  ScenarioResult r = sc.result();
  const BringUpReport& a = r.stations[0].bring_up;
  const BringUpReport& b = r.stations[1].bring_up;
  // Stops here on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(b.phases.size(), a.phases.size());
  double sum = 0;
  for (size_t i = 0; i < b.phases.size(); i++) {
    EXPECT_TRUE(b.phases[i].reached) << b.phases[i].name;
    EXPECT_NEAR(b.phases[i].virtual_ms, a.phases[i].virtual_ms, 0.01) << b.phases[i].name;
    sum += b.phases[i].virtual_ms;
  }
  EXPECT_NEAR(sum, b.total_ms, 1e-6);
  sc.halt_all();
}

TEST(DemoTest, SameSeedSameRun) {
  ScenarioOptions o;
  o.frames = 30;
  o.loss = 0.1;
  o.seed = 5;
  // Loss is on, so equal frame counts and times need the same losses in both runs. RunScenario
  // takes its options by value, so both start alike.
  ScenarioResult a = RunScenario(o), b = RunScenario(o);
  EXPECT_EQ(a.traffic_ms, b.traffic_ms);
  EXPECT_EQ(a.air.frames, b.air.frames);
  EXPECT_EQ(a.ledger.delivered, b.ledger.delivered);
}

TEST(DemoTest, MalformedConfigurationFileIsReportedWithItsLine) {
  std::string path = ::testing::TempDir() + "/wavhop_bad.reg";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // scenario reads it. The bad value is on the fourth line, hence ":4:" below.
  std::ofstream(path) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X]\n\"u16BeaconPeriod\"=dword:xyz\n";
  ScenarioOptions o;
  o.reg_files = {path};
  Scenario s(o);
  EXPECT_FALSE(s.bring_up());
  ScenarioResult r = s.result();
  EXPECT_NE(r.error.find(":4: dword value needs 1 to 8 hex digits"), std::string::npos) << r.error;
}

TEST(DemoTest, ConfigurationFileReachesTheStation) {
  std::string path = ::testing::TempDir() + "/wavhop_good.reg";
  std::ofstream(path) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters]\n"
                         "\"u16RTSthreshold\"=dword:000005dc\n";
  ScenarioOptions o;
  // Naming the same file twice must be accepted too.
  o.reg_files = {path, path};
  o.frames = 2;
  Scenario s(o);
  ASSERT_TRUE(s.bring_up());
  // 0x05DC is 1500; the low byte, 0xDC, is expected first.
  EXPECT_EQ(s.stations()[0].card->firmware()->mib().attribute(emu::mib::u16RTSthreshold)->value[0], 0xDC);
  s.halt_all();
}

// Stamped by a watcher beside the run, each entry says when, for which station and on which
// processor it was written; a saved file keeps the stamps, a stamped ring that wrapped says so,
// and the records' addresses (different in every run) are named as such.
TEST(TraceDumpTest, StampedEntriesSayWhenWhereAndOnWhichProcessor) {
  ScenarioOptions o;
  o.frames = 20;
  Scenario s(o);
  TraceStamper stamper(s.host(), [&s](const host::Miniport* m) {
    for (size_t i = 0; i < s.stations().size(); i++) {
      if (m != nullptr && s.stations()[i].miniport == m) return std::string(1, static_cast<char>('A' + i));
    }
    return std::string();
  });
  ASSERT_TRUE(s.bring_up());
  s.run_traffic();
  stamper.catch_up();
  const std::string path = ::testing::TempDir() + "/wavhop_trace_stamped.txt";
  ASSERT_TRUE(SaveTraceRings(path, &stamper));
  TraceDecoded live, saved;
  std::string error;
  ASSERT_TRUE(DecodeTrace("", &stamper, &live, &error));
  ASSERT_TRUE(DecodeTrace(path, nullptr, &saved, &error)) << error;
  ASSERT_EQ(live.events.size(), saved.events.size());
  std::set<std::string> stations;
  uint64_t last_ns = 0;
  size_t addresses = 0;
  for (size_t k = 0; k < saved.events.size(); k++) {
    const TraceEvent& e = saved.events[k];
    ASSERT_TRUE(e.stamp) << TraceEventText(e);
    EXPECT_EQ(TraceEventText(e), TraceEventText(live.events[k]));
    stations.insert(e.stamp->station);
    addresses += e.address ? 1 : 0;
    if (e.kind != TraceEvent::Kind::Control) {
      EXPECT_GE(e.stamp->time_ns, last_ns) << "the trace ring's entries come in time order: " << TraceEventText(e);
      last_ns = e.stamp->time_ns;
    }
  }
  EXPECT_TRUE(stations.count("A") && stations.count("B")) << "both stations' entries are named";
  EXPECT_EQ(addresses, 4u) << "each bring-up's binding and adapter records";
  EXPECT_TRUE(saved.notes.empty());
  // Far more traffic than the ring holds: the decoded ring says it wrapped.
  o.frames = 2000;
  Scenario big(o);
  TraceStamper big_stamper(big.host(), [](const host::Miniport*) { return std::string("A"); });
  ASSERT_TRUE(big.bring_up());
  big.run_traffic();
  TraceDecoded wrapped;
  ASSERT_TRUE(DecodeTrace("", &big_stamper, &wrapped, &error));
  ASSERT_EQ(wrapped.notes.size(), 1u);
  EXPECT_NE(wrapped.notes[0].find("the trace ring wrapped"), std::string::npos) << wrapped.notes[0];
  big.halt_all();
  s.halt_all();
}

TEST(TraceDumpTest, SavedRingsDecodeToTheSameEvents) {
  ScenarioOptions o;
  o.frames = 3;
  Scenario s(o);
  ASSERT_TRUE(s.bring_up());
  s.run_traffic();
  std::string path = ::testing::TempDir() + "/wavhop_trace.txt";
  ASSERT_TRUE(SaveTraceRings(path));
  std::vector<std::string> live, saved;
  std::string error;
  ASSERT_TRUE(DecodeTraceRings("", &live, &error));
  ASSERT_TRUE(DecodeTraceRings(path, &saved, &error)) << error;
  // Nothing runs between saving and the two decodes, so the rings cannot move on and make the
  // lists differ.
  EXPECT_EQ(live, saved);
  bool entry = false, handler = false;
  // Two empty lists would also be equal; finding these known events shows that the decode has
  // content.
  for (const std::string& e : saved) {
    entry = entry || e == "70 DriverEntry";
    handler = handler || e == "3A MiniportHandleInterrupt";
  }
  EXPECT_TRUE(entry);
  EXPECT_TRUE(handler);
  std::ofstream(path) << "not a trace\n";
  EXPECT_FALSE(DecodeTraceRings(path, &saved, &error));
  EXPECT_NE(error.find("not a saved trace"), std::string::npos);
  s.halt_all();
}

}  // namespace

// What a management client sends as an OID request is outside input: each malformed or forbidden
// request is refused with its reason and changes nothing; a proper one is answered.
TEST(OidRequestTest, MalformedRequestsAreRefusedAndProperOnesAnswered) {
  ScenarioOptions o;
  o.adhoc = true;
  Scenario sc(o);
  ASSERT_TRUE(sc.bring_up());
  host::Miniport& m = *sc.stations()[0].miniport;
  const struct {
    const char* request;
    const char* refusal;  // "" for a request that is answered
  } cases[] = {
      {R"("query")", "no action"},
      {R"({"action": "reset"})", "not list, query or set"},
      {R"({"action": "query"})", "not a number of 32 bits"},
      {R"({"action": "query", "oid": -1})", "not a number of 32 bits"},
      {R"({"action": "query", "oid": 4294967296})", "not a number of 32 bits"},
      {R"({"action": "query", "oid": "0x10101"})", "not a number of 32 bits"},
      {R"({"action": "set", "oid": 65799, "bytes": [0, 0, 0, 0]})", "not an OID a protocol sets"},
      {R"({"action": "set", "oid": 65806})", "not a list of at most"},
      {R"({"action": "set", "oid": 65806, "bytes": [256, 0, 0, 0]})", "not a list of bytes"},
      {R"({"action": "set", "oid": 65806, "bytes": ["a"]})", "not a list of bytes"},
      {R"({"action": "list"})", ""},
      {R"({"action": "query", "oid": 65799})", ""},
      {R"({"action": "set", "oid": 65807, "bytes": [100, 0, 0, 0]})", ""},
  };
  std::vector<uint8_t> big(1025, 0);
  nlohmann::json too_long = {{"action", "set"}, {"oid", 0x01010103}, {"bytes", big}};
  EXPECT_NE(AnswerOidRequest(sc.host(), m, too_long).value("error", "").find("at most 1024"), std::string::npos);
  for (const auto& c : cases) {
    nlohmann::json answer = AnswerOidRequest(sc.host(), m, nlohmann::json::parse(c.request));
    if (*c.refusal == '\0') {
      EXPECT_FALSE(answer.contains("error")) << c.request << ": " << answer.dump();
      EXPECT_EQ(answer.value("action", ""), nlohmann::json::parse(c.request)["action"]) << c.request;
    } else {
      EXPECT_NE(answer.value("error", "").find(c.refusal), std::string::npos) << c.request << ": " << answer.dump();
    }
  }
  // The answered set took: the binding's look-ahead, not the adapter's, which stays 238.
  nlohmann::json q = AnswerOidRequest(sc.host(), m, {{"action", "query"}, {"oid", 0x0001010F}});
  EXPECT_EQ(q.value("status", ""), "SUCCESS") << q.dump();
  sc.halt_all();
}

// Scenario files: each mistake refused with its place and reason (the options left as they were);
// a whole world read as written, its .reg files found beside it.
class ScenarioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("wavhop-scenario-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& text) {
    const std::string path = (dir / "world.toml").string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir;
};

TEST_F(ScenarioFileTest, MistakesAreRefusedWithTheirPlace) {
  const struct {
    const char* text;
    const char* said;  // the error holds this
  } cases[] = {
      {"mode = \"adhoc\"\n", "world.toml:1:8: mode 'adhoc' is not ad-hoc or infrastructure"},
      {"seeds = 3\n", "world.toml:1:9: 'seeds' is not a key of the scenario; did you mean seed?"},
      {"[stations]\ncount = 0\n", "world.toml:2:9: 'count' is 0: from 1 to 200"},
      {"[stations]\ncount = 1\n", "a scenario's traffic needs two stations at least"},
      {"[stations]\ncount = 2\nreg = [\"a.reg\", \"b.reg\", \"c.reg\"]\n", "3 .reg files for 2 stations"},
      {"[stations]\ncount = \"two\"\n", "'count' is not a whole number"},
      {"stations = 3\n", "'stations' of the scenario is not a table ([stations])"},
      {"mode = \"ad-hoc\"\n[[access_point]]\nssid = \"x\"\n", "an ad-hoc scenario has no access points"},
      {"[[access_point]]\nssid = \"\"\n", "an SSID is 1 to 32 characters"},
      {"[[access_point]]\nhop_set = 300\n", "'hop_set' is 300: from 0 to 255"},
      {"[[access_point]]\nname = \"A\"\n", "'A' names a station or access point already"},
      {"[air]\nloss = 1.5\n", "'loss' is not a probability from 0 to 1"},
      {"[[link]]\nbetween = [\"A\"]\n", "a link names its two ends"},
      {"[[link]]\nbetween = [\"A\", \"Q\"]\n", "no station or access point 'Q'"},
      {"[[link]]\nbetween = [\"A\", \"AP0\"]\n", "world.toml:2:17: no station or access point 'AP0'; did you mean AP1?"},
      {"[[link]]\nbetween = [\"B\", \"B\"]\n", "a link's two ends are one radio"},
      {"[[link]]\nbetween = [\"A\", \"B\"]\nheard = \"no\"\n", "'heard' is not true or false"},
      {"[traffic]\npattern = \"star\"\n", "pattern 'star' is not ring or pairs"},
      {"[traffic]\nsize = 59\n", "'size' is a frame's bytes from 60 to 1514, or \"mix\""},
      {"[traffic]\nframes = 0\n", "'frames' is 0: from 1 to 1000000"},
      {"[[access_point]]\ndtim_period = 0\n", "'dtim_period' is 0: from 1 to 255"},
      {"[[link]]\nbetween = [\"A\", \"AP1\"]\nsignal = 64\n", "'signal' is 64: from 0 to 63"},
      {"[[event]]\nkind = \"reset\"\nstation = \"A\"\n", "an event says when: at_ms"},
      {"[[event]]\nat_ms = -1\nkind = \"reset\"\nstation = \"A\"\n", "at_ms is from 0 to 86400000"},
      {"[[event]]\nat_ms = 5\nkind = \"halt\"\n", "an event's kind is link, reset or access_point"},
      {"[[event]]\nat_ms = 5\nkind = \"access_point\"\nname = \"A\"\nstate = \"off\"\n", "'A' is a station, not an access point"},
      {"[[event]]\nat_ms = 5\nkind = \"access_point\"\nname = \"AP1\"\nstate = \"away\"\n", "an access point's state is off or on"},
      {"[[event]]\nat_ms = 5\nkind = \"reset\"\n", "a reset names its station"},
      {"[[event]]\nat_ms = 5\nkind = \"reset\"\nstation = \"AP1\"\n", "'AP1' is an access point"},
      {"[[event]]\nat_ms = 5\nkind = \"reset\"\nstation = \"A\"\nloss = 0.5\n", "'loss' is not a key of a reset [[event]]"},
      {"[[event]]\nat_ms = 5\nkind = \"link\"\nbetween = [\"A\", \"Z\"]\n", "no station or access point 'Z'"},
      {"[traffic\n", "world.toml:1:"},
      {"a = 1\na = 2\n", "world.toml:2:"},
  };
  for (const auto& c : cases) {
    ScenarioOptions o;
    o.frames = 7;
    std::string error;
    EXPECT_FALSE(ReadScenarioFile(write(c.text), &o, &error)) << c.text;
    EXPECT_NE(error.find(c.said), std::string::npos) << c.text << "\n  said: " << error;
    EXPECT_EQ(o.frames, 7u) << "a refused file changes nothing: " << c.text;
  }
  ScenarioOptions o;
  std::string error;
  EXPECT_FALSE(ReadScenarioFile((dir / "none.toml").string(), &o, &error));
  EXPECT_NE(error.find("none.toml"), std::string::npos) << error;
}

TEST_F(ScenarioFileTest, AWorldIsReadAsWritten) {
  std::string error;
  ScenarioOptions o;
  ASSERT_TRUE(ReadScenarioFile(write(R"(mode = "infrastructure"
seed = 9
[stations]
count = 4
reg = ["a.reg", "/etc/b.reg"]
[[access_point]]
ssid = "first"
hop_set = 2
beacon_period = 50
[[access_point]]
name = "far"
ssid = "second"
dwell = 20
dtim_period = 3
[air]
loss = 0.05
corruption = 0.01
[[link]]
between = ["A", "D"]
heard = false
[[link]]
between = ["far", "C"]
one_way = true
loss = 0.5
signal = 20
[traffic]
frames = 12
size = 256
pattern = "pairs"
one_way = true
)"),
                               &o, &error))
      << error;
  EXPECT_FALSE(o.adhoc);
  EXPECT_EQ(o.seed, 9u);
  EXPECT_EQ(o.stations, 4u);
  EXPECT_EQ(o.reg_files, (std::vector<std::string>{(dir / "a.reg").string(), "/etc/b.reg"}));
  ASSERT_EQ(o.access_points.size(), 2u);
  EXPECT_EQ(o.access_points[0].ssid, "first");
  EXPECT_EQ(o.access_points[0].hop_set, 2);
  EXPECT_EQ(o.access_points[0].beacon_period_tu, 50);
  EXPECT_EQ(o.access_points[1].dwell_tu, 20);
  EXPECT_EQ(o.access_points[0].dtim_period, 1);
  EXPECT_EQ(o.access_points[1].dtim_period, 3);
  EXPECT_DOUBLE_EQ(o.loss, 0.05);
  EXPECT_DOUBLE_EQ(o.corruption, 0.01);
  ASSERT_EQ(o.links.size(), 2u);
  EXPECT_EQ(o.links[0].from, 0u);
  EXPECT_EQ(o.links[0].to, 3u);
  EXPECT_FALSE(o.links[0].heard);
  EXPECT_EQ(o.links[1].from, 5u) << "the second access point follows the four stations and the first";
  EXPECT_EQ(o.links[1].to, 2u);
  EXPECT_TRUE(o.links[1].one_way);
  EXPECT_DOUBLE_EQ(o.links[1].loss, 0.5);
  EXPECT_EQ(o.links[0].signal, -1) << "the air's default";
  EXPECT_EQ(o.links[1].signal, 20);
  EXPECT_EQ(o.frames, 12u);
  EXPECT_EQ(o.size, "256");
  EXPECT_EQ(o.pattern, "pairs");
  EXPECT_TRUE(o.one_way);
  EXPECT_EQ(DescribeLinks(o), (std::vector<std::string>{"A and D do not hear each other", "far to C: loss 50%, signal 20"}));
}

// A world's links take effect on the air: with A and C hidden from each other around one access
// point, their frames collide there; every frame is still accounted for.
TEST(ScenarioWorldTest, HiddenStationsCollideAtTheAccessPointAndEveryFrameIsAccounted) {
  auto run = [](bool hidden) {
    ScenarioOptions o;
    o.stations = 3;
    o.frames = 40;
    o.size = "1024";
    if (hidden) o.links.push_back({0, 2, -1, -1, false, false});
    Scenario sc(o);
    EXPECT_TRUE(sc.bring_up());
    sc.run_traffic();
    ScenarioResult r = sc.result();
    sc.halt_all();
    const LedgerSummary& l = r.ledger;
    EXPECT_EQ(l.sent, 120u);
    EXPECT_EQ(l.delivered + l.lost + l.dropped_by_access_point(), l.sent);
    return r.air.collided_frames;
  };
  const uint64_t heard = run(false), hidden = run(true);
  EXPECT_GT(hidden, heard * 2) << "heard " << heard << ", hidden " << hidden;
}

// A world's events take place during the traffic, in the order of their times: a link that goes
// bad loses frames to retries (and some to the retry limit), a reset aborts what the station had
// queued; every frame is still accounted for, and the events are said with their times.
TEST(ScenarioWorldTest, EventsChangeTheWorldDuringTheTrafficAndEveryFrameIsAccounted) {
  ScenarioOptions o;
  o.frames = 60;
  o.size = "1024";
  o.seed = 5;
  WorldEvent away, reset, back;
  away.at_ms = 50;
  away.link = {0, 2, 0.95, -1, true, false};
  reset.at_ms = 120;
  reset.kind = WorldEvent::Kind::Reset;
  reset.station = 1;
  back.at_ms = 300;
  back.link = {0, 2, -1, -1, true, false};
  o.events = {away, reset, back};
  Scenario sc(o);
  ASSERT_TRUE(sc.bring_up());
  sc.run_traffic();
  ScenarioResult r = sc.result();
  sc.halt_all();
  const LedgerSummary& l = r.ledger;
  EXPECT_EQ(l.sent, 120u);
  EXPECT_EQ(l.pending, 0u);
  EXPECT_EQ(l.completed_ok + l.completed_failed, l.sent);
  EXPECT_GT(l.completed_failed, 0u) << "frames given up while A was away, or aborted by B's reset";
  EXPECT_EQ(r.verifier_violations, 0u);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].rfind("at 5", 0), 0u) << r.events[0];
  EXPECT_NE(r.events[0].find("A and AP1: loss 95%"), std::string::npos) << r.events[0];
  EXPECT_NE(r.events[1].find("station B reset (SUCCESS)"), std::string::npos) << r.events[1];
  EXPECT_NE(r.events[2].find("A and AP1: as the rest of the air"), std::string::npos) << r.events[2];
}

// An access point that goes off the air takes what it held to relay with it (said as such), the
// stations' frames meanwhile reach nobody and are given up, and when it comes back the traffic goes
// on: every frame accounted for.
TEST(ScenarioWorldTest, AnAccessPointThatGoesOffTakesItsQueueAndComesBack) {
  ScenarioOptions o;
  o.frames = 120;
  o.size = "1024";
  WorldEvent off, on;
  off.at_ms = 150;
  off.kind = WorldEvent::Kind::AccessPointOff;
  on.at_ms = 450;
  on.kind = WorldEvent::Kind::AccessPointOn;
  o.events = {off, on};
  Scenario sc(o);
  ASSERT_TRUE(sc.bring_up());
  sc.run_traffic();
  ScenarioResult r = sc.result();
  sc.halt_all();
  const LedgerSummary& l = r.ledger;
  EXPECT_EQ(l.sent, 240u);
  EXPECT_EQ(l.pending, 0u);
  EXPECT_GT(l.ap_gone, 0u) << "two senders at full speed keep frames in the access point's queue";
  // Meanwhile the cards gave frames up at their retry limit (the driver tries those again later).
  uint64_t given_up = 0;
  for (const StationResult& st : r.stations) given_up += st.mib.at("u32FailedTxCount");
  EXPECT_GT(given_up, 0u) << "frames sent while it was off reach nobody";
  EXPECT_EQ(l.delivered + l.dropped_by_access_point() + l.lost, l.sent - (l.completed_failed - l.failed_but_delivered));
  EXPECT_GT(l.delivered, 120u) << "the traffic went on after it came back";
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_NE(r.events[0].find("AP1 went off the air"), std::string::npos) << r.events[0];
  EXPECT_NE(r.events[1].find("AP1 came back"), std::string::npos) << r.events[1];
  EXPECT_EQ(r.verifier_violations, 0u);
}
