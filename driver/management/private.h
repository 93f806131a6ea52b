// Private requests: the 148-byte record a management utility sends, by the vendor OID or, on the
// Windows 9x line, by a direct call through the interface block.
#pragma once

#include <cstdint>

#include "core/adapter.h"

// The vendor OID whose buffer carries a private request record.
constexpr NDIS_OID OID_VENDOR_PRIVATE = 0xFF010177;
constexpr uint32_t PRIV_RECORD_SIZE = 148;
constexpr uint32_t PRIV_DATA_SIZE = 128;
constexpr uint32_t PRIV_GET_VERSION = 0x7700;
constexpr uint32_t PRIV_MIB_GET = 0x7701;
constexpr uint32_t PRIV_MIB_SET = 0x7702;
constexpr uint32_t PRIV_REG_READ = 0x7703;
constexpr uint32_t PRIV_REG_WRITE = 0x7704;
constexpr uint32_t PRIV_PARAM_DEFAULT = 0x7705;
constexpr uint32_t PRIV_DEBUG_READ = 0x7706;
constexpr uint32_t PRIV_DEBUG_WRITE = 0x7707;
constexpr int32_t PRIV_NO_ADAPTER = -1;  // PrivEntry's answer when no adapter is up

struct PRIV_RECORD {
  uint32_t Reserved0;
  uint32_t Reserved1;
  uint32_t RequestCode;
  uint32_t AttributeId;
  int32_t Length;
  uint8_t Data[PRIV_DATA_SIZE];
};
static_assert(sizeof(PRIV_RECORD) == PRIV_RECORD_SIZE);

// Carries out one record on an adapter; returns Length of the reply.
int32_t PrivRequest(ADAPTER_RECORD* a, PRIV_RECORD* record);
// The interface block's entry: one record on PrivAdapter, serialized with the adapter's work.
int32_t CDECL PrivEntry(PRIV_RECORD* record);
// How long MiniportHalt waits for interface-block calls still inside PrivEntry, and how often it
// looks: far longer than a request's own bounded card waits, so only a caller stopped for good
// is given up on.
constexpr uint32_t PRIV_USERS_WAIT_US = 10000000;
constexpr uint32_t PRIV_USERS_POLL_US = 1000;
// Waits until no interface-block call uses the adapter (it is already off the adapter list, so
// no new one starts); false when the bound passed with a call still inside.
bool PrivWaitForUsers(ADAPTER_RECORD* a);
// True for the requests whose work is registry work (PASSIVE_LEVEL only).
bool PrivNeedsPassive(uint32_t request_code);

// The record as the 32-bit target lays it out, checked in the image and the 32-bit host.
#include "management/private_layout.h"
