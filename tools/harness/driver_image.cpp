/*
 * Keeps the bytes of one driver image and maps a fresh copy of them for each run. The opening step
 * reads the bytes and tries them once; each later load unmaps the previous copy, then hands the
 * new entry point and writable data to the run. An empty byte buffer stands for the linked driver,
 * which is why every failed opening clears it. The trace ring view is shared by the whole program
 * and follows whichever copy is mapped.
 */
#include "driver_image.h"

#include <cstdio>

#include "bringup_report.h"
#include "miniport/miniport.h"

bool DriverImage::open(const std::string& path, std::string* error) {
  if (!host::ReadDriverImageFile(path, &bytes_, error)) {
    bytes_.clear();
    return false;
  }
  // The 64-bit build cannot run the image, but checks it all the same: a damaged image is named
  // as such at either width.
  if (!host::ImagesRunHere()) {
    bool sound = host::CheckDriverImageBytes(bytes_, error);
    *error = path + ": " + (sound ? "the image is sound, but this build is 64-bit and cannot run it; use the 32-bit build"
                                  : *error);
    bytes_.clear();
    return false;
  }
  path_ = path;
  host::LoadedImage probe;
  // A trial load, unmapped again below, so that an image that cannot be loaded is refused here and
  // not at the first run.
  if (!host::LoadDriverImageBytes(bytes_, &probe, error)) {
    *error = path + ": " + *error;
    bytes_.clear();
    return false;
  }
  host::UnloadDriverImage(&probe);
  return true;
}

bool DriverImage::load(ScenarioOptions* o, std::string* error) {
  if (linked()) return true;
  // Addresses taken from the earlier copy (entry, data ranges, symbols) are stale from here on.
  unload();
  if (!host::LoadDriverImageBytes(bytes_, &loaded_, error)) {
    *error = path_ + ": " + *error;
    return false;
  }
  o->driver_entry = loaded_.entry;
  o->driver_data.clear();
  for (const host::LoadedImage::Section& s : loaded_.sections) {
    // With base 0x10000 and rva 0x3000 the range starts at 0x13000.
    if (s.writable) o->driver_data.push_back({loaded_.base + s.rva, s.size});
  }
  auto* ring = static_cast<const uint8_t*>(host::ImageSymbol(loaded_, "TraceRing"));
  auto* index = static_cast<const uint16_t*>(host::ImageSymbol(loaded_, "TraceIndex"));
  auto* control = static_cast<const uint16_t*>(host::ImageSymbol(loaded_, "ControlRing"));
  auto* control_index = static_cast<const uint16_t*>(host::ImageSymbol(loaded_, "ControlIndex"));
  // The view needs both ring and index; the control pair may be null. Otherwise it is emptied, so
  // the linked driver's ring is not shown for an image.
  if (ring != nullptr && index != nullptr) DriverTraceRing() = TraceRingView{ring, index, control, control_index};
  else DriverTraceRing() = TraceRingView{nullptr, nullptr};
  return true;
}

bool DriverImage::load_into(host::Host& h, PDRIVER_ENTRY* entry, std::string* error) {
  ScenarioOptions o;
  if (!load(&o, error)) return false;
  *entry = o.driver_entry != nullptr ? o.driver_entry : DriverEntry;
  for (const auto& [p, n] : o.driver_data) h.verifier().add_driver_data(p, n);
  return true;
}

void* DriverImage::symbol(const char* c_name) const {
  return loaded_.base != nullptr ? host::ImageSymbol(loaded_, c_name) : nullptr;
}

bool DriverImage::open_for(const char* command, const std::string& path) {
  if (path.empty()) return true;
  std::string error;
  if (open(path, &error)) return true;
  std::fprintf(stderr, "%s: %s\n", command, error.c_str());
  return false;
}

void DriverImage::unload() {
  if (loaded_.base == nullptr) return;
  host::UnloadDriverImage(&loaded_);
  DriverTraceRing() = LinkedTraceRing();
}
