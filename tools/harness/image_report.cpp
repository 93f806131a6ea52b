/*
 * Walks a firmware text record by record with the driver's own reader and gathers counts, load
 * ranges, segments and the start address, then prints them as a text report. The walk ends at the
 * end record, at the first record the reader rejects, or when the reader has no more. Formatting
 * works from the summary alone.
 */
#include "image_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/adapter.h"
#include "firmware/hex.h"

ImageSummary SummarizeImage(const uint8_t* text) {
  ImageSummary s;
  // The reader keeps its position and the parsed fields in the adapter record, so a zeroed one is
  // enough to run it.
  auto rec = std::make_unique<ADAPTER_RECORD>();
  std::memset(rec.get(), 0, sizeof(ADAPTER_RECORD));
  ADAPTER_RECORD* a = rec.get();
  uint16_t segment = 0;
  HexStartWalk(a, text);
  while (char* r = HexNextRecord(a)) {
    // Counted before parsing, so a rejected record is included and its number equals the count so
    // far.
    s.text_length += static_cast<uint32_t>(std::strlen(r));
    s.records++;
    int32_t code = HexParseRecord(a);
    if (code != HEX_OK) {
      s.error = code;
      s.error_record = s.records;
      s.error_text = r;
      break;
    }
    s.types[a->HexRecordType]++;
    if (a->HexRecordType == HEX_TYPE_DATA && a->HexDataCount > 0) {
      // Segment 0x1000 and record address 0x0010 give 0x10010. The segment holds for all data
      // records until the next segment record.
      uint32_t lo = segment * 16u + static_cast<uint32_t>(a->HexRecordAddress);
      uint32_t hi = lo + static_cast<uint32_t>(a->HexDataCount) - 1;
      s.data_bytes += static_cast<uint32_t>(a->HexDataCount);
      // Only the latest range can grow: 0x100-0x10F followed by data at 0x110 becomes one range,
      // while a gap, an overlap or a step back starts a new one.
      if (!s.runs.empty() && s.runs.back().second + 1 == lo) s.runs.back().second = hi;
      else s.runs.emplace_back(lo, hi);
    } else if (a->HexRecordType == HEX_TYPE_SEGMENT && a->HexDataCount >= 2) {
      // High byte first: 0x12, 0x34 give 0x1234.
      segment = static_cast<uint16_t>(a->HexData[0] << 8 | a->HexData[1]);
      s.segments.push_back(segment);
    } else if (a->HexRecordType == HEX_TYPE_START && a->HexDataCount >= 4) {
      s.has_start = true;
      s.start_cs = static_cast<uint16_t>(a->HexData[0] << 8 | a->HexData[1]);
      s.start_ip = static_cast<uint16_t>(a->HexData[2] << 8 | a->HexData[3]);
    } else if (a->HexRecordType == HEX_TYPE_END) {
      break;
    }
  }
  return s;
}

namespace {

__attribute__((format(printf, 2, 3))) void Appendf(std::string& out, const char* fmt, ...) {
  // Longer text is cut to 159 characters, so each call should stay within one short line.
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  out += line;
}

}  // namespace

std::string FormatImageSummary(const ImageSummary& s) {
  static const char* names[] = {"data", "end of file", "extended segment", "start segment"};
  std::string out;
  Appendf(out, "records          %u\n", s.records);
  for (auto& [type, n] : s.types)
    Appendf(out, "  type %d %-17s %u\n", type, type >= 0 && type < 4 ? names[type] : "(ignored)", n);
  Appendf(out, "data bytes       %u\n", s.data_bytes);
  Appendf(out, "text length      %u characters\n", s.text_length);
  Appendf(out, "segments         %zu", s.segments.size());
  if (!s.segments.empty()) Appendf(out, " (0x%04X .. 0x%04X)", s.segments.front(), s.segments.back());
  out += "\n";
  Appendf(out, "load ranges      %zu\n", s.runs.size());
  for (auto& [lo, hi] : s.runs) Appendf(out, "  0x%05X-0x%05X  %u bytes\n", lo, hi, hi - lo + 1);
  if (s.has_start) Appendf(out, "start            %04X:%04X (linear 0x%05X)\n", s.start_cs, s.start_ip,
                       s.start_cs * 16u + s.start_ip);
  else out += "start            none\n";
  if (s.error) Appendf(out, "reader error     %d at record %u: %.60s\n", s.error, s.error_record, s.error_text.c_str());
  return out;
}
