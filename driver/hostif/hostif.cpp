/*
 * Exchanges requests, confirms and indications with the running firmware through ring queues in
 * card memory. Attaching reads the control block, selects the queue bank and takes over the buffer
 * queue's indices; the other functions do not select a bank and rely on that one. A request takes
 * a free buffer, is posted with a doorbell, and its confirm comes back in the same buffer through
 * the buffer queue. Indications are taken from their own queue, copied out, and handed back
 * through the return queue. Management requests wait by polling, while the data path collects its
 * confirm with HiTakeConfirm.
 */
#include "hostif/hostif.h"

#include "card/window.h"

alignas(2) uint8_t HiStartRecord[HI_REQUEST_SIZE];
alignas(2) uint8_t HiGetRecord[HI_REQUEST_SIZE];
alignas(2) uint8_t HiSetRecord[HI_REQUEST_SIZE];
MIB_RECORD HiStationRecord;
alignas(2) uint8_t HiManagementDesc[HI_DESCRIPTOR_SIZE];

// Assembles the word from bytes, low byte first, so bytes 0x34, 0x12 give 0x1234 whatever the
// host's byte order.
uint16_t HiWordOf(const uint8_t* copy, uint32_t k) {
  return static_cast<uint16_t>(copy[2 * k] | copy[2 * k + 1] << 8);
}

void HiPutWord(uint8_t* record, uint32_t k, uint16_t v) {
  record[2 * k] = static_cast<uint8_t>(v);
  record[2 * k + 1] = static_cast<uint8_t>(v >> 8);
}

namespace {

// A descriptor the driver can index: N at least 1, both indices below N.
bool HiDescriptorUsable(const uint8_t* desc) {
  uint16_t n = HiWordOf(desc, HI_DESC_COUNT);
  // N is tested for zero because callers take the next index modulo N.
  return n != 0 && HiWordOf(desc, HI_DESC_WRITE) < n && HiWordOf(desc, HI_DESC_READ) < n;
}

// With the descriptor at word 0x2000, entry 3 lies at 0x2000 + 4 + 3 = 0x2007.
uint16_t HiEntryAddress(uint16_t desc, uint16_t index) {
  return static_cast<uint16_t>(desc + HI_DESC_ENTRIES + index);
}

}  // namespace

// The state must leave DETACHED first, or HiFindControlBlock refuses to look. If the firmware's
// signature is not there yet, the state stays ATTACHING and HiFindControlBlock can be called
// again.
uint16_t HiAttach(ADAPTER_RECORD* a) {
  a->HiState = HI_STATE_ATTACHING;
  return HiFindControlBlock(a);
}

uint16_t HiFindControlBlock(ADAPTER_RECORD* a) {
  if (a->HiState == HI_STATE_DETACHED) return HI_STATUS_NOT_ATTACHED;
  CardSelectBank(a, HI_CONTROL_BLOCK_WORD);
  uint8_t block[2 * HI_CONTROL_BLOCK_WORDS];
  // The cast drops the bank bit: 0x1FFF8 becomes word 0xFFF8 within bank 1, selected just before.
  CardReadBlock(a, static_cast<uint16_t>(HI_CONTROL_BLOCK_WORD), block, sizeof block);
  for (uint32_t k = 0; k < HI_CONTROL_BLOCK_WORDS; k++) a->HiControlBlock[k] = HiWordOf(block, k);
  if (a->HiControlBlock[HI_CB_SIGNATURE] != HI_CONTROL_BLOCK_SIGNATURE) return HI_STATUS_NOT_READY;
  CardSelectBank(a, uint32_t{a->HiControlBlock[HI_CB_BANK]} << 16);
  uint16_t buffer_queue = a->HiControlBlock[HI_CB_BUFFER_QUEUE];
  if (a->HiControlBlock[HI_CB_REQUEST_QUEUE] == 0 || buffer_queue == 0 ||
      a->HiControlBlock[HI_CB_INDICATION_QUEUE] == 0 || a->HiControlBlock[HI_CB_RETURN_QUEUE] == 0) {
    // The call still reports OK, as the control block was found; the state is what tells a caller
    // that the queues cannot be used.
    a->HiState = HI_STATE_QUEUE_MISSING;
    return HI_STATUS_OK;
  }
  uint16_t n = CardReadWord(a, static_cast<uint16_t>(buffer_queue + HI_DESC_COUNT));
  uint16_t confirm = CardReadWord(a, static_cast<uint16_t>(buffer_queue + HI_DESC_WRITE));
  uint16_t take = CardReadWord(a, static_cast<uint16_t>(buffer_queue + HI_DESC_READ));
  // A buffer queue the driver cannot index counts as missing: requests then report not ready.
  if (n == 0 || confirm >= n || take >= n) {
    a->HiState = HI_STATE_QUEUE_MISSING;
    return HI_STATUS_OK;
  }
  a->BufferQueueSize = n;
  // Starting at the firmware's write index treats the entries already in the ring as free buffers,
  // not as confirms to be read.
  a->ConfirmReadIndex = confirm;
  a->FreeTakeIndex = take;
  a->HiState = HI_STATE_READY;
  return HI_STATUS_OK;
}

