/*
 * Turns a recorded timeline into a budget of where the time per frame went and an SVG picture of
 * part of the run. FinishTimeline drives both: ComputeBudget pairs sends with completions and
 * splits each frame's span among the categories, PrintBudget writes the table, and
 * WriteTimelineSvg settles the window, computes one SvgLayout and hands it to the drawing steps.
 * Recorded times are in nanoseconds, while a window is in milliseconds, with a negative bound
 * meaning "not chosen" until DefaultWindow fills it. The budget arithmetic relies on sorted,
 * non-overlapping intervals, which Merge produces and Take expects.
 */
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "cli_checks.h"

namespace {

using host::LaneRole;
using host::Timeline;
using host::TimelineItem;
using host::TimelineKind;

// From a up to but not including b, in nanoseconds.
struct Interval {
  uint64_t a, b;
};

// Sorted, non-overlapping.
std::vector<Interval> Merge(std::vector<Interval> v) {
  std::sort(v.begin(), v.end(), [](const Interval& x, const Interval& y) { return x.a < y.a; });
  std::vector<Interval> out;
  for (const Interval& i : v) {
    // Empty spans are dropped, so what comes out has a positive length.
    if (i.b <= i.a) continue;
    // Touching spans are joined too: {0,5} and {5,8} become {0,8}. The max keeps a span that lies
    // inside the previous one from shortening it: {0,10} and {2,4} stay {0,10}.
    if (!out.empty() && i.a <= out.back().b) out.back().b = std::max(out.back().b, i.b);
    else out.push_back(i);
  }
  return out;
}

// Removes `cover` from `rest` (both sorted, non-overlapping); returns the time removed.
uint64_t Take(std::vector<Interval>* rest, const std::vector<Interval>& cover) {
  uint64_t taken = 0;
  std::vector<Interval> out;
  for (const Interval& r : *rest) {
    uint64_t at = r.a;
    // Finds the first cover that ends after r begins. The binary search works because, in a sorted
    // list without overlaps, the ends rise along with the starts.
    auto it = std::lower_bound(cover.begin(), cover.end(), r.a, [](const Interval& c, uint64_t t) { return c.b <= t; });
    for (; it != cover.end() && it->a < r.b; ++it) {
      // The cover is clipped to r. With r {0,100} and covers {20,30} and {50,120}, the pieces
      // {0,20} and {30,50} stay, and 10 + 50 = 60 is counted as taken.
      uint64_t a = std::max(it->a, r.a), b = std::min(it->b, r.b);
      if (a > at) out.push_back({at, a});
      taken += b - a;
      at = b;
    }
    if (at < r.b) out.push_back({at, r.b});
  }
  *rest = std::move(out);
  // The time taken and the time left in `rest` add up to what was there before, which is what lets
  // the budget's columns sum to the measured time.
  return taken;
}

std::string SizeName(uint64_t lo, uint64_t hi) {
  return lo == hi ? std::to_string(lo) + " bytes" : std::to_string(lo) + ".." + std::to_string(hi) + " bytes";
}

}  // namespace

// The table is indexed by category, so its order has to follow the kBudget constants; the same
// holds for the keys below and for BudgetColour.
const char* BudgetCategoryName(uint32_t category) {
  static const char* const kNames[kBudgetCount] = {"air", "contention", "port I/O", "stalls", "card latency", "pauses", "idle"};
  return category < kBudgetCount ? kNames[category] : "?";
}

// The same categories as identifiers without blanks or slashes, as port_io for "port I/O".
const char* BudgetCategoryKey(uint32_t category) {
  static const char* const kKeys[kBudgetCount] = {"air", "contention", "port_io", "stalls", "card_latency", "pauses", "idle"};
  return category < kBudgetCount ? kKeys[category] : "unknown";
}

