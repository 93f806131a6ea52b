/*
 * Checks a 32-bit PE driver image and, in an i386 build, maps it, relocates it, binds its imports
 * and serves its port instructions. The checks in ReadHeaders and ReadSections come first, and the
 * later steps rely on them. CheckDriverImageBytes runs the steps on a private copy;
 * LoadDriverImageBytes calls it before mapping, then repeats them on the mapping. Executable
 * ranges go into g_images, which the SIGSEGV handler consults to tell a port access of an image
 * from a real crash. UnloadDriverImage takes those ranges out again before unmapping.
 */
#include "loader/image.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "hal.h"
#include "ndis.h"

namespace host {

namespace {

// Images above this are not a driver of this kind; the file is refused before it is read whole.
constexpr uint64_t kMaxImageFileBytes = 16 * 1024 * 1024;
// Bounds SizeOfImage, and so the memory staged and mapped for one image. With the relocation
// directory held inside that size, the 32-bit sums of the walk over it cannot wrap.
constexpr uint32_t kMaxImageBytes = 16 * 1024 * 1024;

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint16_t kSubsystemNative = 1;
// A padding entry in a relocation block; ApplyRelocations steps over it.
constexpr uint16_t kRelocAbsolute = 0;
// Adds the load delta to a full 32-bit address, the one kind of fixup ApplyRelocations performs.
constexpr uint16_t kRelocHighLow = 3;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;
// What a loader takes at most: the sections a PE image may have, the imports of all modules
// together (the host provides far fewer), the modules an image imports from.
constexpr uint16_t kMaxSections = 96;
constexpr uint32_t kMaxImports = 1024;
constexpr uint32_t kMaxImportModules = 64;
// An image is placed on a 64 KB boundary.
constexpr uint32_t kImageAlignment = 0x10000;
// Names from the file are shown up to this many characters, unprintable bytes as \xNN.
constexpr size_t kShownName = 64;

// The host's services the image may import, by their undecorated names (as the import libraries
// made with --kill-at name them), whatever module they come from.
const std::map<std::string, void*>& HostExports() {
  // Built on the first call and shared by the later ones. The lookup in BindImports is an exact,
  // case-sensitive match, so a service added to the host is refused as an import until it has a
  // line here, and the key must be the name as the image's import table spells it.
  static const std::map<std::string, void*> exports = {
      {"NdisAcquireSpinLock", reinterpret_cast<void*>(&NdisAcquireSpinLock)},
      {"NdisAllocateMemory", reinterpret_cast<void*>(&NdisAllocateMemory)},
      {"NdisAllocateSpinLock", reinterpret_cast<void*>(&NdisAllocateSpinLock)},
      {"NdisCloseConfiguration", reinterpret_cast<void*>(&NdisCloseConfiguration)},
      {"NdisDprAcquireSpinLock", reinterpret_cast<void*>(&NdisDprAcquireSpinLock)},
      {"NdisDprReleaseSpinLock", reinterpret_cast<void*>(&NdisDprReleaseSpinLock)},
      {"NdisFreeMemory", reinterpret_cast<void*>(&NdisFreeMemory)},
      {"NdisFreeSpinLock", reinterpret_cast<void*>(&NdisFreeSpinLock)},
      {"NdisGetCurrentSystemTime", reinterpret_cast<void*>(&NdisGetCurrentSystemTime)},
      {"NdisGetNextBuffer", reinterpret_cast<void*>(&NdisGetNextBuffer)},
      {"NdisInitializeWorkItem", reinterpret_cast<void*>(&NdisInitializeWorkItem)},
      {"NdisInitializeWrapper", reinterpret_cast<void*>(&NdisInitializeWrapper)},
      {"NdisMCancelTimer", reinterpret_cast<void*>(&NdisMCancelTimer)},
      {"NdisMDeregisterInterrupt", reinterpret_cast<void*>(&NdisMDeregisterInterrupt)},
      {"NdisMDeregisterIoPortRange", reinterpret_cast<void*>(&NdisMDeregisterIoPortRange)},
      {"NdisMEthIndicateReceive", reinterpret_cast<void*>(&NdisMEthIndicateReceive)},
      {"NdisMEthIndicateReceiveComplete", reinterpret_cast<void*>(&NdisMEthIndicateReceiveComplete)},
      {"NdisMInitializeTimer", reinterpret_cast<void*>(&NdisMInitializeTimer)},
      {"NdisMQueryInformationComplete", reinterpret_cast<void*>(&NdisMQueryInformationComplete)},
      {"NdisMRegisterInterrupt", reinterpret_cast<void*>(&NdisMRegisterInterrupt)},
      {"NdisMRegisterIoPortRange", reinterpret_cast<void*>(&NdisMRegisterIoPortRange)},
      {"NdisMRegisterMiniport", reinterpret_cast<void*>(&NdisMRegisterMiniport)},
      {"NdisMSendComplete", reinterpret_cast<void*>(&NdisMSendComplete)},
      {"NdisMSetAttributesEx", reinterpret_cast<void*>(&NdisMSetAttributesEx)},
      {"NdisMSynchronizeWithInterrupt", reinterpret_cast<void*>(&NdisMSynchronizeWithInterrupt)},
      {"NdisOpenConfiguration", reinterpret_cast<void*>(&NdisOpenConfiguration)},
      {"NdisQueryBuffer", reinterpret_cast<void*>(&NdisQueryBuffer)},
      {"NdisQueryPacket", reinterpret_cast<void*>(&NdisQueryPacket)},
      {"NdisReadConfiguration", reinterpret_cast<void*>(&NdisReadConfiguration)},
      {"NdisReadNetworkAddress", reinterpret_cast<void*>(&NdisReadNetworkAddress)},
      {"NdisReleaseSpinLock", reinterpret_cast<void*>(&NdisReleaseSpinLock)},
      {"NdisScheduleWorkItem", reinterpret_cast<void*>(&NdisScheduleWorkItem)},
      {"NdisSetTimer", reinterpret_cast<void*>(&NdisSetTimer)},
      {"NdisTerminateWrapper", reinterpret_cast<void*>(&NdisTerminateWrapper)},
      {"NdisUnicodeStringToAnsiString", reinterpret_cast<void*>(&NdisUnicodeStringToAnsiString)},
      {"NdisWriteConfiguration", reinterpret_cast<void*>(&NdisWriteConfiguration)},
      {"KeStallExecutionProcessor", reinterpret_cast<void*>(&KeStallExecutionProcessor)},
      {"READ_PORT_BUFFER_USHORT", reinterpret_cast<void*>(&READ_PORT_BUFFER_USHORT)},
      {"READ_PORT_USHORT", reinterpret_cast<void*>(&READ_PORT_USHORT)},
      {"WRITE_PORT_BUFFER_USHORT", reinterpret_cast<void*>(&WRITE_PORT_BUFFER_USHORT)},
      {"WRITE_PORT_USHORT", reinterpret_cast<void*>(&WRITE_PORT_USHORT)},
      {"DbgPrint", reinterpret_cast<void*>(&DbgPrint)},
      {"ExAllocatePoolWithTag", reinterpret_cast<void*>(&ExAllocatePoolWithTag)},
      {"ExFreePool", reinterpret_cast<void*>(&ExFreePool)},
      {"RtlAnsiStringToUnicodeString", reinterpret_cast<void*>(&RtlAnsiStringToUnicodeString)},
      {"RtlFreeUnicodeString", reinterpret_cast<void*>(&RtlFreeUnicodeString)},
      {"RtlInitAnsiString", reinterpret_cast<void*>(&RtlInitAnsiString)},
      {"RtlQueryRegistryValues", reinterpret_cast<void*>(&RtlQueryRegistryValues)},
      {"RtlWriteRegistryValue", reinterpret_cast<void*>(&RtlWriteRegistryValue)},
  };
  return exports;
}

// Little-endian reads within the file; every read is checked against its length first.
struct Reader {
  // Held by reference: the vector must outlive the Reader and keep its size while one is in use.
  const std::vector<uint8_t>& f;
  // Subtracts instead of adding, so a huge offset or length cannot wrap past the test. In a
  // 100-byte file, 8 bytes at 96 fail because only 4 remain, while 0 bytes at 100 pass.
  bool has(uint64_t at, uint64_t n) const { return at <= f.size() && n <= f.size() - at; }
  // The low byte comes first: bytes 4C 01 give 0x014C.
  uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(f[at] | f[at + 1] << 8); }
  uint32_t u32(uint64_t at) const {
    return static_cast<uint32_t>(f[at]) | static_cast<uint32_t>(f[at + 1]) << 8 |
           static_cast<uint32_t>(f[at + 2]) << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
  }
};

// What ReadHeaders takes from the file for the later steps. sections_at is an offset in the file;
// the fields ending in _rva count from the image's base, wherever it is mapped.
struct Headers {
  uint32_t sections_at = 0;
  uint16_t section_count = 0;
  uint32_t entry_rva = 0, image_base = 0, size_of_image = 0, size_of_headers = 0;
  uint32_t import_rva = 0, import_size = 0, reloc_rva = 0, reloc_size = 0;
};

// Returns false in every case, so a check can set its reason and leave in a single return
// statement; error must not be null.
bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// Sixteen bytes hold the longest result, 0xFFFFFFFF with its NUL, which takes 11.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// A name read from the file as a refusal may show it: bounded, printable.
std::string Shown(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size() && i < kShownName; i++) {
    // Taken as unsigned, since a byte of 0x80 or more can be negative as a plain char and would
    // then print as more than two hex digits.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char text[8];
      // Each such byte becomes four characters, so a shown name is at most 64 * 4 characters plus
      // the three dots.
      std::snprintf(text, sizeof text, "\\x%02X", c);
      out += text;
    }
  }
  if (name.size() > kShownName) out += "...";
  return out;
}

