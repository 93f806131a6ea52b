// The driver's trace rings, saved to a file and decoded into readable events.
#pragma once

#include <string>
#include <vector>

// Writes the trace ring and the control-value ring (with their indices) as text.
bool SaveTraceRings(const std::string& path);
// Decodes a saved file, or the rings in memory when path is empty; false with a reason on error.
bool DecodeTraceRings(const std::string& path, std::vector<std::string>* events, std::string* error);