namespace {

struct FrameTurn {
  uint64_t bytes, start, end;
};

// A driver lane's frames: each from its turn (its send, or the completion before it if later) to
// its completion, sends and completions paired by packet.
std::vector<FrameTurn> TurnsOf(const Timeline& timeline, uint32_t lane) {
  std::vector<FrameTurn> frames;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> sent;  // packet -> (time, bytes)
  std::vector<const TimelineItem*> packets;
  for (const TimelineItem& i : timeline.items()) {
    if (i.lane == lane && (i.kind == TimelineKind::Send || i.kind == TimelineKind::Completion)) packets.push_back(&i);
  }
  // A stable sort, so a send and a completion at the same instant keep the order they were
  // recorded in and can still be paired.
  std::stable_sort(packets.begin(), packets.end(),
                   [](const TimelineItem* x, const TimelineItem* y) { return x->start_ns < y->start_ns; });
  uint64_t last_completion = 0;
  for (const TimelineItem* p : packets) {
    if (p->kind == TimelineKind::Send) {
      // A packet number sent again before its completion replaces the earlier send. The entry is
      // erased on completion, so a number can be used again later.
      sent[p->packet] = {p->start_ns, p->bytes};
      continue;
    }
    auto it = sent.find(p->packet);
    // A completion whose send was not recorded makes no frame and does not move last_completion.
    if (it == sent.end()) continue;
    // Time spent queued behind the previous frame is not charged twice. Sends at 0 and 10 with
    // completions at 100 and 180 give the turns 0 to 100 and 100 to 180.
    uint64_t start = std::max(it->second.first, last_completion);
    frames.push_back({it->second.second, start, p->start_ns});
    last_completion = p->start_ns;
    sent.erase(it);
  }
  return frames;
}

// What each category holds for a driver lane: the air's exchanges (shared), the lane's port I/O,
// stalls and pause timers, its card's latency and contention; each merged.
void CategoriesOf(const Timeline& timeline, uint32_t lane, const std::vector<Interval>& air,
                  std::vector<Interval> (&cats)[kBudgetCount]) {
  const auto& lanes = timeline.lanes();
  // Card latency and contention are recorded on the card's lane, so a driver's lane looks up the
  // card of its own station. For a lane of another role both categories stay empty.
  const uint32_t card = lanes[lane].role == LaneRole::Driver ? timeline.lane_of(lanes[lane].station, LaneRole::Card)
                                                             : Timeline::kNoLane;
  cats[kBudgetAir] = air;
  for (const TimelineItem& i : timeline.items()) {
    const Interval span{i.start_ns, i.end_ns};
    if (i.lane == lane && i.kind == TimelineKind::PortIo) cats[kBudgetPortIo].push_back(span);
    else if (i.lane == lane && i.kind == TimelineKind::Stall) cats[kBudgetStall].push_back(span);
    else if (i.lane == lane && i.kind == TimelineKind::Timer && i.purpose == host::TimerPurpose::TransmitPause)
      cats[kBudgetPause].push_back(span);
    else if (card != Timeline::kNoLane && i.lane == card && i.kind == TimelineKind::CardLatency)
      cats[kBudgetCard].push_back(span);
    else if (card != Timeline::kNoLane && i.lane == card && i.kind == TimelineKind::Contention)
      cats[kBudgetContention].push_back(span);
  }
  // Spans were gathered in recording order and may overlap, so they are merged for Take. The air's
  // list is not among them, as the caller has merged it already.
  for (uint32_t c = kBudgetContention; c < kBudgetIdle; c++) cats[c] = Merge(std::move(cats[c]));
}

}  // namespace

// Gives one line per lane and frame size, with averages per frame. Every lane is tried, and one
// without a completed frame is left out.
std::vector<BudgetLine> ComputeBudget(const Timeline& timeline) {
  const auto& lanes = timeline.lanes();
  // The air's exchanges are shared by every station.
  std::vector<Interval> air;
  for (const TimelineItem& i : timeline.items()) {
    if (i.kind == TimelineKind::Exchange) air.push_back({i.start_ns, i.end_ns});
  }
  air = Merge(std::move(air));
  std::vector<BudgetLine> out;
  for (uint32_t lane = 0; lane < lanes.size(); lane++) {
    const std::vector<FrameTurn> frames = TurnsOf(timeline, lane);
    if (frames.empty()) continue;
    std::vector<Interval> cats[kBudgetCount];
    CategoriesOf(timeline, lane, air, cats);
    // Sizes: exact when few, else power-of-two ranges from 60 up.
    std::set<uint64_t> distinct;
    for (const FrameTurn& f : frames) distinct.insert(f.bytes);
    // With more than six distinct sizes on the lane, 100 falls in 60..127, 300 in 256..511 and
    // 1500 in 1024..1514. The bounds are fixed labels, not the smallest and largest size seen.
    auto bucket = [&](uint64_t bytes) -> std::pair<uint64_t, uint64_t> {
      if (distinct.size() <= 6) return {bytes, bytes};
      if (bytes < 128) return {60, 127};
      uint64_t lo = 128;
      while (lo * 2 <= bytes && lo < 1024) lo *= 2;
      return {lo, lo == 1024 ? 1514 : lo * 2 - 1};
    };
    std::map<std::pair<uint64_t, uint64_t>, BudgetLine> by_size;
    for (const FrameTurn& f : frames) {
      auto key = bucket(f.bytes);
      BudgetLine& line = by_size[key];
      line.station = lanes[lane].name;
      line.sizes = SizeName(key.first, key.second);
      line.min_bytes = key.first;
      line.max_bytes = key.second;
      line.frames++;
      line.measured_ns += static_cast<double>(f.end - f.start);
      std::vector<Interval> rest = {{f.start, f.end}};
      // Each category takes from what the earlier ones left, so time covered twice counts once,
      // for the lower category. A frame from 0 to 100 with air at 20 to 60 and port I/O at 50 to
      // 70 gets 40 of air, 10 of port I/O and 50 idle.
      for (uint32_t c = 0; c < kBudgetIdle; c++) line.ns[c] += static_cast<double>(Take(&rest, cats[c]));
      // Whatever no category claimed is idle, so the columns add up to the frame's span.
      for (const Interval& r : rest) line.ns[kBudgetIdle] += static_cast<double>(r.b - r.a);
    }
    // Turns the sums into means. A line exists because a frame created it, so the count is at
    // least 1. The map's order puts smaller sizes first.
    for (auto& [key, line] : by_size) {
      line.measured_ns /= static_cast<double>(line.frames);
      for (double& v : line.ns) v /= static_cast<double>(line.frames);
      out.push_back(line);
    }
  }
  return out;
}