// The order of the checks matters: a range is tested with has() before its fields are read,
// because the Reader's accessors index the file unchecked. The 64 bytes of the MZ header must
// exist before the PE offset at 0x3C is read, and that offset is tested before it is followed. The
// fields of h may be used only after a true result.
bool ReadHeaders(const Reader& r, Headers* h, std::string* error) {
  if (!r.has(0, 64) || r.f[0] != 'M' || r.f[1] != 'Z') return Fail(error, "not a PE image (no MZ header)");
  uint32_t pe = r.u32(0x3C);
  if (!r.has(pe, 24) || std::memcmp(&r.f[pe], "PE\0\0", 4) != 0) return Fail(error, "not a PE image (no PE signature)");
  if (r.u16(pe + 4) != kMachineI386) return Fail(error, "machine " + Hex(r.u16(pe + 4)) + " is not i386");
  h->section_count = r.u16(pe + 6);
  if (h->section_count == 0 || h->section_count > kMaxSections)
    return Fail(error, std::to_string(h->section_count) + " sections (an image has 1 to " + std::to_string(kMaxSections) + ")");
  uint16_t optional_size = r.u16(pe + 20);
  uint32_t opt = pe + 24;
  // The fixed PE32 fields take 96 bytes and sixteen 8-byte directory entries follow, 224 in all.
  // Requiring that much covers every optional header field read below.
  if (optional_size < 96 + 16 * 8 || !r.has(opt, optional_size)) return Fail(error, "optional header outside the file");
  if (r.u16(opt) != kMagicPe32) return Fail(error, "not a PE32 image (optional header magic " + Hex(r.u16(opt)) + ")");
  h->entry_rva = r.u32(opt + 16);
  h->image_base = r.u32(opt + 28);
  h->size_of_image = r.u32(opt + 56);
  h->size_of_headers = r.u32(opt + 60);
  uint16_t subsystem = r.u16(opt + 68);
  if (subsystem != kSubsystemNative) return Fail(error, "subsystem " + std::to_string(subsystem) + " is not native (1)");
  uint32_t directories = r.u32(opt + 92);
  // Imports are directory 1 and base relocations directory 5, so both are present only from a
  // count of 6 up.
  if (directories < 6) return Fail(error, "too few data directories");
  h->import_rva = r.u32(opt + 96 + 8 * 1);
  h->import_size = r.u32(opt + 96 + 8 * 1 + 4);
  h->reloc_rva = r.u32(opt + 96 + 8 * 5);
  h->reloc_size = r.u32(opt + 96 + 8 * 5 + 4);
  h->sections_at = opt + optional_size;
  if (h->size_of_image == 0 || h->size_of_image > kMaxImageBytes) return Fail(error, "SizeOfImage out of range");
  // LayOut copies size_of_headers bytes from the file into the image, so the count must fit both.
  if (h->size_of_headers > h->size_of_image || !r.has(0, h->size_of_headers))
    return Fail(error, "headers outside the file");
  if (!r.has(h->sections_at, uint64_t{h->section_count} * 40)) return Fail(error, "section table outside the file");
  if (uint64_t{h->sections_at} + uint64_t{h->section_count} * 40 > h->size_of_headers)
    return Fail(error, "section table outside the headers (SizeOfHeaders " + Hex(h->size_of_headers) + ")");
  if (h->entry_rva == 0 || h->entry_rva >= h->size_of_image) return Fail(error, "entry point outside the image");
  // The end is summed in 64 bits because it may be exactly 4 GB: ImageBase 0xFFFF0000 with a size
  // of 0x10000 is accepted, where a 32-bit sum would wrap to 0.
  if (h->image_base == 0 || h->image_base % kImageAlignment != 0 ||
      uint64_t{h->image_base} + h->size_of_image > (uint64_t{1} << 32)) {
    return Fail(error, "ImageBase " + Hex(h->image_base) + " is not a 64 KB boundary with room for the image below 4 GB");
  }
  return true;
}

