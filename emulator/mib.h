// The firmware's MIB: the attributes of mib_table.inc with their values, as the card keeps them.
// The host interface answers MIB get and set requests from it; the MAC reads its settings from it
// and counts its statistics into it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "phy.h"

namespace emu {

class Mib {
 public:
  struct Attribute {
    uint16_t size;
    std::string name;
    bool read_only;
    uint8_t value[32];
  };
  // Confirm statuses of a set the MIB refuses.
  enum class SetResult { Ok, Unknown, ReadOnly, BadValue };

  // Every attribute at its default; the station's address in sIEEEaddrMAC.
  explicit Mib(const uint8_t station_address[6]);

  const Attribute* attribute(uint16_t id) const;  // null: no such attribute
  Attribute* attribute(uint16_t id);
  Attribute* by_name(const std::string& name);
  // An attribute the firmware itself uses (it exists).
  const Attribute& at(uint16_t id) const { return mib_.at(id); }
  Attribute& at(uint16_t id) { return mib_.at(id); }
  // Its first bytes (up to four) as a little-endian number.
  uint32_t u32(uint16_t id) const;
  void put16(uint16_t id, uint16_t v);
  // A counter by name (0 when there is none), and a count added to one.
  uint32_t counter(const std::string& name) const;
  void count(uint16_t id, uint32_t n = 1);
  // A rate set as a rate mask: its bytes name rates in Mbit/s, the FH PHY's 1 and 2 (other values
  // are no rate of this PHY; a zero ends the set). A set naming neither still has 1 Mbit/s, which
  // every station takes.
  uint8_t rate_set(uint16_t id) const;
  // A set request's value (its size's bytes of v), checked: an unknown or read-only attribute, a
  // value the attribute cannot take, are refused and change nothing.
  SetResult set(uint16_t id, const uint8_t* v);

 private:
  std::map<uint16_t, Attribute> mib_;
};

}  // namespace emu
