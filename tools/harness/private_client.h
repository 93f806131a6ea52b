// The management utility's side of the driver's private requests, as every tool and test makes
// them: a record built by attribute name in one place, and one type for both roads to the driver,
// the vendor OID as NDIS carries it and the interface block the adapter publishes through its
// IoCtrlVxD value (called on the utility's own thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/host.h"
#include "management/private.h"

// A request's record: `code` on the attribute named (its id from the driver's MIB table; null:
// no attribute), asking for or giving `length` bytes.
PRIV_RECORD PrivateRecord(uint32_t code, const char* attribute = nullptr, int32_t length = 4);

// An attribute's id in the driver's MIB table (the name must be the table's).
uint32_t AttributeId(const char* name);

class PrivateClient {
 public:
  enum class Road { kVendorOid, kInterfaceBlock };
  // An interface-block entry called as it is, in place of the one the adapter publishes (a driver
  // image's own block, called on the caller's thread).
  using Entry = std::function<void(void* record)>;

  PrivateClient(host::Host& h, host::Miniport& m, Road road = Road::kVendorOid, Entry entry = nullptr);

  // Whether the road is open: always by the vendor OID; through the block when it is published
  // (or an entry is given).
  bool open() const;
  // Sends the request and, when it pends (a registry request), lets the machines run until it
  // completes. False when the road is closed (nothing is sent).
  bool send(PRIV_RECORD& r) const;
  // Hands the request to NDIS by the vendor OID without waiting: the caller keeps the record, the
  // counts and their storage until a pended request completes, as NDIS does.
  NDIS_STATUS post(PRIV_RECORD& r, ULONG* written, ULONG* needed) const;
  // The card's debug output, read by the vendor OID (which drains the card first) until the
  // driver has no more.
  std::string read_debug() const;

 private:
  host::Host& h_;
  host::Miniport& m_;
  Road road_;
  Entry entry_;
};
