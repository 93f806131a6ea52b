/*
 * Moves debug bytes between circular queues in the card's memory and the host. Output goes from
 * the card's queue into DebugHostRing, which TraceReadDebugHost empties later; input goes straight
 * into the card's other queue. Equal read and write indices mean empty, and the driver stores back
 * only the index it advances: read for output, write for input.
 */
#include "diag/carddebug.h"

#include "card/window.h"

uint8_t DebugHostRing[DEBUG_HOST_RING_SIZE];
uint16_t DebugHostWriteIndex;
uint16_t DebugHostReadIndex;

namespace {

// Byte k of a debug queue lies in word q + HI_DEBUG_BYTES + k/2, low half when k is even.
uint16_t DebugByteWord(uint16_t q, uint16_t k) { return static_cast<uint16_t>(q + HI_DEBUG_BYTES + k / 2); }
uint16_t DebugWord(uint16_t q, uint16_t k) { return static_cast<uint16_t>(q + k); }

}  // namespace

void TraceDrainCardDebug(ADAPTER_RECORD* a) {
  uint16_t q = a->HiControlBlock[HI_CB_DEBUG_OUT_QUEUE];
  // This snapshot bounds the drain: bytes the card adds afterwards wait for a later call.
  uint16_t w = CardReadWordDirect(a, DebugWord(q, HI_DEBUG_WRITE));
  uint16_t r = CardReadWordDirect(a, DebugWord(q, HI_DEBUG_READ));
  uint16_t size = CardReadWordDirect(a, DebugWord(q, HI_DEBUG_SIZE));
  if (size == 0 || w >= size || r >= size) return;
  // The ring is the driver's, not the adapter's: two adapters' deferred handlers drain into it
  // at once, each under its own AdapterLock only.
  NdisAcquireSpinLock(&DriverLock);
  while (r != w) {
    uint8_t b = CardReadByteDirect(a, DebugByteWord(q, r), r & 1);
    r = static_cast<uint16_t>((r + 1) % size);
    DebugHostRing[DebugHostWriteIndex] = b;
    DebugHostWriteIndex = static_cast<uint16_t>((DebugHostWriteIndex + 1) % DEBUG_HOST_RING_SIZE);
  }
  NdisReleaseSpinLock(&DriverLock);
  // Stored only after the copy, so the card does not see a slot as free while it is still being
  // read.
  CardWriteWordDirect(a, DebugWord(q, HI_DEBUG_READ), r);
}

int32_t TraceWriteCardDebugInput(ADAPTER_RECORD* a, const uint8_t* bytes, int32_t count) {
  uint16_t q = a->HiControlBlock[HI_CB_DEBUG_IN_QUEUE];
  uint16_t w = CardReadWordDirect(a, DebugWord(q, HI_DEBUG_WRITE));
  uint16_t r = CardReadWordDirect(a, DebugWord(q, HI_DEBUG_READ));
  uint16_t size = CardReadWordDirect(a, DebugWord(q, HI_DEBUG_SIZE));
  if (size == 0 || w >= size || r >= size) return 0;
  int32_t i = 0;
  // One slot stays unused, since a full queue would otherwise look empty: with size 8, r 0 and w
  // 7, (7 + 1) % 8 equals r and the loop stops.
  while (i < count && (w + 1) % size != r) {
    CardWriteByteDirect(a, DebugByteWord(q, w), w & 1, bytes[i]);
    w = static_cast<uint16_t>((w + 1) % size);
    i++;
  }
  // The bytes are in place before the index that exposes them, and the doorbell follows both.
  CardWriteWordDirect(a, DebugWord(q, HI_DEBUG_WRITE), w);
  CardSetControlBits(a, CTRL_DEBUG_IN_DOORBELL);
  return i;
}

int32_t TraceReadDebugHost(uint8_t* data, int32_t most) {
  int32_t n = 0;
  NdisAcquireSpinLock(&DriverLock);
  while (DebugHostReadIndex != DebugHostWriteIndex && n < most) {
    data[n++] = DebugHostRing[DebugHostReadIndex];
    DebugHostReadIndex = static_cast<uint16_t>((DebugHostReadIndex + 1) % DEBUG_HOST_RING_SIZE);
  }
  NdisReleaseSpinLock(&DriverLock);
  return n;
}
