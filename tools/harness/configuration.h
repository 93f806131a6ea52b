// The registry files the commands read (.reg, REGEDIT4 or regedit's UTF-16LE form), and what a
// run says about the values in them that the adapter did not take as written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {
class Host;
class Registry;
}  // namespace host

// An address as "02:00:5A:00:00:01".
std::string Hex(const uint8_t* bytes, int n);
// Reads a .reg file (REGEDIT4 or regedit's UTF-16LE form); false with the path and the reason.
bool ReadRegFile(const std::string& path, host::Registry* file, std::string* error);
// Reads a .reg file into the host's registry, saying why on stderr when it cannot; the file's own
// keys and values go to `file` when given.
bool LoadRegFile(host::Registry& registry, const std::string& path, const char* command,
                 host::Registry* file = nullptr);
// Names on stderr each key of the file that holds values and that no adapter read, each value
// under a key an adapter read that it did not ask for (with the nearest name it did ask for), and
// each value the adapter cannot take as written (a number too wide for its attribute, text where
// it reads a number or a number where it reads text, text longer than it keeps). With a station
// key, every value of the file counts as that key's (demo and net lay a file out so). Returns the
// same warnings, each a line without the command's name, for a JSON report to carry.
std::vector<std::string> ReportConfiguration(const host::Registry& file, const host::Host& h, const std::string& path,
                         const char* command, const std::string& station_key = "");