// The buffer queue has two driver positions. Confirms are read at ConfirmReadIndex, and free
// buffers are taken at FreeTakeIndex behind it, so a buffer becomes free only after its confirm
// has been read or passed over. Equal indices mean none is free, and the result is 1 with the
// output untouched.
uint16_t HiTakeFreeBuffer(ADAPTER_RECORD* a, uint16_t* buffer) {
  // The driver's own indices stay within the buffer queue it attached to.
  ASSERT(a->FreeTakeIndex < a->BufferQueueSize && a->ConfirmReadIndex < a->BufferQueueSize);
  if (a->FreeTakeIndex == a->ConfirmReadIndex) return 1;
  uint16_t desc = a->HiControlBlock[HI_CB_BUFFER_QUEUE];
  *buffer = CardReadWord(a, HiEntryAddress(desc, a->FreeTakeIndex));
  // Wraps at the ring's end: with 4 entries, index 3 is followed by 0.
  a->FreeTakeIndex = static_cast<uint16_t>((a->FreeTakeIndex + 1) % a->BufferQueueSize);
  CardWriteWord(a, static_cast<uint16_t>(desc + HI_DESC_READ), a->FreeTakeIndex);
  return 0;
}

// Leaves the fresh descriptor in RequestQueueDesc, from which HiPostChecked takes its count and
// write index; the check must therefore come before each post.
uint16_t HiRequestQueueUsable(ADAPTER_RECORD* a) {
  CardReadBlockByWord(a, a->HiControlBlock[HI_CB_REQUEST_QUEUE], a->RequestQueueDesc, HI_DESCRIPTOR_SIZE);
  return HiDescriptorUsable(a->RequestQueueDesc) ? HI_STATUS_OK : HI_STATUS_BAD_QUEUE;
}

uint16_t HiPostRequest(ADAPTER_RECORD* a, uint16_t buffer, const uint8_t* record) {
  if (HiRequestQueueUsable(a) != HI_STATUS_OK) return HI_STATUS_BAD_QUEUE;
  HiPostChecked(a, buffer, record);
  return HI_STATUS_OK;
}

void HiPostChecked(ADAPTER_RECORD* a, uint16_t buffer, const uint8_t* record) {
  uint16_t desc = a->HiControlBlock[HI_CB_REQUEST_QUEUE];
  // The write index is the driver's own: the copy the check read still holds it.
  ASSERT(HiWordOf(a->RequestQueueDesc, HI_DESC_WRITE) < HiWordOf(a->RequestQueueDesc, HI_DESC_COUNT));
  // The order matters: the record is written before the ring entry naming it, the entry before the
  // write index that exposes it, and the doorbell comes last.
  CardWriteBlock(a, buffer, record, HI_REQUEST_SIZE);
  uint16_t n = HiWordOf(a->RequestQueueDesc, HI_DESC_COUNT);
  uint16_t write = HiWordOf(a->RequestQueueDesc, HI_DESC_WRITE);
  CardWriteWord(a, HiEntryAddress(desc, write), buffer);
  CardWriteWord(a, static_cast<uint16_t>(desc + HI_DESC_WRITE), static_cast<uint16_t>((write + 1) % n));
  CardSetControlBits(a, CTRL_REQUEST_DOORBELL);
}

