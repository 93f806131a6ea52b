// The emulator's own reading of an Intel HEX firmware image: the bytes it loads where, and its
// start address. Independent of the driver's reader, so the card can check what the driver wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct HexImage {
  struct Run {
    uint32_t address;  // linear byte address (segment * 16 + offset)
    std::vector<uint8_t> bytes;
  };
  std::vector<Run> records;  // one per data record, in text order
  uint16_t start_cs = 0;
  uint16_t start_ip = 0;
  bool has_start = false;

  uint32_t start_linear() const { return uint32_t{start_cs} * 16 + start_ip; }
  uint32_t data_bytes() const;
  // True when every byte of the image stands at its address in memory.
  bool intact(const std::function<uint8_t(uint32_t)>& read_byte) const;
  // The address of the first byte that differs, if any.
  std::optional<uint32_t> first_difference(const std::function<uint8_t(uint32_t)>& read_byte) const;
};

// Decodes records ':'-separated or one per line; nullopt with a reason on a malformed text.
std::optional<HexImage> parse_hex_image(std::string_view text, std::string* error = nullptr);

// The built-in images of the emulated card (the texts in driver/firmware/images).
std::string_view builtin_loader_text();
std::string_view builtin_main_text();
const HexImage& builtin_loader();
const HexImage& builtin_main();

}  // namespace emu
