// Writes the emulated card's firmware images: wavhop-gen-images DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "imagegen.h"

// Both images are built before the first file is opened. DIR must already exist, as a file stream
// creates no directories.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wavhop-gen-images DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  for (auto [name, text] : {std::pair{"loader.hex", imagegen::loader_image()},
                            std::pair{"main.hex", imagegen::main_image()}}) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << text;
    // A failed open also leaves the stream failed, so this one test covers it.
    if (!out) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name);
      return 1;
    }
    std::printf("%s: %zu characters\n", name, text.size());
  }
  return 0;
}
