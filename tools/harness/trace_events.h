// A run's timeline in the Trace Event Format (the JSON that Perfetto and chrome://tracing open):
// a process per station and one for the air, a thread per lane (more where a lane's items
// overlap without nesting, as two processors' work for one driver does), complete events for
// calls, port I/O, stalls, requests and exchanges, instants for sends, completions and
// indications, a counter of the air's exchanges, and a flow from each packet's send to its
// completion. Times are virtual microseconds.
#pragma once

#include <string>

#include "machine/timeline.h"

// Writes the document; false with the reason.
bool WriteTraceEvents(const host::Timeline& timeline, const std::string& path, std::string* error);