void PrintBudget(std::ostream& out, const std::vector<BudgetLine>& lines) {
  if (lines.empty()) return;
  char text[256];
  out << "time per frame, by where it went (us; first match wins: air, port I/O, stalls, card, pauses):\n";
  // The widths repeat those of the row format further down; the two have to change together or the
  // columns drift apart.
  std::snprintf(text, sizeof text, "  %-18s %-18s %6s %9s", "sender", "frame size", "frames", "measured");
  out << text;
  for (uint32_t c = 0; c < kBudgetCount; c++) {
    std::snprintf(text, sizeof text, " %12s", BudgetCategoryName(c));
    out << text;
  }
  out << "\n";
  for (const BudgetLine& l : lines) {
    // Times are held in nanoseconds and shown in microseconds.
    std::snprintf(text, sizeof text, "  %-18s %-18s %6llu %9.1f", l.station.c_str(), l.sizes.c_str(),
                  static_cast<unsigned long long>(l.frames), l.measured_ns / 1e3);
    out << text;
    for (uint32_t c = 0; c < kBudgetCount; c++) {
      std::snprintf(text, sizeof text, " %12.1f", l.ns[c] / 1e3);
      out << text;
    }
    out << "\n";
  }
}

// Fills in the bounds that were not chosen. A positive last_ms sets both; otherwise `latest` looks
// at the end of the traffic and the plain default at its beginning, and a bound of zero or more is
// kept as given.
void DefaultWindow(const Timeline& timeline, TimelineWindow* w) {
  // UINT64_MAX stands for "no send seen" and is tested below.
  uint64_t first_send = UINT64_MAX, last = 0;
  std::vector<uint64_t> completions, sends;
  for (const TimelineItem& i : timeline.items()) {
    if (i.kind == TimelineKind::Send) {
      first_send = std::min(first_send, i.start_ns);
      sends.push_back(i.start_ns);
    }
    if (i.kind == TimelineKind::Completion) completions.push_back(i.start_ns);
    last = std::max(last, i.end_ns);
  }
  std::sort(completions.begin(), completions.end());
  std::sort(sends.begin(), sends.end());
  // Counted back from the end of the last item: a run ending at 250 ms with last_ms 100 shows 150
  // to 250. A run shorter than that starts at 0.
  if (w->last_ms > 0) {
    w->to_ms = static_cast<double>(last) / 1e6;
    w->from_ms = std::max(0.0, w->to_ms - w->last_ms);
    return;
  }
  if (w->latest && !completions.empty() && !sends.empty()) {
    double to = static_cast<double>(completions.back()) / 1e6 + 0.5;
    // Starts half a millisecond before the fourth send from the end, or before the first when
    // there are fewer: of ten sends, index 6.
    double from = static_cast<double>(sends[sends.size() >= 4 ? sends.size() - 4 : 0]) / 1e6 - 0.5;
    // At most 100 ms are shown by default. The end is kept here, as the latest traffic is what was
    // asked for.
    if (from < to - 100) from = to - 100;
    if (from < 0) from = 0;
    if (w->from_ms < 0) w->from_ms = from;
    if (w->to_ms < 0) w->to_ms = std::max(w->from_ms + 1, to);
    return;
  }
  double from = first_send == UINT64_MAX ? 0 : static_cast<double>(first_send) / 1e6 - 0.5;
  if (from < 0) from = 0;
  // Ends half a millisecond after the fourth completion. With fewer than four, the window runs to
  // the end of the recording.
  double to = completions.size() >= 4 ? static_cast<double>(completions[3]) / 1e6 + 0.5 : static_cast<double>(last) / 1e6;
  // The same limit of 100 ms, this time keeping the start.
  if (to > from + 100) to = from + 100;
  if (to <= from) to = from + 1;
  if (w->from_ms < 0) w->from_ms = from;
  // A chosen start can lie past the default end: from 500 with a default end of 40 gives 501, so
  // the window never has zero or negative length.
  if (w->to_ms < 0) w->to_ms = std::max(w->from_ms + 1, to);
}