uint16_t HiTakeConfirm(ADAPTER_RECORD* a) {
  // A management wait may already have met this confirm and kept it; it answers only the
  // exchange whose request buffer it came back in.
  if (a->DataConfirmHeld) {
    // The mark is dropped even when the kept confirm belongs to another exchange; the search then
    // goes on in the queue.
    a->DataConfirmHeld = 0;
    if (a->DataConfirmBuffer != 0 && a->DataConfirmBuffer == a->DataRequestBuffer) return HI_STATUS_OK;
  }
  uint16_t desc = a->HiControlBlock[HI_CB_BUFFER_QUEUE];
  ASSERT(a->ConfirmReadIndex < a->BufferQueueSize);
  CardReadBlock(a, desc, a->BufferQueueDesc, HI_DESCRIPTOR_SIZE);
  // A confirm no exchange waits for (one from before a reset, or a management request's that
  // came after its wait) is passed over, and the data confirm behind it is taken in the same run:
  // its interrupt may have been the one just serviced, and none would come for it again.
  for (uint16_t seen = 0; seen < a->BufferQueueSize; seen++) {
    if (a->ConfirmReadIndex == HiWordOf(a->BufferQueueDesc, HI_DESC_WRITE)) return HI_STATUS_NO_CONFIRM;
    uint16_t entry = CardReadWord(a, HiEntryAddress(desc, a->ConfirmReadIndex));
    a->ConfirmReadIndex = static_cast<uint16_t>((a->ConfirmReadIndex + 1) % a->BufferQueueSize);
    if (entry == a->DataRequestBuffer && entry != 0) {
      CardReadBlock(a, entry, a->DataConfirm, HI_REQUEST_SIZE);
      return HI_STATUS_OK;
    }
  }
  return HI_STATUS_NO_CONFIRM;
}

// Polls until the given buffer comes back, then overwrites the record with the confirm. Other
// entries are consumed on the way, and each one uses up a poll just as an empty look does. On a
// timeout the record is left as it was.
uint16_t HiWaitConfirm(ADAPTER_RECORD* a, uint16_t buffer, uint8_t* record) {
  uint16_t desc = a->HiControlBlock[HI_CB_BUFFER_QUEUE];
  for (uint32_t polls = 0; polls < HI_CONFIRM_POLL_LIMIT; polls++) {
    CardReadBlockByWord(a, desc, HiManagementDesc, HI_DESCRIPTOR_SIZE);
    if (a->ConfirmReadIndex == HiWordOf(HiManagementDesc, HI_DESC_WRITE)) continue;
    uint16_t entry = CardReadWord(a, HiEntryAddress(desc, a->ConfirmReadIndex));
    a->ConfirmReadIndex = static_cast<uint16_t>((a->ConfirmReadIndex + 1) % a->BufferQueueSize);
    if (entry == buffer) {
      CardReadBlockByWord(a, buffer, record, HI_REQUEST_SIZE);
      return HI_STATUS_OK;
    }
    // The data path's confirm is kept for it rather than passed over and lost.
    if (a->DataRequestBuffer != 0 && entry == a->DataRequestBuffer) {
      CardReadBlockByWord(a, entry, a->DataConfirm, HI_REQUEST_SIZE);
      a->DataConfirmHeld = 1;
      a->DataConfirmBuffer = entry;
    }
  }
  return HI_STATUS_TIMEOUT;
}

uint16_t HiTakeIndication(ADAPTER_RECORD* a) {
  uint16_t desc = a->HiControlBlock[HI_CB_INDICATION_QUEUE];
  CardReadBlock(a, desc, a->IndicationQueueDesc, HI_DESCRIPTOR_SIZE);
  uint16_t read = HiWordOf(a->IndicationQueueDesc, HI_DESC_READ);
  // Tested before the descriptor is checked, so equal indices report an empty queue even when N is
  // 0.
  if (read == HiWordOf(a->IndicationQueueDesc, HI_DESC_WRITE)) return HI_STATUS_NO_INDICATION;
  if (!HiDescriptorUsable(a->IndicationQueueDesc)) return HI_STATUS_BAD_QUEUE;
  uint16_t n = HiWordOf(a->IndicationQueueDesc, HI_DESC_COUNT);
  a->IndicationBuffer = CardReadWord(a, HiEntryAddress(desc, read));
  // This gives back only the ring entry. The buffer itself goes back through HiReturnIndication,
  // so its data has to be copied out before that call.
  CardWriteWord(a, static_cast<uint16_t>(desc + HI_DESC_READ), static_cast<uint16_t>((read + 1) % n));
  CardReadBlock(a, a->IndicationBuffer, a->IndicationHeader, HI_INDICATION_HEADER_SIZE);
  return HI_STATUS_OK;
}

