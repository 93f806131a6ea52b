/*
 * Keeps the attributes as raw bytes in a map keyed by id, filled from a compiled-in default table.
 * Requests through set() are checked, while put16(), count() and the mutable accessors write
 * directly and so can update read-only attributes too. An unknown id gives null from attribute()
 * but makes u32(), put16(), count() and rate_set() throw std::out_of_range.
 */
#include "mib.h"

#include <cstring>
#include <vector>

#include "mib_ids.h"

namespace emu {

namespace {

struct MibDefault {
  uint16_t id;
  uint16_t size;
  const char* name;
  bool read_only;
  std::vector<uint8_t> value;
};

// The 97 attributes the firmware keeps: id, size, name, whether a set is refused, default value.
const MibDefault kMib[] = {
#define WAVHOP_MIB(id, size, name, read_only, ...) {id, size, #name, read_only, {__VA_ARGS__}},
#include "mib_table.inc"
#undef WAVHOP_MIB
};

}  // namespace

Mib::Mib(const uint8_t station_address[6]) {
  for (const MibDefault& d : kMib) {
    Attribute a{d.size, d.name, d.read_only, {}};
    // The empty braces above zero the whole value, so a default shorter than the attribute's size
    // reads as zeros after its last byte.
    if (!d.value.empty()) std::memcpy(a.value, d.value.data(), d.value.size());
    mib_[d.id] = a;
  }
  // Must follow the loop, which would overwrite the address with the table's default.
  std::memcpy(mib_[mib::sIEEEaddrMAC].value, station_address, 6);
}

const Mib::Attribute* Mib::attribute(uint16_t id) const {
  auto it = mib_.find(id);
  return it == mib_.end() ? nullptr : &it->second;
}

Mib::Attribute* Mib::attribute(uint16_t id) {
  auto it = mib_.find(id);
  return it == mib_.end() ? nullptr : &it->second;
}

Mib::Attribute* Mib::by_name(const std::string& name) {
  for (auto& [id, a] : mib_) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

uint32_t Mib::u32(uint16_t id) const {
  const Attribute& a = mib_.at(id);
  uint32_t n = 0;
  // Bytes DC 05 of a two-byte attribute give 0x05DC, 1500.
  for (uint16_t i = 0; i < a.size && i < 4; i++) n |= uint32_t{a.value[i]} << (8 * i);
  return n;
}

void Mib::put16(uint16_t id, uint16_t v) {
  Attribute& a = mib_.at(id);
  a.value[0] = static_cast<uint8_t>(v);
  a.value[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t Mib::counter(const std::string& name) const {
  for (auto& [id, a] : mib_) {
    if (a.name == name) return u32(id);
  }
  return 0;
}

void Mib::count(uint16_t id, uint32_t n) {
  // Unsigned addition: a counter at 0xFFFFFFFF goes to 0 on the next count.
  uint32_t v = u32(id) + n;
  for (int i = 0; i < 4; i++) mib_.at(id).value[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t Mib::rate_set(uint16_t id) const {
  const Attribute& a = mib_.at(id);
  uint8_t mask = 0;
  // Bytes 1, 2, 0 give RATE_1M | RATE_2M; a leading zero gives RATE_1M alone.
  for (uint16_t i = 0; i < a.size && a.value[i] != 0; i++) {
    if (a.value[i] == 1) mask |= RATE_1M;
    if (a.value[i] == 2) mask |= RATE_2M;
  }
  return mask != 0 ? mask : RATE_1M;
}

Mib::SetResult Mib::set(uint16_t id, const uint8_t* v) {
  Attribute* a = attribute(id);
  if (a == nullptr) return SetResult::Unknown;
  if (a->read_only) return SetResult::ReadOnly;
  if (id == mib::u8CurrentRegDomain) {  // the IEEE 802.11 codes only
    uint8_t d = v[0];
    if (d != 0x10 && d != 0x20 && d != 0x30 && d != 0x31 && d != 0x32 && d != 0x40) return SetResult::BadValue;
  }
  std::memset(a->value, 0, sizeof a->value);
  std::memcpy(a->value, v, a->size);
  return SetResult::Ok;
}

}  // namespace emu