namespace {

// Colours from the Okabe-Ito palette (and Paul Tol's for the rest), which readers with the common
// colour-vision deficiencies tell apart: what shares a lane differs in hue and lightness both (a
// call and its port I/O, a stall and an ACK, data and contention).
const char* Colour(TimelineKind kind) {
  // There is no default case, so a compiler can warn when a kind is added without a colour; the
  // return after the switch covers values outside the enumeration.
  switch (kind) {
    case TimelineKind::Call: return "#56B4E9";        // sky blue
    case TimelineKind::PortIo: return "#000000";      // black: thin slivers inside calls
    case TimelineKind::Stall: return "#D55E00";       // vermillion
    case TimelineKind::Timer: return "#BBBBBB";       // grey
    case TimelineKind::Send: return "#009E73";        // bluish green
    case TimelineKind::Completion: return "#117733";  // dark green
    case TimelineKind::Indicate: return "#CC79A7";    // reddish purple
    case TimelineKind::Request: return "#F0E442";     // yellow
    case TimelineKind::CardLatency: return "#44AA99"; // teal
    case TimelineKind::Doorbell: return "#E69F00";    // orange
    case TimelineKind::Indication: return "#AA4499";  // purple
    case TimelineKind::Contention: return "#DDDDDD";  // pale grey
    case TimelineKind::Data: return "#0072B2";        // blue
    case TimelineKind::Ack: return "#E69F00";         // orange
    case TimelineKind::Rts:
    case TimelineKind::Cts: return "#F0E442";         // yellow
    case TimelineKind::Collision: return "#D55E00";   // vermillion
    case TimelineKind::Lost: return "#CC79A7";        // reddish purple
    case TimelineKind::Exchange: return "#999999";    // grey, under the frames
    case TimelineKind::Hop: return "#EEEEEE";
  }
  return "#969696";
}

const char* BudgetColour(uint32_t c) {
  // air, contention, port I/O, stalls, card latency, pauses, idle.
  static const char* const kColours[kBudgetCount] = {"#0072B2", "#56B4E9", "#000000", "#D55E00",
                                                     "#009E73", "#E69F00", "#F7F7F7"};
  // Unlike the name lookup, this does not check the index: callers pass categories below
  // kBudgetCount.
  return kColours[c];
}

// Works character by character, so the ampersand of an inserted entity is not escaped again.
// Quotes are covered too, which makes the result usable in attribute values.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// 1, 2 or 5 times a power of ten, giving about `target` ticks.
double TickStep(double span, int target) {
  // For a span of 7e6 ns and 10 ticks, raw is 7e5 and p is 1e5. The factors 1, 2 and 5 fall short
  // and 10 fits, giving a step of 1e6 ns, or 1 ms. The span must be positive for the logarithm.
  double raw = span / target;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  // Reached just when rounding leaves 10 * p slightly below raw.
  return 10 * p;
}

std::string Ms(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
  return text;
}

}  // namespace

