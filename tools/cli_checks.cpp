/*
 * Turns option text into bounded numbers and tests file paths, reporting a bad value as a sentence
 * for the user. The parsers and path checks return false with the reason in *error, and leave
 * *error alone on success. The two validator factories wrap the parsers for CLI11, so an option is
 * refused with the same wording as a direct call.
 */
#include "cli_checks.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

const char* const kExitStatusHelp =
    "Exit status: 0 the run did what was asked and every frame was accounted for; 1 the driver\n"
    "misbehaved (a verifier violation, resources left, a card error); 2 bad input (an option, a value\n"
    "or a file); 3 the run could not do what was asked (an adapter did not come up, frames were not\n"
    "delivered, an image was refused); 4 the ledger found frames lost, duplicated, corrupted or never\n"
    "completed (swarm: a seed failed); 5 a request was refused; 6 (net) the command it ran exited\n"
    "with a status other than 0; 7 (net) that command was ended by a signal the run did not send\n"
    "(the run's own --for or Ctrl-C ending it is 0).";

bool ParseUnsigned(const std::string& text, uint64_t min, uint64_t max, uint64_t* value, std::string* error) {
  std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  // The size test leaves a bare "0x" to the decimal branch, where the x is refused. A leading zero
  // does not mean octal: "010" is 10.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // Checked before converting because strtoull itself would skip leading spaces and accept a sign,
  // wrapping "-1" to a huge value.
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
    *error = "'" + text + "' is not " + range;
    return false;
  }
  // strtoull sets errno on overflow but never clears it. For 2^64 it returns the largest value,
  // which a max of 2^64-1 would let through without the ERANGE test.
  errno = 0;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno == ERANGE || v < min || v > max) {
    *error = "'" + text + "' is outside the range: " + range;
    return false;
  }
  *value = v;
  return true;
}

bool ParseReal(const std::string& text, double min, double max, double* value, std::string* error) {
  char range[96];
  std::snprintf(range, sizeof range, "a number from %g to %g", min, max);
  char* end = nullptr;
  errno = 0;
  double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text, so "1.5x" is refused; isfinite refuses "inf"
  // and "nan", which strtod accepts.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
    *error = "'" + text + "' is not " + range;
    return false;
  }
  if (v < min || v > max) {
    *error = "'" + text + "' is outside the range: " + range;
    return false;
  }
  *value = v;
  return true;
}

CLI::Validator UnsignedIn(uint64_t min, uint64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) {
        uint64_t v;
        std::string error;
        // CLI11 takes an empty string as acceptance and any other as the error message.
        return ParseUnsigned(text, min, max, &v, &error) ? std::string() : error;
      },
      "UINT in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

CLI::Validator RealIn(double min, double max) {
  return CLI::Validator(
      [min, max](std::string& text) {
        double v;
        std::string error;
        return ParseReal(text, min, max, &v, &error) ? std::string() : error;
      },
      "NUMBER in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

bool CheckWritable(const std::string& path, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *error = path + ": is a directory";
    return false;
  }
  // Append mode keeps an existing file's contents, but creates an absent file, which stays behind
  // empty.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

bool CheckReadable(const std::string& path, std::string* error) {
  std::error_code ec;
  // Tested first because on Linux opening a directory for reading can succeed.
  if (std::filesystem::is_directory(path, ec)) {
    *error = path + ": is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
