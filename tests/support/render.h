// An SVG drawn by a real renderer (rsvg-convert) to a PNG, and the PNG's size as its header says.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "tap.h"

inline bool RendererAvailable(const char* tool = "rsvg-convert") {
  std::string output;
  return tap::RunProgram({tool, "--version"}, &output) == 0;
}

// Renders svg to png; false (with the renderer's words in *output) when it refused the file.
inline bool RenderSvg(const std::string& svg, const std::string& png, uint32_t* width, uint32_t* height,
                      std::string* output) {
  if (tap::RunProgram({"rsvg-convert", svg, "-o", png}, output) != 0) return false;
  // A PNG's IHDR holds its width and height, big-endian, at bytes 16 and 20.
  std::ifstream p(png, std::ios::binary);
  unsigned char header[24] = {};
  p.read(reinterpret_cast<char*>(header), sizeof header);
  *width = uint32_t{header[16]} << 24 | uint32_t{header[17]} << 16 | uint32_t{header[18]} << 8 | header[19];
  *height = uint32_t{header[20]} << 24 | uint32_t{header[21]} << 16 | uint32_t{header[22]} << 8 | header[23];
  return p.good();
}