namespace {

// Sizes in the picture's own units, shared by the layout and the drawing steps so that both agree
// on where things are.
constexpr int kMinLeft = 150, kPlot = 1100, kRight = 30, kRowH = 14, kLaneGap = 10, kTop = 60, kBarH = 18;
// The width a label takes at the pictures' font size (11 px sans-serif), generously: no label runs
// off the picture.
constexpr double kCharW = 7.0;
constexpr int kLegendRowH = 16;

// Counts bytes, so a name with multi-byte characters comes out wider than it is drawn, never
// narrower.
double TextWidth(const std::string& text) { return kCharW * static_cast<double>(text.size()); }

// Legend entries (a swatch and a name) laid out left to right from `left`, wrapping into rows that
// end before `right`: each entry's x and row.
struct LegendPlace {
  double x;
  int row;
};
std::vector<LegendPlace> PlaceLegend(const std::vector<std::string>& names, double left, double right) {
  std::vector<LegendPlace> out;
  double x = left;
  int row = 0;
  for (const std::string& n : names) {
    // 20 covers the swatch of 10, the gap of 4 before the text and 6 before the next entry.
    const double w = 20 + TextWidth(n);
    // The test on x keeps the first entry of a row in place even when it is wider than the row;
    // wrapping it would just leave an empty row above.
    if (x > left && x + w > right) {
      x = left;
      row++;
    }
    out.push_back({x, row});
    x += w;
  }
  return out;
}

// Where everything goes: lanes in their order, inside each the rows its items use in the window,
// packed; the legend and the budget below them.
struct SvgLayout {
  // The window in nanoseconds, converted from the milliseconds of TimelineWindow.
  uint64_t from = 0, to = 0;
  std::map<std::pair<uint32_t, uint32_t>, int> row_y;               // (lane, row) -> y
  std::vector<std::pair<uint32_t, std::pair<int, int>>> lane_band;  // lane -> (y, height)
  int left = kMinLeft;  // the plot's left edge: the longest lane or budget label fits before it
  int width = 0, height = 0, legend_y = 0, budget_y = 0;
  // Iterated in name order, and `legend` holds one place per entry in that same order; DrawItems
  // matches the two by position.
  std::map<std::string, TimelineKind> kinds;  // the kinds drawn in the window, by name: the legend
  std::vector<LegendPlace> legend;
  // Picture units per nanosecond.
  double scale = 0;
  // t must not lie before `from`: the subtraction is unsigned and would wrap to a huge number.
  // DrawItems clips its times to the window first.
  double x_of(uint64_t t) const { return left + static_cast<double>(t - from) * scale; }
};

SvgLayout LayOut(const Timeline& timeline, const TimelineWindow& window, const std::vector<BudgetLine>& budget) {
  SvgLayout l;
  l.from = static_cast<uint64_t>(window.from_ms * 1e6);
  l.to = static_cast<uint64_t>(window.to_ms * 1e6);
  const auto& lanes = timeline.lanes();
  double label = 0;
  for (const auto& lane : lanes) label = std::max(label, TextWidth(lane.name));
  for (const BudgetLine& b : budget) label = std::max(label, TextWidth(b.station + ", " + b.sizes));
  // The 16 is 8 between a label and the plot plus 8 at the picture's edge.
  l.left = std::max(kMinLeft, static_cast<int>(label) + 16);
  l.width = l.left + kPlot + kRight;
  std::vector<uint32_t> order(lanes.size());
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
  // `order` lists lane numbers from top to bottom, with equal ranks staying in recorded order.
  // `rows` is still indexed by lane number, not by position.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return lanes[a].order < lanes[b].order; });
  std::vector<std::set<uint32_t>> rows(lanes.size());
  for (const TimelineItem& i : timeline.items()) {
    // Items that touch the window count. DrawItems applies the same test, so an item it draws has
    // a row and a legend entry.
    if (i.end_ns < l.from || i.start_ns > l.to) continue;
    rows[i.lane].insert(i.row);
    l.kinds.emplace(host::timeline_kind_name(i.kind), i.kind);
  }
  std::vector<std::string> names;
  for (const auto& [name, kind] : l.kinds) names.push_back(name);
  l.legend = PlaceLegend(names, l.left, l.left + kPlot);
  // An empty legend still takes one row of height.
  const int legend_rows = l.legend.empty() ? 1 : l.legend.back().row + 1;
  int y = kTop;
  for (uint32_t lane : order) {
    // A lane with nothing in the window gets no band, so no name or separator is drawn for it.
    if (rows[lane].empty()) continue;
    int top = y;
    // Row numbers not used in the window leave no gap: a lane using rows 0 and 3 gets two adjacent
    // strips, 28 high in all.
    for (uint32_t r : rows[lane]) {
      l.row_y[{lane, r}] = y;
      y += kRowH;
    }
    l.lane_band.push_back({lane, {top, y - top}});
    y += kLaneGap;
  }
  l.legend_y = y + 10;
  l.budget_y = l.legend_y + legend_rows * kLegendRowH + 24;
  std::vector<std::string> categories;
  for (uint32_t c = 0; c < kBudgetCount; c++) categories.push_back(BudgetCategoryName(c));
  // Placed with the same names and edges as in DrawBudget, so the height reserved fits the rows
  // drawn there.
  const int budget_legend_rows = PlaceLegend(categories, l.left, l.left + kPlot).back().row + 1;
  // Follows DrawBudget's own steps: each bar takes kBarH + 8 = 26, and the rest is for the title,
  // the legend and a margin. A change there needs one here, or the picture is cut off.
  l.height = l.budget_y + (budget.empty() ? 0
                                          : 30 + static_cast<int>(budget.size()) * (kBarH + 8) +
                                                budget_legend_rows * kLegendRowH + 20);
  // Divides by the window's length, so `to` must lie after `from`.
  l.scale = static_cast<double>(kPlot) / static_cast<double>(l.to - l.from);
  return l;
}

// The title, the time axis with its grid, and the lanes' names and separators.
void DrawFrame(std::ostream& svg, const Timeline& timeline, const SvgLayout& l) {
  // Opens the svg element that WriteTimelineSvg closes. This part has to come first: SVG paints in
  // document order, so the background and the grid end up beneath the items.
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << l.width << "\" height=\"" << l.height
      << "\" viewBox=\"0 0 " << l.width << ' ' << l.height << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg << "<text x=\"" << l.left << "\" y=\"20\" font-size=\"14\" font-weight=\"bold\">wavhop timeline, "
      << Escape(Ms(static_cast<double>(l.from))) << " to " << Escape(Ms(static_cast<double>(l.to)))
      << " of virtual time (hover over an item for its details)</text>\n";
  // Tells the reader that an empty stretch late in the picture may be a full recording and not a
  // quiet run.
  if (timeline.dropped() != 0) {
    svg << "<text x=\"" << l.left << "\" y=\"34\" fill=\"#a00\">" << timeline.dropped()
        << " later items were not recorded (the recording keeps " << timeline.max_items << ")</text>\n";
  }
  double step = TickStep(static_cast<double>(l.to - l.from), 10);
  // Ticks fall on round times, not on the window's edge: with a step of 1 ms, a window from 12.3
  // ms gets its first tick at 13 ms.
  double first_tick = std::ceil(static_cast<double>(l.from) / step) * step;
  for (double t = first_tick; t <= static_cast<double>(l.to); t += step) {
    double x = l.x_of(static_cast<uint64_t>(t));
    svg << "<line x1=\"" << x << "\" y1=\"" << kTop - 8 << "\" x2=\"" << x << "\" y2=\"" << l.legend_y - 10
        << "\" stroke=\"#eeeeee\"/>\n";
    char label[32];
    // Shows as many decimals as the step needs: none for 1 ms or more, one for 200 us, two for 50
    // us and three below 10 us.
    std::snprintf(label, sizeof label, "%.*f ms", step >= 1e6 ? 0 : step >= 1e5 ? 1 : step >= 1e4 ? 2 : 3, t / 1e6);
    svg << "<text x=\"" << x << "\" y=\"" << kTop - 12 << "\" text-anchor=\"middle\" fill=\"#555\">" << label << "</text>\n";
  }
  const auto& lanes = timeline.lanes();
  for (const auto& [lane, band] : l.lane_band) {
    svg << "<text x=\"" << l.left - 8 << "\" y=\"" << band.first + band.second / 2 + 4 << "\" text-anchor=\"end\">"
        << Escape(lanes[lane].name) << "</text>\n";
    svg << "<line x1=\"" << l.left << "\" y1=\"" << band.first + band.second + kLaneGap / 2 << "\" x2=\"" << l.left + kPlot
        << "\" y2=\"" << band.first + band.second + kLaneGap / 2 << "\" stroke=\"#cccccc\"/>\n";
  }
}

// Items: spans as bars, instants as ticks; the hover text says what, when, how long. Then the
// legend of the kinds drawn.
void DrawItems(std::ostream& svg, const Timeline& timeline, const SvgLayout& l) {
  for (const TimelineItem& i : timeline.items()) {
    if (i.end_ns < l.from || i.start_ns > l.to) continue;
    auto ry = l.row_y.find({i.lane, i.row});
    if (ry == l.row_y.end()) continue;
    const char* kind = host::timeline_kind_name(i.kind);
    // Clipped so that a bar neither runs over the lane names nor past the plot. The hover text
    // below still gives the item's full times.
    uint64_t a = std::max(i.start_ns, l.from), b = std::min(i.end_ns, l.to);
    double x = l.x_of(a);
    // A least width keeps short items visible: in a window of 100 ms, 1 us would be 0.011 wide. A
    // drawn bar can therefore look longer than its item lasted.
    double w = std::max(i.end_ns == i.start_ns ? 1.5 : 0.8, static_cast<double>(b - a) * l.scale);
    std::string title = std::string(kind) + ": " + i.label + "\n" + Ms(static_cast<double>(i.start_ns));
    if (i.end_ns != i.start_ns) {
      char d[48];
      std::snprintf(d, sizeof d, " for %.1f us", static_cast<double>(i.end_ns - i.start_ns) / 1e3);
      title += d;
      // The division turns nanoseconds into whole microseconds, dropping any remainder.
      if (i.kind == TimelineKind::PortIo) title += " (" + std::to_string((i.end_ns - i.start_ns) / 1000) + " bus cycles of 1 us)";
    }
    if (!i.detail.empty()) title += "\n" + i.detail;
    // Timers and exchanges are thin strips, 7 high; the others fill the row up to a gap of 2.
    int h = i.kind == TimelineKind::Timer || i.kind == TimelineKind::Exchange ? kRowH / 2 : kRowH - 2;
    // Viewers show the title element as hover text. It is escaped because labels and details can
    // hold characters that would end the markup.
    svg << "<rect x=\"" << x << "\" y=\"" << ry->second + 1 << "\" width=\"" << w << "\" height=\"" << h
        << "\" fill=\"" << Colour(i.kind) << "\"><title>" << Escape(title) << "</title></rect>\n";
  }
  size_t n = 0;
  for (const auto& [k, kind] : l.kinds) {
    // n advances with the map's iteration, the order in which LayOut collected the names it
    // placed.
    const LegendPlace& p = l.legend[n++];
    const int y = l.legend_y + p.row * kLegendRowH;
    svg << "<rect x=\"" << p.x << "\" y=\"" << y << "\" width=\"10\" height=\"10\" fill=\"" << Colour(kind)
        << "\" stroke=\"#888\" stroke-width=\"0.3\"/>";
    svg << "<text x=\"" << p.x + 14 << "\" y=\"" << y + 9 << "\">" << Escape(k) << "</text>\n";
  }
}

// The budget: one stacked bar per sender and frame size, to one scale, and its legend.
void DrawBudget(std::ostream& svg, const std::vector<BudgetLine>& budget, const SvgLayout& l) {
  if (budget.empty()) return;
  svg << "<text x=\"" << l.left << "\" y=\"" << l.budget_y << "\" font-size=\"13\" font-weight=\"bold\">"
      << "time per frame, by where it went</text>\n";
  double longest = 0;
  for (const BudgetLine& b : budget) longest = std::max(longest, b.measured_ns);
  // The longest bar gets 1100 - 120 = 980, which leaves room for the figure after it. If that bar
  // is 200 us, one of 50 us is 245 long. With no measured time the scale is 0, which avoids a
  // division by zero.
  double bscale = longest > 0 ? (kPlot - 120) / longest : 0;
  int by = l.budget_y + 14;
  for (const BudgetLine& b : budget) {
    svg << "<text x=\"" << l.left - 8 << "\" y=\"" << by + 13 << "\" text-anchor=\"end\">" << Escape(b.station + ", " + b.sizes)
        << "</text>\n";
    double bx = l.left;
    for (uint32_t c = 0; c < kBudgetCount; c++) {
      double w = b.ns[c] * bscale;
      char t[160];
      std::snprintf(t, sizeof t, "%s: %.1f us of %.1f us per frame (%.1f%%), %llu frames", BudgetCategoryName(c),
                    b.ns[c] / 1e3, b.measured_ns / 1e3, b.measured_ns > 0 ? 100 * b.ns[c] / b.measured_ns : 0.0,
                    static_cast<unsigned long long>(b.frames));
      svg << "<rect x=\"" << bx << "\" y=\"" << by << "\" width=\"" << w << "\" height=\"" << kBarH << "\" fill=\""
          << BudgetColour(c) << "\" stroke=\"#888\" stroke-width=\"0.3\"><title>" << Escape(t) << "</title></rect>\n";
      // Segments are laid end to end, and as the categories add up to the measured time, the bar's
      // full length shows that time.
      bx += w;
    }
    char m[48];
    std::snprintf(m, sizeof m, "%.1f us", b.measured_ns / 1e3);
    svg << "<text x=\"" << bx + 6 << "\" y=\"" << by + 13 << "\">" << m << "</text>\n";
    by += kBarH + 8;
  }
  std::vector<std::string> categories;
  for (uint32_t c = 0; c < kBudgetCount; c++) categories.push_back(BudgetCategoryName(c));
  const std::vector<LegendPlace> places = PlaceLegend(categories, l.left, l.left + kPlot);
  for (uint32_t c = 0; c < kBudgetCount; c++) {
    const double x = places[c].x;
    // `by` has moved past the last bar, so the legend starts below the bars, however many there
    // are.
    const int y = by + 4 + places[c].row * kLegendRowH;
    svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"10\" height=\"10\" fill=\"" << BudgetColour(c)
        << "\" stroke=\"#888\" stroke-width=\"0.3\"/><text x=\"" << x + 14 << "\" y=\"" << y + 9 << "\">"
        << BudgetCategoryName(c) << "</text>\n";
  }
}

}  // namespace

