// A walk over one firmware image text with the driver's own Intel HEX reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct ImageSummary {
  std::map<int32_t, uint32_t> types;  // record type -> count
  uint32_t records = 0;
  uint32_t data_bytes = 0;
  uint32_t text_length = 0;  // characters of the records walked
  std::vector<uint16_t> segments;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // contiguous load ranges, first and last byte
  bool has_start = false;
  uint16_t start_cs = 0, start_ip = 0;
  int32_t error = 0;          // the reader's code at the record where it stopped, 0 if none
  uint32_t error_record = 0;  // 1-based
  std::string error_text;
};

// The text must end with 0xFF (the reader's end mark).
ImageSummary SummarizeImage(const uint8_t* text);
std::string FormatImageSummary(const ImageSummary& s);
