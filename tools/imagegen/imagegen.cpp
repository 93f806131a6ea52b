#include "imagegen.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace imagegen {

namespace {

// splitmix64: a small fixed generator so the images never depend on the library's.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

class Writer {
 public:
  void record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(data.size()),
                  static_cast<unsigned>(address), static_cast<unsigned>(type));
    text_ += head;
    for (uint8_t b : data) {
      char h[3];
      std::snprintf(h, sizeof h, "%02X", b);
      text_ += h;
      sum = static_cast<uint8_t>(sum + b);
    }
    char c[3];
    std::snprintf(c, sizeof c, "%02X", static_cast<uint8_t>(0x100 - sum) & 0xFF);
    text_ += c;
  }
  void segment(uint16_t seg) { record(2, 0, {static_cast<uint8_t>(seg >> 8), static_cast<uint8_t>(seg)}); }
  void start(uint16_t cs, uint16_t ip) {
    record(3, 0, {static_cast<uint8_t>(cs >> 8), static_cast<uint8_t>(cs), static_cast<uint8_t>(ip >> 8),
                  static_cast<uint8_t>(ip)});
  }
  // Data of one segment from `offset`, at most 16 bytes a record.
  void data(uint16_t offset, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 16) {
      size_t n = bytes.size() - i < 16 ? bytes.size() - i : 16;
      record(0, static_cast<uint16_t>(offset + i),
             std::vector<uint8_t>(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + n)));
    }
  }
  std::string finish() {
    record(1, 0, {});
    return text_;
  }

 private:
  std::string text_;
};

// Bytes that read like code, with an identifying header at the front: a short jump over the text.
std::vector<uint8_t> body(Rng& rng, size_t n, const char* header) {
  std::vector<uint8_t> out;
  if (header) {
    std::string h = header;
    out.push_back(0xEB);
    out.push_back(static_cast<uint8_t>(h.size() + 1));
    for (char c : h) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  while (out.size() < n) out.push_back(static_cast<uint8_t>(rng.next() >> 56));
  out.resize(n);
  return out;
}

}  // namespace

std::string loader_image() {
  Rng rng{0x4C4F4144};  // "LOAD"
  Writer w;
  // The loader body, then two small data words, then the entry stub the start vector jumps to.
  w.segment(0x0100);
  w.data(0x0000, body(rng, 0x511, "WAVHOP FHSS LOADER 1.00"));
  w.segment(0x0151);
  w.data(0x0002, body(rng, 2, nullptr));
  w.segment(0x0152);
  w.data(0x0000, body(rng, 4, nullptr));
  w.segment(0x0FF0);
  // Entry at 0FF0:0000: a far jump to the loader body at 0100:0000, then its name.
  std::vector<uint8_t> stub = {0xEA, 0x00, 0x00, 0x00, 0x01};
  for (char c : std::string("WAVHOP LOADER ENTRY 1.00")) stub.push_back(static_cast<uint8_t>(c));
  while (stub.size() < 33) stub.push_back(0x90);
  w.data(0x0000, stub);
  w.start(0x0FF0, 0x0000);
  return w.finish();
}

std::string main_image() {
  Rng rng{0x4D41494E};  // "MAIN"
  constexpr int kBlocks = 55;
  constexpr int kRuns = 13;
  constexpr uint32_t kFirst = 0x00400;
  constexpr uint32_t kLastStart = 0x3B000;
  constexpr uint32_t kLastLength = 0x882;           // up to 0x3B881
  constexpr uint32_t kDataBytes = 114388;
  constexpr uint32_t kRecords = 7173;
  constexpr uint32_t kSpan = kLastStart + kLastLength - kFirst;

  // Block lengths: 16 * records - shortfall, so that records and bytes both come out exact.
  uint32_t last_records = (kLastLength + 15) / 16;
  uint32_t shortfall = kRecords * 16 - kDataBytes - (last_records * 16 - kLastLength);
  uint32_t records_left = kRecords - last_records;
  std::vector<uint32_t> recs(kBlocks - 1), pads(kBlocks - 1);
  uint32_t rsum = 0, psum = 0;
  for (int i = 0; i < kBlocks - 1; i++) {
    recs[i] = 60 + rng.below(140);
    pads[i] = rng.below(14);
    rsum += recs[i];
    psum += pads[i];
  }
  // Even out the sums to the exact totals, a unit at a time, round the blocks.
  for (int i = 0; rsum != records_left; i = (i + 1) % (kBlocks - 1)) {
    if (rsum < records_left) { recs[i]++; rsum++; }
    else if (recs[i] > 20) { recs[i]--; rsum--; }
  }
  for (int i = 0; psum != shortfall; i = (i + 1) % (kBlocks - 1)) {
    if (psum < shortfall && pads[i] < 15) { pads[i]++; psum++; }
    else if (psum > shortfall && pads[i] > 0) { pads[i]--; psum--; }
  }
  std::vector<uint32_t> len(kBlocks);
  for (int i = 0; i < kBlocks - 1; i++) len[i] = recs[i] * 16 - pads[i];
  len[kBlocks - 1] = kLastLength;

  // Twelve gaps close the runs; the last gap falls right before the last block, so it starts
  // exactly at 3B00:0000.
  std::vector<bool> gap_after(kBlocks, false);
  int gaps = 0;
  gap_after[kBlocks - 2] = true;
  gaps++;
  while (gaps < kRuns - 1) {
    uint32_t b = rng.below(kBlocks - 3);
    if (!gap_after[b]) { gap_after[b] = true; gaps++; }
  }
  uint32_t gap_total = kSpan - kDataBytes;
  std::vector<uint32_t> gap(kBlocks, 0);
  uint32_t given = 0;
  int seen = 0;
  for (int i = 0; i < kBlocks - 1; i++) {
    if (!gap_after[i]) continue;
    seen++;
    gap[i] = seen == kRuns - 1 ? gap_total - given : gap_total / (kRuns - 1) - 2000 + rng.below(4000);
    given += gap[i];
  }

  Writer w;
  uint32_t at = kFirst;
  for (int i = 0; i < kBlocks; i++) {
    uint16_t seg = static_cast<uint16_t>(at >> 4);
    w.segment(seg);
    w.data(static_cast<uint16_t>(at - (uint32_t{seg} << 4)),
           body(rng, len[i], i == 0 ? "WAVHOP FHSS MAC FIRMWARE 3.00" : nullptr));
    at += len[i] + gap[i];
  }
  w.start(0x0040, 0x0000);
  return w.finish();
}

}  // namespace imagegen
