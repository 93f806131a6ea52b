// The pictures of where time goes: the budget files every instant of a frame under one category
// (so the categories add up to the frame's time), the demo's timeline is an SVG a real renderer
// draws at its stated size, and the window options are checked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <map>
#include <fstream>
#include <regex>
#include <string>

#include "render.h"
#include "trace_events_check.h"
#include "timeline.h"
#include "wavhop_command.h"

namespace {

using host::LaneRole;
using host::TimelineKind;

// A packet's send or completion as the host records it.
void Packet(host::Timeline& t, uint32_t lane, TimelineKind kind, uint64_t packet, uint32_t bytes, uint64_t at_ns) {
  host::TimelineItem* i = t.instant(lane, 0, kind, std::to_string(bytes) + " bytes", at_ns);
  ASSERT_NE(i, nullptr);
  i->packet = packet;
  i->bytes = bytes;
}

// A timer span of the driver armed for a period whose purpose is `purpose`.
void Timer(host::Timeline& t, uint32_t lane, host::TimerPurpose purpose, uint64_t from_ns, uint64_t to_ns) {
  host::TimelineItem* i = t.span(lane, 6, TimelineKind::Timer, "timer", from_ns, to_ns);
  ASSERT_NE(i, nullptr);
  i->purpose = purpose;
}

// One frame of 100 us on a driver lane, with every kind of work overlapping as the run makes it:
// what the air holds goes to the air, whatever else overlaps it goes to the next category left.
// Another station's card contends meanwhile: its lane is not this driver's card.
TEST(BudgetTest, EachInstantOfAFrameGoesToTheFirstCategoryThatHoldsIt) {
  host::Timeline t;
  int driver_actor = 0, card_actor = 0, air_actor = 0, other_card_actor = 0;
  t.name(&driver_actor, "A driver", 0, LaneRole::Driver, 0);
  t.name(&card_actor, "A card", 1, LaneRole::Card, 0);
  t.name(&other_card_actor, "B card", 11, LaneRole::Card, 1);
  uint32_t d = t.lane(&driver_actor, ""), c = t.lane(&card_actor, ""), air = t.lane(&air_actor, "air");
  uint32_t other = t.lane(&other_card_actor, "");
  const uint64_t us = 1000;
  Packet(t, d, TimelineKind::Send, 0x1, 1514, 0);
  t.span(c, 1, TimelineKind::Contention, "contention", 0, 15 * us);       // 5 us under the air
  t.span(other, 1, TimelineKind::Contention, "contention", 40 * us, 50 * us);
  t.span(air, 1, TimelineKind::Exchange, "frame and ACK", 10 * us, 30 * us);
  t.span(d, 1, TimelineKind::PortIo, "port I/O", 20 * us, 40 * us);        // 10 us under the air
  t.span(d, 1, TimelineKind::Stall, "stall 1000 us", 50 * us, 60 * us);
  t.span(c, 1, TimelineKind::CardLatency, "request 32", 55 * us, 70 * us);  // 5 us under the stall
  Timer(t, d, host::TimerPurpose::TransmitPause, 80 * us, 90 * us);
  Timer(t, d, host::TimerPurpose::Unknown, 0, 100 * us);                    // a deadline, not a pause
  Packet(t, d, TimelineKind::Completion, 0x1, 1514, 100 * us);
  auto lines = ComputeBudget(t);
  ASSERT_EQ(lines.size(), 1u);
  const BudgetLine& l = lines[0];
  EXPECT_EQ(l.station, "A driver");
  EXPECT_EQ(l.sizes, "1514 bytes");
  EXPECT_EQ(l.frames, 1u);
  EXPECT_DOUBLE_EQ(l.measured_ns, 100 * us);
  const double expected[kBudgetCount] = {20 * us, 10 * us, 10 * us, 10 * us, 10 * us, 10 * us, 30 * us};
  for (uint32_t k = 0; k < kBudgetCount; k++) EXPECT_DOUBLE_EQ(l.ns[k], expected[k]) << BudgetCategoryName(k);
}

// The window chosen from the run: its first frames (demo), its last ones (net, where the user's
// traffic comes after the start-up's), or its last seconds; what is asked for wins.
TEST(TimelineWindowTest, TheDefaultWindowFollowsTheFramesItIsAskedToShow) {
  host::Timeline t;
  int driver_actor = 0;
  t.name(&driver_actor, "A driver", 0, LaneRole::Driver, 0);
  const uint32_t d = t.lane(&driver_actor, "");
  const uint64_t ms = 1000000;
  for (uint64_t k = 1; k <= 10; k++) {
    Packet(t, d, TimelineKind::Send, k, 100, 10 * k * ms);
    Packet(t, d, TimelineKind::Completion, k, 100, (10 * k + 1) * ms);
  }
  const struct {
    const char* what;
    TimelineWindow asked;
    double from, to;
  } cases[] = {
      {"the first frames", {}, 9.5, 41.5},
      {"the last frames", {-1, -1, -1, true}, 69.5, 101.5},
      {"the last 5 ms", {-1, -1, 5, true}, 96, 101},
      {"a start asked for, the end chosen", {30, -1, -1, true}, 30, 101.5},
  };
  for (const auto& c : cases) {
    TimelineWindow w = c.asked;
    DefaultWindow(t, &w);
    EXPECT_DOUBLE_EQ(w.from_ms, c.from) << c.what;
    EXPECT_DOUBLE_EQ(w.to_ms, c.to) << c.what;
  }
}

// A frame's turn begins when it is sent or when the frame before it completed, whichever is
// later: frames queued together do not count the same time twice. Completions pair with their
// sends by packet, not by order.
TEST(BudgetTest, QueuedFramesShareNoTime) {
  host::Timeline t;
  int driver_actor = 0;
  uint32_t d = t.lane(&driver_actor, "A driver");
  Packet(t, d, TimelineKind::Send, 0x1, 60, 0);
  Packet(t, d, TimelineKind::Send, 0x2, 1514, 0);
  Packet(t, d, TimelineKind::Completion, 0x2, 1514, 4000);
  Packet(t, d, TimelineKind::Completion, 0x1, 60, 10000);
  auto lines = ComputeBudget(t);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].sizes, "60 bytes");
  EXPECT_DOUBLE_EQ(lines[0].measured_ns, 6000);
  EXPECT_EQ(lines[1].sizes, "1514 bytes");
  EXPECT_DOUBLE_EQ(lines[1].measured_ns, 4000);
  EXPECT_DOUBLE_EQ(lines[0].ns[kBudgetIdle] + lines[1].ns[kBudgetIdle], 10000);
}

class TimelineCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("wavhop-timeline-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
};

// The budget of a real run adds up to the time measured per frame, for one size and for a mix.
TEST_F(TimelineCommandTest, TheDemosBudgetAddsUpToTheMeasuredTime) {
  for (const char* args : {"--adhoc --one-way --size 1514 --frames 40", "--frames 40"}) {
    SCOPED_TRACE(args);
    Outcome run = Wavhop(std::string("demo --json --budget ") + args);
    ASSERT_EQ(run.status, 0) << run.output;
    nlohmann::json j = nlohmann::json::parse(run.output);
    ASSERT_TRUE(j.contains("budget"));
    ASSERT_FALSE(j["budget"].empty());
    for (const auto& line : j["budget"]) {
      double sum = 0;
      for (uint32_t c = 0; c < kBudgetCount; c++) sum += line[std::string(BudgetCategoryKey(c)) + "_ms"].get<double>();
      double measured = line["measured_ms"].get<double>();
      EXPECT_GT(measured, 0) << line.dump();
      EXPECT_NEAR(sum, measured, measured * 0.01) << line.dump();
      // A frame of its own takes the air for at least its own exchange.
      EXPECT_GT(line["air_ms"].get<double>(), 0) << line.dump();
    }
  }
}

TEST_F(TimelineCommandTest, TheTimelineIsAnSvgARendererDrawsAtItsSize) {
  if (!RendererAvailable()) GTEST_SKIP() << "rsvg-convert is not installed";
  const std::string svg = path("t.svg"), png = path("t.png");
  Outcome run = Wavhop("demo --adhoc --frames 20 --timeline " + svg);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("time per frame"), std::string::npos) << run.output;
  std::string text = read(svg);
  // One lane per actor, and hover texts.
  for (const char* lane : {">A driver<", ">A card<", ">B driver<", ">B card<", ">air<"}) {
    EXPECT_NE(text.find(lane), std::string::npos) << lane;
  }
  for (const char* what : {"<title>call: MiniportSend", "<title>call: MiniportHandleInterrupt", "<title>stall: ",
                           "<title>data: ", "<title>ack: ", "<title>request: request 33"}) {
    EXPECT_NE(text.find(what), std::string::npos) << what;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("<svg[^>]* width=\"(\\d+)\" height=\"(\\d+)\"")));
  uint32_t width = 0, height = 0;
  std::string output;
  ASSERT_TRUE(RenderSvg(svg, png, &width, &height, &output)) << output;
  EXPECT_EQ(width, std::stoul(m[1].str()));
  EXPECT_EQ(height, std::stoul(m[2].str()));
}