uint16_t HiReturnIndication(ADAPTER_RECORD* a, uint16_t value) {
  uint16_t desc = a->HiControlBlock[HI_CB_RETURN_QUEUE];
  CardReadBlock(a, desc, a->ReturnQueueDesc, HI_DESCRIPTOR_SIZE);
  if (!HiDescriptorUsable(a->ReturnQueueDesc)) return HI_STATUS_BAD_QUEUE;
  uint16_t n = HiWordOf(a->ReturnQueueDesc, HI_DESC_COUNT);
  uint16_t write = HiWordOf(a->ReturnQueueDesc, HI_DESC_WRITE);
  // An indication that named no buffer has no status word to write: word 1 of address 0 is
  // someone else's memory.
  if (a->IndicationBuffer != 0) CardWriteWord(a, static_cast<uint16_t>(a->IndicationBuffer + HI_IND_STATUS), value);
  // The entry must be in the ring before the write index moves past it, and the doorbell follows
  // both.
  CardWriteWord(a, HiEntryAddress(desc, write), a->IndicationBuffer);
  write = static_cast<uint16_t>(write + 1);
  if (write == n) write = 0;
  CardWriteWord(a, static_cast<uint16_t>(desc + HI_DESC_WRITE), write);
  CardSetControlBits(a, CTRL_RETURN_DOORBELL);
  return HI_STATUS_OK;
}

uint16_t HiCopyIndicationData(ADAPTER_RECORD* a) {
  uint16_t length = HiWordOf(a->IndicationHeader, HI_IND_SINGLE_LENGTH);
  // Cleared before the length check, so a rejected indication leaves an empty frame rather than
  // the previous one's length.
  a->RxDataLength = 0;
  if (length > FRAME_BUFFER_SIZE) return HI_STATUS_BAD_INDICATION;
  CardReadBlock(a, HiWordOf(a->IndicationHeader, HI_IND_SINGLE_DATA), a->RxData, length);
  a->RxDataLength = length;
  return HI_STATUS_OK;
}

void HiWriteTxFrame(ADAPTER_RECORD* a) { CardWriteBlock(a, a->TxBufferAddress, a->TxData, a->TxFrameLength); }

uint16_t HiCopyIndicationFragments(ADAPTER_RECORD* a) {
  alignas(2) uint8_t list[HI_FRAGMENT_LIST_SIZE];
  CardReadBlock(a, HiWordOf(a->IndicationHeader, HI_IND_FRAGMENT_LIST), list, HI_FRAGMENT_LIST_SIZE);
  a->RxDataLength = 0;
  uint16_t count = HiWordOf(list, HI_FRAG_COUNT);
  if (count > HI_MAX_FRAGMENTS) return HI_STATUS_BAD_INDICATION;
  // Summed in 32 bits: 11 fragments of 65535 bytes make 720885, which would wrap in 16 bits and
  // could slip under the limit. Nothing is copied until the whole sum fits.
  uint32_t total = 0;
  for (uint16_t k = 0; k < count; k++) total += HiWordOf(list, HiFragmentLengthWord(k));
  if (total > FRAME_BUFFER_SIZE) return HI_STATUS_BAD_INDICATION;
  for (uint16_t k = 0; k < count; k++) {
    uint16_t length = HiWordOf(list, HiFragmentLengthWord(k));
    // Fragments are packed end to end: lengths 14 and 100 land at offsets 0 and 14 and leave
    // RxDataLength at 114.
    CardReadBlock(a, HiWordOf(list, HiFragmentAddressWord(k)), a->RxData + a->RxDataLength, length);
    a->RxDataLength = static_cast<uint16_t>(a->RxDataLength + length);
  }
  return HI_STATUS_OK;
}

// The record serves both ways: it holds the request on entry and the confirm on success. The
// result is either a driver status or, once a confirm has come, the status word the firmware put
// in it.
uint16_t HiRequest(ADAPTER_RECORD* a, uint8_t* record) {
  if (a->HiState == HI_STATE_DETACHED) return HI_STATUS_NOT_ATTACHED;
  if (a->HiState != HI_STATE_READY) return HI_STATUS_NOT_READY;
  uint16_t buffer;
  // A queue that cannot take the post is found before a buffer is taken for it.
  uint16_t s = HiRequestQueueUsable(a);
  if (s != HI_STATUS_OK) return s;
  if (HiTakeFreeBuffer(a, &buffer) != 0) return HI_STATUS_NO_BUFFER;
  HiPostChecked(a, buffer, record);
  s = HiWaitConfirm(a, buffer, record);
  if (s != HI_STATUS_OK) return s;
  return HiWordOf(record, HI_REQ_STATUS);
}

