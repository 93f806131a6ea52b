// What the card writes, made of fuzz input: queue descriptor indices, indication headers, fragment
// lists and debug queue words; the driver's receive, confirm and debug paths then read them.
#include <cstdint>
#include <cstring>

#include "diag/carddebug.h"
#include "datapath/datapath.h"
#include "fuzz_common.h"
#include "hostif/hostif.h"
#include "card/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld& w = FuzzWorld::get();
  ADAPTER_RECORD* a = w.adapter;
  if (size < 8) return 0;
  auto word = [&](size_t i) -> uint16_t {
    i = (2 * i) % (size - 1);
    return static_cast<uint16_t>(data[i] | data[i + 1] << 8);
  };
  const uint32_t hi = 0x10000;
  uint16_t ind = a->HiControlBlock[HI_CB_INDICATION_QUEUE];
  uint16_t dbg_out = a->HiControlBlock[HI_CB_DEBUG_OUT_QUEUE];
  uint16_t dbg_in = a->HiControlBlock[HI_CB_DEBUG_IN_QUEUE];
  // The indication queue's N and indices, an entry, its header and a fragment list.
  for (uint16_t k = 1; k < 4; k++) w.card->set_word(hi | static_cast<uint16_t>(ind + k), word(k));
  uint16_t buffer = 0xF000;
  for (uint16_t k = 0; k < 12; k++) w.card->set_word(hi | static_cast<uint16_t>(ind + 4 + k), buffer);
  for (uint16_t k = 0; k < 11; k++) w.card->set_word(hi | static_cast<uint16_t>(buffer + k), word(4 + k));
  for (uint16_t k = 0; k < 24; k++) w.card->set_word(hi | static_cast<uint16_t>(word(6) + k), word(15 + k));
  for (uint16_t k = 0; k < 3; k++) w.card->set_word(hi | static_cast<uint16_t>(dbg_out + k), word(39 + k));
  for (uint16_t k = 0; k < 3; k++) w.card->set_word(hi | static_cast<uint16_t>(dbg_in + k), word(42 + k));
  NdisAcquireSpinLock(&a->AdapterLock);
  CardEnterHiBank(a);
  if (HiTakeIndication(a) == HI_STATUS_OK) {
    uint16_t code = HiWordOf(a->IndicationHeader, 0);
    if (code == HI_IND_RX_SINGLE) HiCopyIndicationData(a);
    if (code == HI_IND_RX_FRAGMENTS) HiCopyIndicationFragments(a);
    if (a->RxDataLength > FRAME_BUFFER_SIZE) __builtin_trap();
  }
  TraceDrainCardDebug(a);
  TraceWriteCardDebugInput(a, data, static_cast<int32_t>(size));
  HiTakeConfirm(a);
  CardLeaveHiBank(a);
  NdisReleaseSpinLock(&a->AdapterLock);
  return 0;
}
