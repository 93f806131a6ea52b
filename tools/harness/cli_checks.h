// Strict reading of numbers and files for the wavhop command: a value is taken whole and within
// its type's range or refused with the range in the message; a file is opened before any work.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Exit statuses of every subcommand (also in `wavhop --help` and the README).
constexpr int EXIT_DONE = 0;       // the run did what was asked; every frame accounted for
constexpr int EXIT_BROKEN = 1;     // the driver misbehaved: a verifier violation, resources left, a card error
constexpr int EXIT_USAGE = 2;      // bad input: an option, a value or a file
constexpr int EXIT_NOT_DONE = 3;   // the run could not do what was asked (an adapter not up, frames not delivered)
constexpr int EXIT_LEDGER = 4;     // the ledger found frames lost, duplicated, corrupted or never completed
constexpr int EXIT_REFUSED = 5;    // a request was refused (a private request answered with Length 0)
constexpr int EXIT_COMMAND_FAILED = 6;  // net: the command it ran exited with a status other than 0
constexpr int EXIT_COMMAND_KILLED = 7;  // net: the command it ran was ended by a signal it did not send
extern const char* const kExitStatusHelp;
// The exit-status paragraph of one command: only the statuses it can give, each with its meaning.
std::string ExitStatusHelp(std::initializer_list<int> statuses);

// A whole number, decimal or 0x hexadecimal, from min to max; false with the reason.
bool ParseUnsigned(const std::string& text, uint64_t min, uint64_t max, uint64_t* value, std::string* error);
// A finite real number from min to max.
bool ParseReal(const std::string& text, double min, double max, double* value, std::string* error);

// The candidate nearest to `word` (letter case ignored) within a small edit distance, for a
// "did you mean" after a near miss; empty when none is near.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// Opens (creating) a file that a run will write, before the run; false with the path and the
// system's reason.
bool CheckWritable(const std::string& path, std::string* error);
// The wall-clock time a run's capture counts its virtual time from: now, or SOURCE_DATE_EPOCH
// (seconds) when it is set, for a capture that comes out the same byte for byte.
uint64_t CaptureEpochNs();
// A capture to the standard output: "-" or /dev/stdout.
bool IsStandardOutput(const std::string& path);
// For a capture to the standard output: the capture takes the standard output (a new descriptor
// for it, whose /dev/fd path is returned) and what the run prints there goes to the standard error
// from now on, so that the stream a reader such as `wireshark -k -i -` takes holds the capture
// alone. Any other path is returned as it is.
std::string TakeStandardOutputForCapture(const std::string& path);
// Removes the files CheckWritable created that are still empty: a refused run leaves none behind.
void RemoveFilesOfARefusedRun();
// Checks that a file a run will read is a readable regular file.
bool CheckReadable(const std::string& path, std::string* error);