// Takes the window by value, so the bounds filled in here do not reach the caller. A refused
// window and a failed write both return false with the reason in `error`.
bool WriteTimelineSvg(const Timeline& timeline, TimelineWindow window, const std::vector<BudgetLine>& budget,
                      const std::string& path, std::string* error) {
  DefaultWindow(timeline, &window);
  // A window that holds nothing would draw an empty picture: refused, with the run's span.
  uint64_t first = UINT64_MAX, last = 0;
  bool inside = false;
  for (const TimelineItem& i : timeline.items()) {
    first = std::min(first, i.start_ns);
    last = std::max(last, i.end_ns);
    // Touching an edge is enough, as in LayOut, but here the comparison is in milliseconds.
    inside = inside || (static_cast<double>(i.end_ns) / 1e6 >= window.from_ms &&
                        static_cast<double>(i.start_ns) / 1e6 <= window.to_ms);
  }
  if (!inside) {
    char text[200];
    // `first` still has its starting value when there was no item at all, so there is no span to
    // report.
    if (first == UINT64_MAX) std::snprintf(text, sizeof text, "the timeline recorded nothing");
    else
      std::snprintf(text, sizeof text, "the window %g to %g ms holds nothing: the run's timeline spans %.3f to %.3f ms",
                    window.from_ms, window.to_ms, static_cast<double>(first) / 1e6, static_cast<double>(last) / 1e6);
    *error = text;
    RemoveFilesOfARefusedRun();  // the picture's file, made empty before the run
    return false;
  }
  const SvgLayout layout = LayOut(timeline, window, budget);
  // The picture is put together in memory, and the file is opened once it is complete.
  std::ostringstream svg;
  DrawFrame(svg, timeline, layout);
  DrawItems(svg, timeline, layout);
  DrawBudget(svg, budget, layout);
  svg << "</svg>\n";
  std::ofstream f(path, std::ios::binary);
  f << svg.str();
  // Closing flushes what is still buffered, so a late failure such as a full disk shows in the
  // stream's state and is caught by the test that follows.
  f.close();
  if (!f) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Returns the reason the options cannot be used, or "" when they can. A negative value means that
// the option was not given, so 0 counts as chosen.
std::string TimelineOptionsError(const std::string& path, const TimelineWindow& w) {
  if ((w.from_ms >= 0 || w.to_ms >= 0 || w.last_ms >= 0) && path.empty())
    return "--timeline-from, --timeline-to and --timeline-last choose the window of --timeline FILE.svg";
  if (w.last_ms >= 0 && (w.from_ms >= 0 || w.to_ms >= 0))
    return "--timeline-last chooses the window alone (not with --timeline-from or --timeline-to)";
  // Equal bounds are refused as well, since a window of no length cannot be scaled.
  if (w.from_ms >= 0 && w.to_ms >= 0 && w.to_ms <= w.from_ms) {
    char text[160];
    std::snprintf(text, sizeof text, "--timeline-to (%g ms) must come after --timeline-from (%g ms)", w.to_ms, w.from_ms);
    return text;
  }
  std::string error;
  // The file is tried after the options have been found to agree with each other.
  if (!path.empty() && !CheckWritable(path, &error)) return error;
  return "";
}

// Computes the budget whether or not it is printed, because the picture draws it too. `command` is
// the prefix of the error line.
bool FinishTimeline(const char* command, const Timeline& timeline, const std::string& path, TimelineWindow w,
                    bool print_budget) {
  std::vector<BudgetLine> budget = ComputeBudget(timeline);
  if (print_budget) {
    std::cout << "\n";
    PrintBudget(std::cout, budget);
    // Flushed so that the table comes out before an error that goes to stderr.
    std::cout.flush();
  }
  // No path means no picture was asked for, which counts as success.
  if (path.empty()) return true;
  std::string error;
  if (!WriteTimelineSvg(timeline, w, budget, path, &error)) {
    std::fprintf(stderr, "%s: %s\n", command, error.c_str());
    return false;
  }
  return true;
}
