/*
 * Turns Intel HEX text into runs of bytes at linear addresses and compares such runs with a memory
 * read one byte at a time. The built-in texts go through the same parser, once, on the first call
 * that asks for them, and the decoded image is then shared.
 */
#include "hex_image.h"

#include <cctype>

extern const uint8_t CardLoaderImageText[];
extern const uint32_t CardLoaderImageTextLength;
extern const uint8_t CardMainImageText[];
extern const uint32_t CardMainImageTextLength;

namespace emu {

uint32_t HexImage::data_bytes() const {
  uint32_t n = 0;
  for (const Run& r : records) n += static_cast<uint32_t>(r.bytes.size());
  return n;
}

// Runs are compared in text order, so the address returned is the first mismatch in the text, not
// necessarily the lowest; an image with no records differs nowhere.
std::optional<uint32_t> HexImage::first_difference(const std::function<uint8_t(uint32_t)>& read_byte) const {
  for (const Run& r : records) {
    for (size_t i = 0; i < r.bytes.size(); i++) {
      if (read_byte(r.address + static_cast<uint32_t>(i)) != r.bytes[i]) return r.address + static_cast<uint32_t>(i);
    }
  }
  return std::nullopt;
}

bool HexImage::intact(const std::function<uint8_t(uint32_t)>& read_byte) const {
  return !first_difference(read_byte).has_value();
}

std::optional<HexImage> parse_hex_image(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<HexImage> {
    if (error) *error = why;
    return std::nullopt;
  };
  HexImage img;
  uint32_t segment = 0;
  size_t i = 0;
  int record_no = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n' || c == ' ') { i++; continue; }
    if (c != ':') return fail("record " + std::to_string(record_no) + " does not start with ':'");
    i++;
    std::vector<uint8_t> b;
    // Takes digit pairs only; a leftover single digit ends the record and then fails as a bad
    // start of the next.
    while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) &&
           std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      b.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
    // Five bytes frame the data: count, two of offset, type and checksum. A count of 3 therefore
    // needs 8 bytes.
    if (b.size() < 5 || b.size() != size_t{b[0]} + 5) return fail("record " + std::to_string(record_no) + " has a bad length");
    // The checksum byte is included, so a good record sums to 0 modulo 256.
    uint8_t sum = 0;
    for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
    if (sum != 0) return fail("record " + std::to_string(record_no) + " has a bad checksum");
    uint16_t offset = static_cast<uint16_t>(b[1] << 8 | b[2]);
    const uint8_t* d = b.data() + 4;
    switch (b[3]) {
      // The segment holds until the next type 2 record: segment 0x1000 with offset 0x0020 loads at
      // 0x10020.
      case 0: img.records.push_back({segment * 16 + offset, std::vector<uint8_t>(d, d + b[0])}); break;
      // Text after the end record is not looked at; text that runs out without one is accepted
      // too.
      case 1: return img;
      case 2:
        if (b[0] < 2) return fail("short segment record");
        segment = static_cast<uint32_t>(d[0] << 8 | d[1]);
        break;
      case 3:
        if (b[0] < 4) return fail("short start record");
        img.start_cs = static_cast<uint16_t>(d[0] << 8 | d[1]);
        img.start_ip = static_cast<uint16_t>(d[2] << 8 | d[3]);
        img.has_start = true;
        break;
      default: break;
    }
    record_no++;
  }
  return img;
}

std::string_view builtin_loader_text() {
  return {reinterpret_cast<const char*>(CardLoaderImageText), CardLoaderImageTextLength};
}
std::string_view builtin_main_text() {
  return {reinterpret_cast<const char*>(CardMainImageText), CardMainImageTextLength};
}
const HexImage& builtin_loader() {
  static const HexImage img = *parse_hex_image(builtin_loader_text());
  return img;
}
const HexImage& builtin_main() {
  static const HexImage img = *parse_hex_image(builtin_main_text());
  return img;
}

}  // namespace emu