// Appends one entry per section header in file order. image->sections must be empty on entry: the
// entry point check pairs sections[i] with header i, and ReadSymbols uses a COFF section number as
// an index into the same list.
bool ReadSections(const Reader& r, const Headers& h, LoadedImage* image, std::string* error) {
  for (uint16_t i = 0; i < h.section_count; i++) {
    uint32_t at = h.sections_at + 40u * i;
    LoadedImage::Section s;
    // A section name takes up to 8 bytes and has no NUL when it uses all of them, hence the
    // bounded length.
    s.name = Shown(std::string(reinterpret_cast<const char*>(&r.f[at]), strnlen(reinterpret_cast<const char*>(&r.f[at]), 8)));
    uint32_t virtual_size = r.u32(at + 8);
    s.rva = r.u32(at + 12);
    uint32_t raw_size = r.u32(at + 16);
    uint32_t raw_at = r.u32(at + 20);
    uint32_t flags = r.u32(at + 36);
    // A virtual size of 0 makes the raw size count. LayOut follows the same rule, and the two must
    // stay in step.
    s.size = virtual_size != 0 ? virtual_size : raw_size;
    s.writable = (flags & kSectionWrite) != 0;
    s.executable = (flags & kSectionExecute) != 0;
    if (raw_size != 0 && !r.has(raw_at, raw_size))
      return Fail(error, "section " + s.name + " lies outside the file");
    // The larger size is tested: a section with a virtual size of 0x1A4 and 0x200 bytes in the
    // file needs 0x200 bytes of room, although LayOut copies only 0x1A4.
    if (uint64_t{s.rva} + std::max(s.size, raw_size) > h.size_of_image)
      return Fail(error, "section " + s.name + " lies outside the image");
    if (s.rva < h.size_of_headers) return Fail(error, "section " + s.name + " lies in the headers (at " + Hex(s.rva) + ")");
    if (s.executable && raw_size == 0) return Fail(error, "executable section " + s.name + " has no bytes in the file");
    image->sections.push_back(s);
  }
  // Sections may not share an address: each would overwrite the other.
  std::vector<const LoadedImage::Section*> by_rva;
  // These pointers into image->sections stay valid because nothing is appended to it from here on.
  for (const LoadedImage::Section& s : image->sections) by_rva.push_back(&s);
  std::sort(by_rva.begin(), by_rva.end(), [](auto* a, auto* b) { return a->rva < b->rva; });
  for (size_t i = 1; i < by_rva.size(); i++) {
    // Once sorted, comparing neighbours is enough. A section at 0x1000 of size 0x1000 may be
    // followed by one at 0x2000, but not by one at 0x1FFF.
    if (uint64_t{by_rva[i - 1]->rva} + by_rva[i - 1]->size > by_rva[i]->rva)
      return Fail(error, "sections " + by_rva[i - 1]->name + " and " + by_rva[i]->name + " overlap");
  }
  // The entry point must be code the file gives: in an executable section, within its bytes.
  bool in_code = false;
  for (uint16_t i = 0; i < h.section_count; i++) {
    const LoadedImage::Section& s = image->sections[i];
    uint32_t raw_size = r.u32(h.sections_at + 40u * i + 16);
    // The smaller size ends the code. With RVA 0x1000, 0x2000 bytes in the file and a virtual size
    // of 0x3000, an entry point at 0x3500 falls in the zero-filled tail and is refused.
    uint64_t code_end = uint64_t{s.rva} + std::min(s.size, raw_size);
    in_code = in_code || (s.executable && h.entry_rva >= s.rva && h.entry_rva < code_end);
  }
  if (!in_code) return Fail(error, "entry point " + Hex(h.entry_rva) + " is not in the code of an executable section");
  return true;
}

