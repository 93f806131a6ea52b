// Pictures of where the time of a run goes: the timeline of every actor (a logic-analyser view,
// SVG with a hover text per item) and the per-frame time budget of each sending station.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "machine/timeline.h"

// What a frame's time is spent on, first match wins at every instant: the air busy with any
// exchange, the sender's card contending for the air with a frame (DIFS, backoff, deferral to the
// next dwell), the sender's driver making port accesses, its stalls, its card working on a
// request, the pause after a burst (the driver's timer armed for its transmit pause), and none of these.
enum BudgetCategory : uint32_t {
  kBudgetAir, kBudgetContention, kBudgetPortIo, kBudgetStall, kBudgetCard, kBudgetPause, kBudgetIdle, kBudgetCount
};
const char* BudgetCategoryName(uint32_t category);
const char* BudgetCategoryKey(uint32_t category);  // for JSON

struct BudgetLine {
  std::string station;     // the driver lane's name
  std::string sizes;       // "1514 bytes" or a range "512..1023 bytes"
  uint64_t min_bytes = 0, max_bytes = 0;  // the same as numbers
  uint64_t frames = 0;
  double measured_ns = 0;  // per frame: from the frame's turn (its send, or the previous completion) to its completion
  double ns[kBudgetCount] = {};  // per frame, by category; they add up to measured_ns
};

// The budget per sending driver lane and frame size (exact sizes when there are at most six,
// power-of-two ranges otherwise).
std::vector<BudgetLine> ComputeBudget(const host::Timeline& timeline);
void PrintBudget(std::ostream& out, const std::vector<BudgetLine>& lines);

struct TimelineWindow {
  double from_ms = -1;  // negative: chosen from the run (the first frames, or the last)
  double to_ms = -1;
  double last_ms = -1;  // positive: the run's last this many ms
  bool latest = false;  // chosen from the run: its last frames (net: the user's traffic comes last)
};
// The window shown when none is asked for: from just before the first send to just after the
// fourth completion (at most 100 ms); `latest`: from just before the fourth-last send to just
// after the last completion (at most 100 ms); with last_ms, the run's last last_ms.
void DefaultWindow(const host::Timeline& timeline, TimelineWindow* w);

// Writes the timeline inside the window and the budget as stacked bars; false with a reason.
bool WriteTimelineSvg(const host::Timeline& timeline, TimelineWindow window, const std::vector<BudgetLine>& budget,
                      const std::string& path, std::string* error);

// What is wrong with a command's timeline options (a window without a file, a window that ends
// before it starts, a file that cannot be written), or "".
std::string TimelineOptionsError(const std::string& path, const TimelineWindow& w);
// Writes the picture and prints the budget for a command that was asked for them; false (the
// reason on stderr) when the file could not be written.
bool FinishTimeline(const char* command, const host::Timeline& timeline, const std::string& path, TimelineWindow w,
                    bool print_budget);