// The management records and the descriptor copy are the driver's, not an adapter's: two
// adapters' requests (each under its own AdapterLock) would write them at once, so a request
// holds DriverLock while it uses them.
uint16_t HiStartMac(ADAPTER_RECORD* a) {
  NdisAcquireSpinLock(&DriverLock);
  HiPutWord(HiStartRecord, HI_REQ_CODE, HI_REQ_START);
  uint16_t s = HiRequest(a, HiStartRecord);
  NdisReleaseSpinLock(&DriverLock);
  return s;
}

namespace {

// Expects DriverLock to be held. HiReadStationAddressOnce already holds it for HiStationRecord,
// and an NDIS spin lock cannot be taken twice by the same holder, so it calls this instead of
// HiMibGet. The caller's record changes only on success.
uint16_t HiMibGetHeld(ADAPTER_RECORD* a, MIB_RECORD* record) {
  HiPutWord(HiGetRecord, HI_REQ_CODE, HI_REQ_MIB_GET);
  HiPutWord(HiGetRecord, HI_REQ_MIB_ATTRIBUTE, record->AttributeId);
  uint16_t s = HiRequest(a, HiGetRecord);
  if (s == HI_STATUS_OK) {
    record->AttributeId = HiWordOf(HiGetRecord, HI_REQ_MIB_ATTRIBUTE);
    NdisMoveMemory(record->Value, HiGetRecord + 2 * HI_REQ_MIB_VALUE, MIB_VALUE_SIZE);
  }
  return s;
}

}  // namespace

uint16_t HiMibGet(ADAPTER_RECORD* a, MIB_RECORD* record) {
  NdisAcquireSpinLock(&DriverLock);
  uint16_t s = HiMibGetHeld(a, record);
  NdisReleaseSpinLock(&DriverLock);
  return s;
}

uint16_t HiMibSet(ADAPTER_RECORD* a, const MIB_RECORD* record) {
  NdisAcquireSpinLock(&DriverLock);
  HiPutWord(HiSetRecord, HI_REQ_CODE, HI_REQ_MIB_SET);
  HiPutWord(HiSetRecord, HI_REQ_MIB_ATTRIBUTE, record->AttributeId);
  // The value is copied into the driver's own record because the confirm overwrites that record,
  // while the caller's is const.
  NdisMoveMemory(HiSetRecord + 2 * HI_REQ_MIB_VALUE, record->Value, MIB_VALUE_SIZE);
  uint16_t s = HiRequest(a, HiSetRecord);
  NdisReleaseSpinLock(&DriverLock);
  return s;
}

int32_t HiReadStationAddressOnce(ADAPTER_RECORD* a, uint8_t* address) {
  NdisAcquireSpinLock(&DriverLock);
  NdisZeroMemory(&HiStationRecord, sizeof HiStationRecord);
  HiStationRecord.AttributeId = MIB_ID_STATION_ADDRESS;
  int32_t r = -1;
  if (HiMibGetHeld(a, &HiStationRecord) == HI_STATUS_OK) {
    // The station address is the first 6 of the 32 value bytes; on failure the caller's array is
    // not written.
    NdisMoveMemory(address, HiStationRecord.Value, 6);
    r = 0;
  }
  NdisReleaseSpinLock(&DriverLock);
  return r;
}

uint16_t HiReadStationAddress(ADAPTER_RECORD* a) {
  uint8_t address[6];
  uint32_t tries = 0;
  while (HiReadStationAddressOnce(a, address) != 0) {
    // Counts failed tries, so the limit is the total number of reads, the first included; both
    // adapter addresses are then left unchanged.
    if (++tries == HI_STATION_ADDRESS_TRIES) return HI_STATUS_TIMEOUT;
  }
  KeStallExecutionProcessor(1000);
  NdisMoveMemory(a->PermanentAddress, address, 6);
  bool configured = false;
  // One nonzero byte is enough to count the current address as configured and keep it; all zeros
  // means none was set, and the permanent address is used.
  for (int i = 0; i < 6; i++) configured = configured || a->CurrentAddress[i] != 0;
  if (!configured) NdisMoveMemory(a->CurrentAddress, a->PermanentAddress, 6);
  return HI_STATUS_OK;
}
