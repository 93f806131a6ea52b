// The firmware's attribute ids by name, made from its attribute table (mib_table.inc).
#pragma once

#include <cstdint>

namespace emu::mib {

enum Id : uint16_t {
#define WAVHOP_MIB(id, size, name, read_only, ...) name = id,
#include "mib_table.inc"
#undef WAVHOP_MIB
};

}  // namespace emu::mib
