// A run's timeline in the Trace Event Format, checked as Perfetto reads it: well-formed, every
// process and thread named, complete events properly nested on each thread, every packet's flow
// begun and ended once and crossing the air (process 1000); with `to_the_peer`, every flow also
// reaching the other station (the processes 1 and 2 are stations A and B), as every frame of a run
// without loss between two stations does. How many flows there were.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

inline size_t CheckTraceEvents(const std::string& file, bool to_the_peer = true) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  EXPECT_TRUE(doc.is_object() && doc["traceEvents"].is_array());
  if (!doc.is_object() || !doc["traceEvents"].is_array()) return 0;
  std::set<int> named_processes;
  std::set<std::pair<int, int>> named_threads, used_threads;
  std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> spans;  // (start, end) per thread
  std::map<uint64_t, std::pair<int, int>> flows;                                 // id -> (begun, ended)
  std::map<uint64_t, double> flow_start;
  std::map<uint64_t, std::set<int>> flow_processes;  // where each flow's steps are
  size_t completes = 0;
  for (const auto& e : doc["traceEvents"]) {
    const std::string ph = e.at("ph");
    const int pid = e.at("pid"), tid = e.value("tid", 0);
    if (ph == "M") {
      if (e["name"] == "process_name") named_processes.insert(pid);
      if (e["name"] == "thread_name") named_threads.insert({pid, tid});
      continue;
    }
    const double ts = e.at("ts");
    EXPECT_GE(ts, 0) << e.dump();
    if (ph != "C") used_threads.insert({pid, tid});
    EXPECT_TRUE(named_processes.count(pid)) << "a process named after its events: " << e.dump();
    if (ph == "X") {
      const double dur = e.at("dur");
      EXPECT_GT(dur, 0) << e.dump();
      spans[{pid, tid}].push_back({ts, ts + dur});
      completes++;
    } else if (ph == "s") {
      flows[e.at("id")].first++;
      flow_start[e.at("id")] = ts;
    } else if (ph == "f" || ph == "t") {
      if (ph == "f") flows[e.at("id")].second++;
      EXPECT_GE(ts, flow_start[e.at("id")]) << "a flow's steps follow its start: " << e.dump();
      flow_processes[e.at("id")].insert(pid);
    } else {
      EXPECT_TRUE(ph == "i" || ph == "C") << e.dump();
    }
  }
  EXPECT_GT(completes, 100u);
  for (const auto& t : used_threads) EXPECT_TRUE(named_threads.count(t)) << t.first << "/" << t.second;
  for (auto& [thread, list] : spans) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::vector<double> open;
    for (const auto& [a, b] : list) {
      while (!open.empty() && open.back() <= a + 1e-6) open.pop_back();
      EXPECT_TRUE(open.empty() || b <= open.back() + 1e-6)
          << "thread " << thread.first << "/" << thread.second << ": a span from " << a << " to " << b
          << " us crosses the end of the one it began in (" << open.back() << " us)";
      open.push_back(b);
    }
  }
  for (const auto& [id, count] : flows) {
    EXPECT_EQ(count, std::make_pair(1, 1)) << "flow " << id;
    if (to_the_peer) {
      EXPECT_EQ(flow_processes[id], (std::set<int>{1, 2, 1000})) << "flow " << id;
    } else {
      EXPECT_TRUE(flow_processes[id].count(1000)) << "flow " << id << " never reaches the air";
    }
  }
  return flows.size();
}
