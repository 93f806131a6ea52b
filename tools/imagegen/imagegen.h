// The emulated card's two firmware images, generated once and kept as Intel HEX text in
// driver/firmware/images/. Deterministic: the same output every run.
#pragma once

#include <string>

namespace imagegen {

// Records back to back, upper-case, no line breaks, no trailing newline.
std::string loader_image();
std::string main_image();

}  // namespace imagegen