// A window chosen by hand: the picture says which, and shows what happened then (here the
// bring-up's firmware download, port I/O and no frames on the air).
TEST_F(TimelineCommandTest, TheWindowIsTheOneAskedFor) {
  const std::string svg = path("w.svg");
  Outcome run = Wavhop("demo --adhoc --frames 5 --timeline " + svg + " --timeline-from 100 --timeline-to 102");
  ASSERT_EQ(run.status, 0) << run.output;
  std::string text = read(svg);
  EXPECT_NE(text.find("100.000 ms to 102.000 ms"), std::string::npos);
  EXPECT_NE(text.find("<title>port I/O"), std::string::npos);
  EXPECT_EQ(text.find("<title>data: "), std::string::npos);
}

// Everything the picture draws lies inside it, at every window: a wide one draws every kind (the
// legend wraps into rows), and net's long lane names get the room they need on the left. A
// label's width is taken at 6 px a character (the font's average at 11 px is below it).
TEST_F(TimelineCommandTest, LegendsAndLabelsStayInsideThePicture) {
  const struct {
    const char* what;
    std::string args;
  } cases[] = {
      {"the default window", "demo --frames 20 --budget"},
      {"the whole run", "demo --frames 20 --budget --timeline-from 0 --timeline-to 3000"},
      {"ad hoc, long frames", "demo --adhoc --size 1514 --frames 20 --timeline-from 0 --timeline-to 3000"},
  };
  const std::regex svg_size("<svg[^>]* width=\"(\\d+)\" height=\"(\\d+)\"");
  const std::regex text_item("<text x=\"([-0-9.e]+)\" y=\"([-0-9.e]+)\"([^>]*)>([^<]*)</text>");
  const std::regex rect_item("<rect x=\"([-0-9.e]+)\" y=\"([-0-9.e]+)\" width=\"([-0-9.e]+)\" height=\"([-0-9.e]+)\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string svg = path("p.svg");
    Outcome run = Wavhop(c.args + " --timeline " + svg);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string text = read(svg);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, svg_size));
    const double width = std::stod(m[1].str()), height = std::stod(m[2].str());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), text_item); it != std::sregex_iterator(); ++it) {
      const double x = std::stod((*it)[1].str()), y = std::stod((*it)[2].str());
      const std::string attrs = (*it)[3].str(), label = (*it)[4].str();
      const double w = 6.0 * static_cast<double>(label.size());
      const double left = attrs.find("text-anchor=\"end\"") != std::string::npos      ? x - w
                          : attrs.find("text-anchor=\"middle\"") != std::string::npos ? x - w / 2
                                                                                      : x;
      EXPECT_GE(left, 0) << label;
      EXPECT_LE(left + w, width) << label << " at x=" << x;
      EXPECT_LE(y, height) << label;
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rect_item); it != std::sregex_iterator(); ++it) {
      EXPECT_LE(std::stod((*it)[1].str()) + std::stod((*it)[3].str()), width + 0.01) << it->str();
      EXPECT_LE(std::stod((*it)[2].str()) + std::stod((*it)[4].str()), height + 0.01) << it->str();
    }
  }
}

// The timeline for Perfetto (the checks in trace_events_check.h): a flow per frame sent.
TEST_F(TimelineCommandTest, TraceEventsAreWellFormedNestedAndEveryFlowClosed) {
  const std::string file = path("t.json");
  Outcome run = Wavhop("demo --frames 10 --trace-events " + file);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(CheckTraceEvents(file), 20u) << "a flow per frame sent";
}

TEST_F(TimelineCommandTest, WindowOptionsAreChecked) {
  struct Case {
    std::string args;
    std::string says;
  };
  const Case cases[] = {
      {"--timeline-from 5", "choose the window of --timeline"},
      {"--timeline " + path("x.svg") + " --timeline-from 5 --timeline-to 4", "must come after"},
      {"--timeline " + path("missing/x.svg"), "x.svg"},
      {"--timeline " + path("y.svg") + " --timeline-last 1 --timeline-from 5", "--timeline-last chooses the window alone"},
      {"--timeline-last 1", "choose the window of --timeline"},
  };
  for (const Case& c : cases) {
    Outcome run = Wavhop("demo --frames 1 " + c.args);
    EXPECT_EQ(run.status, 2) << c.args << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.args << "\n" << run.output;
  }
}

}  // namespace
