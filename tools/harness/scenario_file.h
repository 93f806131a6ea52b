// Scenario files: a world described in TOML (docs/scenario.md) — the stations and their
// configuration files, the access points, the air between them (loss and corruption per link,
// pairs that cannot hear each other), the traffic — read into the options of a Scenario.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

// The most stations a scenario may have (the ledger names a sender in one byte, and every station
// is a machine with its own card on the bus).
constexpr uint32_t kMaxScenarioStations = 200;
constexpr uint32_t kMaxScenarioAccessPoints = 16;

// Reads the file into `o` over what it holds (what the file leaves out keeps its value). The
// stations' .reg files are named relative to the scenario file's folder. False with the reason,
// its line and column where the file has them ("world.toml:7:1: ..."); `o` is then unchanged.
bool ReadScenarioFile(const std::string& path, ScenarioOptions* o, std::string* error);

// Each link of the world in words ("A and C do not hear each other", "B to AP1: loss 10%").
std::vector<std::string> DescribeLinks(const ScenarioOptions& o);
