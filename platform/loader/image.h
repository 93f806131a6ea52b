// The driver's shipped PE32 image, loaded into the 32-bit host: sections mapped, base relocations
// applied, imports bound by name to the host's own NDIS, HAL and kernel services, and the image's
// direct port instructions (IN and OUT, which trap in a user-mode process) served by the running
// machine's bus. The 64-bit host cannot run 32-bit code and refuses every image.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

struct LoadedImage {
  std::string path;
  uint8_t* base = nullptr;  // where the image is mapped
  uint32_t size = 0;        // SizeOfImage
  uint32_t preferred_base = 0;
  PDRIVER_ENTRY entry = nullptr;
  uint32_t relocations = 0;  // HIGHLOW fixups applied
  std::vector<std::string> imports;
  struct Section {
    std::string name;
    uint32_t rva, size;
    bool writable, executable;
  };
  std::vector<Section> sections;
  // The image's own symbols (its COFF symbol table, when it was not stripped), by their names in
  // the table (C names carry a leading underscore), at their loaded addresses.
  std::map<std::string, uint8_t*> symbols;
};

// The loaded address of a C-named symbol of the image (its "_name"), or null.
void* ImageSymbol(const LoadedImage& image, const std::string& c_name);

// Why a file cannot be run: the reason names the first thing wrong (an import the host lacks, a
// section outside the file, ...). Returns false and leaves *error set.
bool LoadDriverImage(const std::string& path, LoadedImage* image, std::string* error);
// Reads an image file whole, refusing one above the size a driver image can have.
bool ReadDriverImageFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
// Every check LoadDriverImageBytes makes (headers, sections, the entry point, relocations,
// imports against the host's services, the symbol table), without mapping or running anything:
// the same answer at either width. False with the first thing wrong, in one bounded line.
bool CheckDriverImageBytes(const std::vector<uint8_t>& file, std::string* error);
// The same as LoadDriverImage from bytes already read.
bool LoadDriverImageBytes(const std::vector<uint8_t>& file, LoadedImage* image, std::string* error);
// Unmaps an image loaded above; its code must not be running.
void UnloadDriverImage(LoadedImage* image);
// Registers the image's writable sections with the host's verifier as the driver's static data.
void RegisterImageData(Host& h, const LoadedImage& image);
// True in a build that can run the image (32-bit x86).
bool ImagesRunHere();

}  // namespace host
