#include "trace_events.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "report_json.h"
#include "scenario.h"

namespace {

using host::LaneRole;
using host::Timeline;
using host::TimelineItem;
using host::TimelineKind;

constexpr int kAirProcess = 1000;

double Us(uint64_t ns) { return static_cast<double>(ns) / 1e3; }

// A lane's items placed on tracks (threads) where each track's spans nest properly: an item goes
// on the first track whose open spans it ends within, or that has none open when it begins.
std::vector<int> PlaceOnTracks(const std::vector<const TimelineItem*>& items, int* tracks) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (items[a]->start_ns != items[b]->start_ns) return items[a]->start_ns < items[b]->start_ns;
    return items[a]->end_ns > items[b]->end_ns;  // the enclosing span first
  });
  std::vector<std::vector<uint64_t>> open;  // per track: the ends of its open spans, innermost last
  std::vector<int> track(items.size(), 0);
  for (size_t k : order) {
    const TimelineItem& it = *items[k];
    size_t t = 0;
    for (; t < open.size(); t++) {
      auto& stack = open[t];
      while (!stack.empty() && stack.back() <= it.start_ns) stack.pop_back();
      if (stack.empty() || stack.back() >= it.end_ns) break;
    }
    if (t == open.size()) open.emplace_back();
    if (it.end_ns > it.start_ns) open[t].push_back(it.end_ns);
    track[k] = static_cast<int>(t);
  }
  *tracks = static_cast<int>(std::max<size_t>(open.size(), 1));
  return track;
}

}  // namespace