// Reads a NUL-terminated name at an RVA of the mapped image, within it.
bool NameAt(const uint8_t* base, uint32_t size, uint32_t rva, std::string* name) {
  if (rva >= size) return false;
  const char* p = reinterpret_cast<const char*>(base + rva);
  // The search stops at the end of the image; a length equal to all that remains means that no NUL
  // was found.
  size_t n = strnlen(p, size - rva);
  if (n == size - rva) return false;
  name->assign(p, n);
  return true;
}

// Walks the relocation blocks and adds delta to each 32-bit address they point at. delta is the
// actual base minus the preferred one, modulo 2^32, so a lower base works too: from 0x40000000 to
// 0x30000000 it is 0xF0000000, and 0x40001234 becomes 0x30001234. CheckDriverImageBytes passes 0,
// which makes every check and leaves the values as they were.
bool ApplyRelocations(uint8_t* base, const Headers& h, uint32_t delta, LoadedImage* image, std::string* error) {
  if (h.reloc_size == 0) return true;
  if (uint64_t{h.reloc_rva} + h.reloc_size > h.size_of_image) return Fail(error, "relocations outside the image");
  uint32_t at = h.reloc_rva, end = h.reloc_rva + h.reloc_size;
  while (at + 8 <= end) {
    uint32_t page, block;
    std::memcpy(&page, base + at, 4);
    std::memcpy(&block, base + at + 4, 4);
    // The size includes the block's own 8-byte header. A size of 0, if accepted, would keep the
    // walk on the same block forever.
    if (block < 8 || block > end - at) return Fail(error, "a relocation block of a wrong size");
    for (uint32_t e = at + 8; e + 2 <= at + block; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, base + e, 2);
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0x3024 on page
      // 0x1000 is a HIGHLOW fixup at RVA 0x1024.
      uint16_t type = entry >> 12;
      uint64_t rva = uint64_t{page} + (entry & 0x0FFF);  // a page near 4 GB must not wrap to the start
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow) return Fail(error, "relocation type " + std::to_string(type) + " is not HIGHLOW");
      if (rva < h.size_of_headers || rva + 4 > h.size_of_image)
        return Fail(error, "a relocation at " + Hex(page) + "+" + Hex(entry & 0x0FFF) + " outside the image's sections");
      uint32_t v;
      // Goes through memcpy because a fixup may sit at an address that is not a multiple of 4.
      std::memcpy(&v, base + rva, 4);
      v += delta;
      std::memcpy(base + rva, &v, 4);
      image->relocations++;
    }
    at += block;
  }
  return true;
}

