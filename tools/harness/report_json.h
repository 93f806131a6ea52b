// The JSON documents the commands write, in one vocabulary (docs/json.md): every document names
// its schema (docs/schema/NAME.schema.json) by the schema's $id in "schema"; keys are snake_case;
// times are milliseconds with _ms in the key; a station is its letter ("A"); a mode is
// "infrastructure" or "ad_hoc"; counts are numbers; what a run warns of is in "warnings".
// The parts that several reports share are written here, once.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger.h"
#include "medium.h"
#include "scenario.h"
#include "timeline.h"

namespace report_json {

// A document of this report kind ("demo", "up", ...): {"schema": its schema's $id}.
nlohmann::json Document(const std::string& report);
std::string SchemaId(const std::string& report);
// "station A", "A driver" -> "A".
std::string StationLetterOf(const std::string& name);
const char* Mode(bool adhoc);
// Text as a report holds it: lines end with LF.
std::string Lines(std::string text);
// The whole run's air.
nlohmann::json Air(const emu::AirStats& air);
// The ledger's account of the frames; the access point's drops when there is one.
nlohmann::json Frames(const LedgerSummary& l, bool through_access_point);
// A station of a scenario: its letter, MAC address, bring-up, counters and card output.
nlohmann::json Station(const StationResult& s);
// The per-frame time budget, a line per sending station and size range.
nlohmann::json Budget(const std::vector<BudgetLine>& lines);
// The verifier's findings, one text each.
nlohmann::json Texts(const std::vector<std::string>& texts);

}  // namespace report_json
