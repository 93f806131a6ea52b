// The driver a run loads: the one linked into this program, or the shipped PE32 image read from a
// file (32-bit build only) and loaded afresh for each run, as the target loads a driver.
#pragma once

#include <string>
#include <vector>

#include "loader/image.h"
#include "scenario.h"

class DriverImage {
 public:
  // Reads the image and checks that it loads; false with the reason (the 64-bit build refuses).
  bool open(const std::string& path, std::string* error);
  bool linked() const { return bytes_.empty(); }
  // Loads a fresh copy and points the options (and the bring-up report's trace ring) at it; the
  // linked driver leaves them as they are.
  bool load(ScenarioOptions* o, std::string* error);
  // The same for a host the caller drives itself: the entry to load (the linked DriverEntry when
  // no image was opened), the image's data registered with the host's verifier.
  bool load_into(host::Host& h, PDRIVER_ENTRY* entry, std::string* error);
  // A C-named symbol of the loaded image (null without one, or with the linked driver).
  void* symbol(const char* c_name) const;
  // Reads the option of the commands that take --image: opens the file, or says why not (with the
  // command's name) and returns false.
  bool open_for(const char* command, const std::string& path);
  // Unmaps the copy loaded last; the trace ring view goes back to the linked driver's.
  void unload();
  ~DriverImage() { unload(); }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
  host::LoadedImage loaded_;
};