// Binds every import by name to the host's service; with `bind` false, only checks that it could.
bool BindImports(uint8_t* base, const Headers& h, LoadedImage* image, std::string* error, bool bind) {
  // A driver reaches NDIS, the HAL and the kernel only through its imports: an image without any
  // would run into unbound addresses.
  if (h.import_size < 40) return Fail(error, "the image imports nothing (import directory of " + std::to_string(h.import_size) + " bytes)");
  if (h.import_rva < h.size_of_headers) return Fail(error, "import directory in the headers");
  const auto& exports = HostExports();
  const uint64_t directory_end = uint64_t{h.import_rva} + h.import_size;
  uint32_t modules = 0, imports = 0;
  for (uint32_t d = h.import_rva;; d += 20) {
    if (uint64_t{d} + 20 > h.size_of_image || uint64_t{d} + 20 > directory_end)
      return Fail(error, "import directory outside the image or without its closing entry");
    uint32_t lookup, name_rva, iat;
    std::memcpy(&lookup, base + d, 4);
    std::memcpy(&name_rva, base + d + 12, 4);
    std::memcpy(&iat, base + d + 16, 4);
    if (lookup == 0 && name_rva == 0 && iat == 0) break;
    if (++modules > kMaxImportModules) return Fail(error, "imports from more than " + std::to_string(kMaxImportModules) + " modules");
    std::string module;
    if (!NameAt(base, h.size_of_image, name_rva, &module)) return Fail(error, "an import's module name outside the image");
    module = Shown(module);
    if (iat < h.size_of_headers) return Fail(error, "the import address table of " + module + " at " + Hex(iat) + ", in the headers");
    // Without a lookup table, the address table itself holds the RVAs of the names. Binding then
    // overwrites the slot it has just read, which works because each thunk is read before its
    // address is stored.
    if (lookup == 0) lookup = iat;
    if (lookup < h.size_of_headers) return Fail(error, "the import lookup table of " + module + " in the headers");
    for (uint32_t i = 0;; i++) {
      uint32_t slot = lookup + 4 * i, out = iat + 4 * i;
      if (uint64_t{slot} + 4 > h.size_of_image || uint64_t{out} + 4 > h.size_of_image)
        return Fail(error, "an import table of " + module + " outside the image");
      uint32_t thunk;
      std::memcpy(&thunk, base + slot, 4);
      if (thunk == 0) break;
      if (++imports > kMaxImports) return Fail(error, "more than " + std::to_string(kMaxImports) + " imports");
      if (thunk & 0x80000000u) return Fail(error, "an import by ordinal from " + module + " (the host binds by name)");
      std::string name;
      // The thunk points at a 2-byte hint, which is skipped; the name follows it.
      if (uint64_t{thunk} + 2 >= h.size_of_image || !NameAt(base, h.size_of_image, thunk + 2, &name))
        return Fail(error, "an import's name outside the image");
      auto it = exports.find(name);
      if (it == exports.end()) return Fail(error, "imports " + module + "!" + Shown(name) + ", which the host does not provide");
      image->imports.push_back(module + "!" + name);
      // The check-only pass stops before looking at the address, which in a 64-bit host may lie
      // above 4 GB, so its verdict does not depend on the width of the build.
      if (!bind) continue;
      auto address = reinterpret_cast<uintptr_t>(it->second);
      if (address > UINT32_MAX) return Fail(error, "the host's " + name + " lies above 4 GB");
      uint32_t a32 = static_cast<uint32_t>(address);
      std::memcpy(base + out, &a32, 4);
    }
  }
  return true;
}