bool WriteTraceEvents(const Timeline& timeline, const std::string& path, std::string* error) {
  const auto& lanes = timeline.lanes();
  nlohmann::json events = nlohmann::json::array();
  // Processes: a station's lanes under its letter, the air (and any other lane) under "air".
  auto pid_of = [&](uint32_t lane) {
    const host::TimelineLane& l = lanes[lane];
    return l.station != UINT32_MAX && l.role != LaneRole::Air ? static_cast<int>(l.station) + 1 : kAirProcess;
  };
  std::map<int, std::string> processes;
  for (uint32_t lane = 0; lane < lanes.size(); lane++) {
    const int pid = pid_of(lane);
    processes[pid] = pid == kAirProcess ? "air" : "station " + StationName(static_cast<size_t>(pid - 1));
  }
  for (const auto& [pid, name] : processes) {
    events.push_back({{"ph", "M"}, {"name", "process_name"}, {"pid", pid}, {"tid", 0}, {"args", {{"name", name}}}});
    events.push_back({{"ph", "M"}, {"name", "process_sort_index"}, {"pid", pid}, {"tid", 0}, {"args", {{"sort_index", pid}}}});
  }
  std::vector<std::vector<const TimelineItem*>> by_lane(lanes.size());
  for (const TimelineItem& i : timeline.items()) {
    if (i.lane < lanes.size()) by_lane[i.lane].push_back(&i);
  }
  // Each packet's send and completion, for its flow: (pid, tid, ts) of each end.
  struct End {
    int pid = 0, tid = 0;
    double ts = 0;
    bool seen = false;
  };
  std::map<uint64_t, std::vector<std::pair<End, bool>>> packet_ends;  // (end, is the send)
  // The frame's other layers, joined to its send by the frame's key: its data frames on the air
  // (each try, and the access point's relay), the receiving card's indication, the driver's
  // indicate.
  std::map<uint64_t, std::vector<End>> sends_by_key, seen_by_key;
  std::vector<std::pair<double, int>> air_busy;  // exchange starts (+1) and ends (-1)
  for (uint32_t lane = 0; lane < lanes.size(); lane++) {
    const int pid = pid_of(lane);
    int tracks = 1;
    const std::vector<int> track = PlaceOnTracks(by_lane[lane], &tracks);
    const int base = static_cast<int>(lane) * 100 + 1;
    for (int t = 0; t < tracks; t++) {
      const std::string name = lanes[lane].name + (t == 0 ? "" : " (" + std::to_string(t + 1) + ")");
      events.push_back({{"ph", "M"}, {"name", "thread_name"}, {"pid", pid}, {"tid", base + t}, {"args", {{"name", name}}}});
      events.push_back(
          {{"ph", "M"}, {"name", "thread_sort_index"}, {"pid", pid}, {"tid", base + t}, {"args", {{"sort_index", base + t}}}});
    }
    for (size_t k = 0; k < by_lane[lane].size(); k++) {
      const TimelineItem& i = *by_lane[lane][k];
      const int tid = base + track[k];
      nlohmann::json e = {{"name", i.label.empty() ? host::timeline_kind_name(i.kind) : i.label},
                          {"cat", host::timeline_kind_name(i.kind)},
                          {"pid", pid},
                          {"tid", tid},
                          {"ts", Us(i.start_ns)}};
      nlohmann::json args = nlohmann::json::object();
      if (!i.detail.empty()) args["detail"] = i.detail;
      if (i.bytes != 0) args["bytes"] = i.bytes;
      if (!args.empty()) e["args"] = args;
      if (i.end_ns > i.start_ns) {
        e["ph"] = "X";
        e["dur"] = Us(i.end_ns - i.start_ns);
      } else {
        e["ph"] = "i";
        e["s"] = "t";
      }
      events.push_back(e);
      const End here{pid, tid, Us(i.start_ns), true};
      if (i.packet != 0 && (i.kind == TimelineKind::Send || i.kind == TimelineKind::Completion))
        packet_ends[i.packet].push_back({here, i.kind == TimelineKind::Send});
      if (i.frame != 0) (i.kind == TimelineKind::Send ? sends_by_key : seen_by_key)[i.frame].push_back(here);
      if (i.kind == TimelineKind::Exchange) {
        air_busy.push_back({Us(i.start_ns), +1});
        air_busy.push_back({Us(i.end_ns), -1});
      }
    }
  }
  // A packet's address is used again for later packets: in time order, each send pairs with the
  // completion after it. A frame seen elsewhere belongs to the latest send of its key before it.
  auto by_time = [](const End& a, const End& b) { return a.ts < b.ts; };
  std::map<std::pair<uint64_t, double>, std::vector<End>> steps;  // (key, send's ts) -> what it reached
  for (auto& [key, seen] : seen_by_key) {
    auto sends = sends_by_key.find(key);
    if (sends == sends_by_key.end()) continue;
    std::stable_sort(sends->second.begin(), sends->second.end(), by_time);
    for (const End& e : seen) {
      auto after = std::upper_bound(sends->second.begin(), sends->second.end(), e, by_time);
      if (after != sends->second.begin()) steps[{key, std::prev(after)->ts}].push_back(e);
    }
  }
  std::map<std::pair<int, double>, uint64_t> send_keys;  // (pid, ts) of a send -> its key
  for (const auto& [key, sends] : sends_by_key) {
    for (const End& e : sends) send_keys[{e.pid, e.ts}] = key;
  }
  uint64_t id = 1;
  for (auto& [packet, ends] : packet_ends) {
    std::stable_sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) {
      return a.first.ts != b.first.ts ? a.first.ts < b.first.ts : a.second > b.second;
    });
    End pending;
    for (const auto& [end, is_send] : ends) {
      if (is_send) {
        pending = end;
        continue;
      }
      if (!pending.seen) continue;
      std::vector<End> flow{pending, end};
      auto key = send_keys.find({pending.pid, pending.ts});
      if (key != send_keys.end()) {
        auto reached = steps.find({key->second, pending.ts});
        if (reached != steps.end()) flow.insert(flow.end(), reached->second.begin(), reached->second.end());
      }
      std::stable_sort(flow.begin() + 1, flow.end(), by_time);
      pending = End{};
      for (size_t k = 0; k < flow.size(); k++) {
        const char* ph = k == 0 ? "s" : k + 1 == flow.size() ? "f" : "t";
        nlohmann::json e = {{"ph", ph}, {"name", "packet"}, {"cat", "packet"}, {"id", id},
                            {"pid", flow[k].pid}, {"tid", flow[k].tid}, {"ts", flow[k].ts}};
        if (k + 1 == flow.size()) e["bp"] = "e";
        events.push_back(e);
      }
      id++;
    }
  }
  std::stable_sort(air_busy.begin(), air_busy.end());
  int busy = 0;
  for (const auto& [ts, step] : air_busy) {
    busy += step;
    events.push_back({{"ph", "C"}, {"name", "exchanges on the air"}, {"pid", kAirProcess}, {"tid", 0}, {"ts", ts},
                      {"args", {{"exchanges", busy}}}});
  }
  nlohmann::json doc = {{"traceEvents", events},
                        {"displayTimeUnit", "ns"},
                        {"otherData", {{"schema", report_json::SchemaId("trace-events")},
                                       {"clock", "virtual time of the run, in microseconds"},
                                       {"items_not_recorded", timeline.dropped()}}}};
  std::ofstream out(path, std::ios::binary);
  out << doc.dump() << "\n";
  out.close();
  if (!out) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