// The COFF symbol table a PE image may carry after its sections: 18-byte records, names of more
// than 8 bytes in the string table behind it. Only symbols in a section are kept.
void ReadSymbols(const Reader& r, uint32_t table, uint32_t count, LoadedImage* image) {
  // A missing or truncated table is not an error; the image just has no symbols.
  if (table == 0 || count == 0 || !r.has(table, uint64_t{count} * 18)) return;
  uint64_t strings = table + uint64_t{count} * 18;
  // The string table's size as the file says it, but never past the file's end.
  uint64_t strings_size = r.has(strings, 4) ? std::min<uint64_t>(r.u32(strings), r.f.size() - strings) : 0;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t at = table + uint64_t{i} * 18;
    std::string name;
    // Four zero bytes in place of a name mean that the next four are an offset into the string
    // table, counted from the start of its size field.
    if (r.u32(at) == 0) {
      uint32_t offset = r.u32(at + 4);
      if (offset >= strings_size || !r.has(strings + offset, 1)) continue;
      const char* p = reinterpret_cast<const char*>(&r.f[strings + offset]);
      name.assign(p, strnlen(p, static_cast<size_t>(strings_size - offset)));
    } else {
      name.assign(reinterpret_cast<const char*>(&r.f[at]), strnlen(reinterpret_cast<const char*>(&r.f[at]), 8));
    }
    uint32_t value = r.u32(at + 8);
    auto section = static_cast<int16_t>(r.u16(at + 12));
    uint8_t aux = r.f[at + 17];
    // Auxiliary records follow their symbol and are counted as records: a symbol at index 5 with
    // one of them moves the loop on to index 7. This comes before the section test, so that a
    // symbol dropped there takes its auxiliary records with it.
    i += aux;
    // Section numbers start at 1. Zero and the negative ones mark undefined, absolute and
    // debugging symbols, which have no address in a section.
    if (section < 1 || static_cast<size_t>(section) > image->sections.size()) continue;
    const LoadedImage::Section& s = image->sections[static_cast<size_t>(section) - 1];
    if (value >= s.size) continue;
    // In a section at RVA 0x3000, a value of 0x40 gives base + 0x3040. When a name occurs twice,
    // the later record wins.
    image->symbols[name] = image->base + s.rva + value;
  }
}

// ---------------------------------------------------------------- port instructions

struct Mapped {
  uintptr_t low, high;  // the code of a loaded image
};
// Shared by loading, unloading and the fault handler: one range per executable section of each
// loaded image, with high one past its end.
std::vector<Mapped> g_images;

// Called only from the i386 branch of OnFault, so other builds leave it unused.
[[maybe_unused]] bool InImage(uintptr_t ip) {
  for (const Mapped& m : g_images) {
    if (ip >= m.low && ip < m.high) return true;
  }
  return false;
}

#if defined(__i386__)
// One IN or OUT of the image, served by the running machine's bus as the same access the host's
// PortInWord family makes. Returns the instruction's length, 0 when it is not a port instruction.
int ServePortInstruction(ucontext_t* uc) {
  greg_t* g = uc->uc_mcontext.gregs;
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(g[REG_EIP]);
  int length = 0;
  bool wide = false;
  // The 0x66 prefix turns the 32-bit operand of the wide forms into a 16-bit one, and adds a byte
  // to the length returned.
  if (ip[0] == 0x66) {
    wide = true;
    length = 1;
  }
  uint8_t op = ip[length];
  uint16_t port;
  int width = 8;
  bool write;
  switch (op) {
    // The port is in DX. Bit 0 of the opcode selects the wide operand, and 0xEE and 0xEF write:
    // the bytes 66 ED are a word read, 2 bytes long.
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
      port = static_cast<uint16_t>(g[REG_EDX]);
      write = op >= 0xEE;
      width = (op & 1) ? 16 : 8;
      length += 1;
      break;
    // The port is the byte after the opcode, so it is at most 0xFF and the instruction is one byte
    // longer than the DX form.
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:
      port = ip[length + 1];
      write = op >= 0xE6;
      width = (op & 1) ? 16 : 8;
      length += 2;
      break;
    default:
      return 0;
  }
  Host& h = Host::current();
  // Without the prefix the wide form moves 32 bits. It is reported and then stepped over: no bus
  // access takes place and EAX keeps its value.
  if (width == 16 && !wide) {
    h.verifier().violation("the image made a 32-bit port access, which the card's window does not decode");
    return length;
  }
  // Word accesses reach the card's window; the byte reads are the trace markers, which read a
  // port no device claims on purpose (as the linked build's PortInByte does).
  if (width == 16) h.ndis().check_driver_port(port, 2);
  if (write) {
    h.bus().write(port, width, static_cast<uint16_t>(g[REG_EAX] & (width == 16 ? 0xFFFF : 0xFF)), Via::Instruction);
  } else {
    uint16_t v = h.bus().read(port, width, Via::Instruction);
    uint32_t mask = width == 16 ? 0xFFFFu : 0xFFu;
    // Only AL or AX changes, as on the processor: with EAX at 0x12345678, a word read of 0xABCD
    // leaves 0x1234ABCD. Merging v unmasked relies on the bus cutting a byte read to 8 bits.
    g[REG_EAX] = static_cast<greg_t>((static_cast<uint32_t>(g[REG_EAX]) & ~mask) | v);
  }
  return length;
}
#endif

// Receives SIGSEGV for the whole process, not just for images. After a served port instruction,
// execution goes on behind it. In other cases the default action is restored and the handler
// returns, so the faulting instruction runs again and its second fault ends the process at the
// true address.
void OnFault(int sig, siginfo_t* info, void* context) {
  (void)info;
#if defined(__i386__)
  auto* uc = static_cast<ucontext_t*>(context);
  uintptr_t ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
  if (InImage(ip)) {
    int length = ServePortInstruction(uc);
    if (length > 0) {
      // Returning with EIP unchanged would trap on the same instruction again without end.
      uc->uc_mcontext.gregs[REG_EIP] += length;
      return;
    }
    if (Host::has_current()) Host::current().verifier().violation("the image executed a privileged instruction the host does not serve");
  }
#else
  (void)context;
#endif
  // Not the image's port instruction: the fault is a real one.
  signal(sig, SIG_DFL);
}

// An IN or OUT without I/O privilege raises a general protection fault, which Linux delivers as
// SIGSEGV. One handler serves all images: it is installed with the first one and stays after
// unloading, when g_images no longer matches.
void InstallTrap() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa = {};
  sa.sa_sigaction = OnFault;
  // An interrupt taken inside a trap runs the ISR, whose own port instructions trap again; the
  // handler runs on the fiber's own stack so that a processor switch inside it is a switch.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

}  // namespace

// Tests the same macro that compiles ServePortInstruction in: a build that answers true must also
// have the code that serves the ports.
bool ImagesRunHere() {
#if defined(__i386__)
  return true;
#else
  return false;
#endif
}

bool ReadDriverImageFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  // Opened at its end so that tellg gives the size, which is checked before memory is taken for
  // the bytes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Fail(error, "cannot open " + path);
  std::streamoff size = in.tellg();
  // A failed tellg gives -1 and is refused here together with an empty file.
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxImageFileBytes) return Fail(error, path + ": not a driver image (its size)");
  bytes->resize(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes->data()), size)) return Fail(error, "cannot read " + path);
  return true;
}

bool LoadDriverImage(const std::string& path, LoadedImage* image, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadDriverImageFile(path, &bytes, error)) return false;
  if (!LoadDriverImageBytes(bytes, image, error)) {
    *error = path + ": " + *error;
    return false;
  }
  // Set last, because LoadDriverImageBytes clears the whole struct at its start.
  image->path = path;
  return true;
}

namespace {

// The image laid out as it is mapped (headers, then each section's bytes from the file at its
// address) into memory of SizeOfImage bytes at `base`.
void LayOut(const Reader& r, const Headers& h, uint8_t* base) {
  std::memcpy(base, r.f.data(), h.size_of_headers);
  for (uint16_t i = 0; i < h.section_count; i++) {
    uint32_t at = h.sections_at + 40u * i;
    uint32_t raw_size = r.u32(at + 16), raw_at = r.u32(at + 20), rva = r.u32(at + 12);
    uint32_t virtual_size = r.u32(at + 8);
    // Copying stops at the virtual size, so that the file's padding does not run into the next
    // section. The bytes not copied read as zero because both callers pass freshly zeroed memory.
    uint32_t n = virtual_size != 0 ? std::min(raw_size, virtual_size) : raw_size;
    if (n != 0) std::memcpy(base + rva, r.f.data() + raw_at, n);
  }
}

}  // namespace

bool CheckDriverImageBytes(const std::vector<uint8_t>& file, std::string* error) {
  LoadedImage image;
  Reader r{file};
  Headers h;
  if (!ReadHeaders(r, &h, error) || !ReadSections(r, h, &image, error)) return false;
  // Every check the loader makes, on a copy laid out as it would be mapped; nothing is bound and
  // nothing runs.
  std::vector<uint8_t> staged(h.size_of_image);
  LayOut(r, h, staged.data());
  image.base = staged.data();
  image.size = h.size_of_image;
  if (!ApplyRelocations(staged.data(), h, 0, &image, error) || !BindImports(staged.data(), h, &image, error, false))
    return false;
  uint32_t pe = r.u32(0x3C);
  ReadSymbols(r, r.u32(pe + 12), r.u32(pe + 16), &image);
  return true;
}

// Clears *image first, so an image that is still mapped must be unloaded before its struct is used
// again. The full check runs before anything is mapped: a bad file is refused with nothing to
// undo, and a 64-bit build can still tell a bad file from one it merely cannot run.
bool LoadDriverImageBytes(const std::vector<uint8_t>& file, LoadedImage* image, std::string* error) {
  *image = LoadedImage{};
  if (!CheckDriverImageBytes(file, error)) return false;
  if (!ImagesRunHere()) return Fail(error, "the image is sound, but this build is 64-bit: the 32-bit build runs driver images");
  Reader r{file};
  Headers h;
  // Read a second time because the check filled a LoadedImage of its own, while this pass fills
  // the caller's.
  if (!ReadHeaders(r, &h, error) || !ReadSections(r, h, image, error)) return false;
  // Mapped where 32-bit addresses reach (a 32-bit process has no other memory).
#ifdef MAP_32BIT
  const int below_4gb = MAP_32BIT;
#else
  const int below_4gb = 0;
#endif
  // The kernel picks the address, so the base need not be ImageBase and the fixups make up the
  // difference. The pages are writable for LayOut, the fixups, the imports and the driver's data,
  // and executable for its code.
  void* m = mmap(nullptr, h.size_of_image, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | below_4gb, -1, 0);
  if (m == MAP_FAILED) return Fail(error, "no memory for the image");
  auto* base = static_cast<uint8_t*>(m);
  // Base and size are set before the steps that can fail, because UnloadDriverImage needs them to
  // release the mapping.
  image->base = base;
  image->size = h.size_of_image;
  image->preferred_base = h.image_base;
  LayOut(r, h, base);
  auto actual = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
  bool ok = reinterpret_cast<uintptr_t>(base) <= UINT32_MAX &&
            ApplyRelocations(base, h, actual - h.image_base, image, error) && BindImports(base, h, image, error, true);
  if (!ok) {
    UnloadDriverImage(image);
    return false;
  }
  image->entry = reinterpret_cast<PDRIVER_ENTRY>(base + h.entry_rva);
  uint32_t pe = r.u32(0x3C);
  ReadSymbols(r, r.u32(pe + 12), r.u32(pe + 16), image);
  // The ranges and the handler must be in place before the caller runs image->entry; without them
  // the image's first port instruction would end the process.
  for (const LoadedImage::Section& s : image->sections) {
    if (s.executable) g_images.push_back(Mapped{reinterpret_cast<uintptr_t>(base + s.rva),
                                                reinterpret_cast<uintptr_t>(base + s.rva + s.size)});
  }
  InstallTrap();
  return true;
}

// Does nothing when base is null, so a repeated call has no effect. The symbols map keeps its old
// addresses, which must not be used afterwards.
void UnloadDriverImage(LoadedImage* image) {
  if (image->base == nullptr) return;
  auto low = reinterpret_cast<uintptr_t>(image->base);
  // Done before the unmapping: a range left behind would make OnFault take other code, mapped
  // later at the same addresses, for the image's. Testing low is enough because ReadSections keeps
  // each section inside the image.
  std::erase_if(g_images, [&](const Mapped& m) { return m.low >= low && m.low < low + image->size; });
  munmap(image->base, image->size);
  image->base = nullptr;
  image->entry = nullptr;
}

// A C function Foo is looked up as _Foo. A stdcall function also carries its argument size in the
// symbol table, so it is found only when the caller passes that too, as in Foo@8.
void* ImageSymbol(const LoadedImage& image, const std::string& c_name) {
  auto it = image.symbols.find("_" + c_name);
  return it == image.symbols.end() ? nullptr : it->second;
}

// Needs a mapped image, since the ranges start at image.base. A section's size covers its
// zero-filled tail as well, so uninitialised variables are registered too.
void RegisterImageData(Host& h, const LoadedImage& image) {
  for (const LoadedImage::Section& s : image.sections) {
    if (s.writable) h.verifier().add_driver_data(image.base + s.rva, s.size);
  }
}

}  // namespace host
