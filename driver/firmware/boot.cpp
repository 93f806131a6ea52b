/*
 * Takes a card from a held processor to running main firmware in two stages. The loader image is
 * parsed and written straight into card memory, start vectors are laid down and the processor is
 * released. The loader then reports memory sizes in a handshake block and moves to a mailbox near
 * the top of memory, through which the main image is sent record by record. The steps share the
 * segment, start address and mailbox fields of the adapter record and rely on the bank selected
 * before them, so their order matters.
 */
#include "firmware/boot.h"

#include "firmware/hex.h"
#include "card/window.h"

const uint8_t* FwLoaderImage = FwLoaderImageText;
const uint8_t* FwMainImage = FwMainImageText;

namespace {

// HEX address fields carry the high byte first, unlike the words on the card: bytes 0x12, 0x34
// give 0x12 * 256 + 0x34 = 0x1234.
uint16_t HighByteFirst(const uint8_t* p) { return static_cast<uint16_t>(p[0] * 256 + p[1]); }

// Polls a word of the selected bank until it holds the value; false when the bound passes.
bool FwWaitWord(ADAPTER_RECORD* a, uint16_t word_address, uint16_t value, uint32_t poll_limit) {
  for (uint32_t i = 0; i < poll_limit; i++) {
    if (CardReadWord(a, word_address) == value) return true;
  }
  return false;
}

void FwWriteMailboxAddress(ADAPTER_RECORD* a, uint32_t linear) {
  CardWriteWord(a, static_cast<uint16_t>(a->MailboxWord + FW_MAILBOX_ADDRESS_LOW), static_cast<uint16_t>(linear));
  CardWriteWord(a, static_cast<uint16_t>(a->MailboxWord + FW_MAILBOX_ADDRESS_HIGH), static_cast<uint16_t>(linear >> 16));
}

// One data record through the mailbox: written (command 3), read back (command 5), compared.
int32_t FwSendRecord(ADAPTER_RECORD* a, bool* mismatch) {
  // Segment 0x1000 with record address 0x0010 gives 0x10010, which the mailbox takes as low word
  // 0x0010 and high word 0x0001.
  uint32_t linear = uint32_t{a->FwSegment} * 16 + static_cast<uint32_t>(a->HexRecordAddress);
  uint16_t count = static_cast<uint16_t>(a->HexDataCount);
  uint16_t command_word = a->MailboxWord;
  FwWriteMailboxAddress(a, linear);
  CardWriteWord(a, static_cast<uint16_t>(a->MailboxWord + FW_MAILBOX_COUNT), count);
  CardSelectBank(a, a->MailboxByteAddress / 2);
  CardWriteBytes(a, a->MailboxByteAddress + FW_MAILBOX_DATA, a->HexData, count);
  // The command goes last: once the loader sees it, the address, count and data must already be in
  // place.
  CardWriteWord(a, command_word, FW_COMMAND_WRITE);
  if (!FwWaitWord(a, command_word, FW_ANSWER_WRITE, FW_ANSWER_POLL_LIMIT)) return FW_ERROR_NO_ANSWER;
  FwWriteMailboxAddress(a, linear);
  CardWriteWord(a, static_cast<uint16_t>(a->MailboxWord + FW_MAILBOX_COUNT), count);
  CardWriteWord(a, command_word, FW_COMMAND_READ);
  if (!FwWaitWord(a, command_word, FW_ANSWER_READ, FW_ANSWER_POLL_LIMIT)) return FW_ERROR_NO_ANSWER;
  CardReadBytes(a, a->MailboxByteAddress + FW_MAILBOX_DATA, a->ReadBackBuffer, count);
  *mismatch = false;
  for (int32_t i = 0; i < a->HexDataCount; i++) {
    if (a->ReadBackBuffer[i] != a->HexData[i]) *mismatch = true;
  }
  return FW_OK;
}

}  // namespace

int32_t FwLoadLoaderImage(ADAPTER_RECORD* a) {
  a->FwSegment = 0;
  HexStartWalk(a, FwLoaderImage);
  while (HexNextRecord(a) != nullptr) {
    int32_t r = HexParseRecord(a);
    if (r != HEX_OK) return r;
    switch (a->HexRecordType) {
      case HEX_TYPE_DATA:
        // No loader is running yet to serve a mailbox, so each record is written directly to its
        // card address.
        CardWriteBytes(a, uint32_t{a->FwSegment} * 16 + static_cast<uint32_t>(a->HexRecordAddress), a->HexData,
                       static_cast<uint16_t>(a->HexDataCount));
        break;
      case HEX_TYPE_END:
        return FW_OK;
      case HEX_TYPE_SEGMENT:
        if (a->HexDataCount < 2) return FW_ERROR_SHORT_ADDRESS;
        a->FwSegment = HighByteFirst(a->HexData);
        break;
      case HEX_TYPE_START:
        if (a->HexDataCount < 4) return FW_ERROR_SHORT_ADDRESS;
        // FwWriteStartVectors builds its jump from these two fields, so it has to run before the
        // main image's start record replaces them.
        a->FwStartCs = HighByteFirst(a->HexData);
        a->FwStartIp = HighByteFirst(a->HexData + 2);
        break;
      default:
        break;
    }
  }
  return FW_OK;
}

int32_t FwDownloadMainImage(ADAPTER_RECORD* a) {
  a->FwSegment = 0;
  bool end_seen = false;
  bool start_seen = false;
  // An error found inside the switch is kept here and returned at the top of the next pass, or
  // after the loop when no record follows.
  int32_t pending = FW_OK;
  HexStartWalk(a, FwMainImage);
  if (HexNextRecord(a) == nullptr) return FW_ERROR_NO_END;
  do {
    if (end_seen) break;
    if (pending != FW_OK) return pending;
    int32_t r = HexParseRecord(a);
    if (r != HEX_OK) return r;
    switch (a->HexRecordType) {
      case HEX_TYPE_DATA: {
        bool mismatch = false;
        int32_t s = FwSendRecord(a, &mismatch);
        if (s != FW_OK) return s;
        if (mismatch) pending = FW_ERROR_READBACK;
        break;
      }
      case HEX_TYPE_END:
        end_seen = true;
        break;
      case HEX_TYPE_SEGMENT:
        if (a->HexDataCount < 2) pending = FW_ERROR_SHORT_ADDRESS;
        else a->FwSegment = HighByteFirst(a->HexData);
        break;
      case HEX_TYPE_START:
        if (a->HexDataCount < 4) {
          pending = FW_ERROR_SHORT_ADDRESS;
        } else {
          a->FwStartCs = HighByteFirst(a->HexData);
          a->FwStartIp = HighByteFirst(a->HexData + 2);
          a->FwStartLinear = uint32_t{a->FwStartCs} * 16 + a->FwStartIp;
          start_seen = true;
        }
        break;
      default:
        break;
    }
  } while (HexNextRecord(a) != nullptr);
  if (pending != FW_OK) return pending;
  if (!end_seen) return FW_ERROR_NO_END;
  if (!start_seen) return FW_OK;
  FwWriteMailboxAddress(a, a->FwStartLinear);
  CardWriteWord(a, a->MailboxWord, FW_COMMAND_JUMP);
  return FW_OK;
}

namespace {

// The start vector: a far jump to the loader's entry, written at the top of every 64 KB block.
void FwWriteStartVectors(ADAPTER_RECORD* a) {
  // 0xEA is the x86 far jump, followed by offset and segment, low bytes first; the other 11 bytes
  // are zero. CS 0x0100 and IP 0x0020 give EA 20 00 00 01.
  uint8_t v[16] = {0xEA,
                   static_cast<uint8_t>(a->FwStartIp),
                   static_cast<uint8_t>(a->FwStartIp >> 8),
                   static_cast<uint8_t>(a->FwStartCs),
                   static_cast<uint8_t>(a->FwStartCs >> 8)};
  // Runs bank 1, then bank 0, so bank 0 stays selected for the handshake wait that follows. A bank
  // is 64 K words, or two 64 KB blocks, whose last 16 bytes start at words 0x7FF8 and 0xFFF8.
  for (uint32_t bank = 2; bank-- > 0;) {
    CardSelectBank(a, bank << 16);
    for (uint16_t k = 0; k < 8; k++) {
      uint16_t w = static_cast<uint16_t>(v[2 * k] | v[2 * k + 1] << 8);
      CardWriteWord(a, static_cast<uint16_t>(0xFFF8 + k), w);
      CardWriteWord(a, static_cast<uint16_t>(0x7FF8 + k), w);
    }
  }
}

int32_t FwBootSteps(ADAPTER_RECORD* a) {
  CardWriteControl(a, CardReadControl(a) & CTRL_HOLD_MASK);
  // The loader image lies in bank 0; a previous download left the mailbox's bank selected.
  CardSelectBank(a, 0);
  int32_t r = FwLoadLoaderImage(a);
  if (r != FW_OK) return r;
  // Cleared before the processor runs, so that a 1 left by an earlier boot cannot pass for the new
  // loader's report.
  CardWriteWord(a, FW_HANDSHAKE_WORD, 0);
  FwWriteStartVectors(a);
  CardSetControlBits(a, CTRL_CPU_RUN);
  if (!FwWaitWord(a, FW_HANDSHAKE_WORD, FW_HANDSHAKE_SIZES_READY, FW_HANDSHAKE_POLL_LIMIT)) return FW_ERROR_NO_HANDSHAKE;
  uint32_t size_low = CardReadWord(a, FW_SIZE_LOW);
  uint32_t size_high = CardReadWord(a, FW_SIZE_HIGH);
  uint32_t upper_low = CardReadWord(a, FW_UPPER_SIZE_LOW);
  uint32_t upper_high = CardReadWord(a, FW_UPPER_SIZE_HIGH);
  a->CardMemorySize = size_high * 65536 + size_low;
  a->CardUpperMemorySize = upper_high * 65536 + upper_low;
  a->CardMemoryMax = a->CardUpperMemorySize == 0 ? 0
                     : (a->CardUpperMemorySize > a->CardMemorySize ? a->CardUpperMemorySize : a->CardMemorySize);
  // A size of 0x40000 bytes puts the mailbox at byte 0x3F800, word 0x1FC00: bank 1, with
  // MailboxWord keeping only 0xFC00. That is why the full address goes to CardSelectBank.
  a->MailboxByteAddress = a->CardMemorySize - FW_MAILBOX_SIZE;
  a->MailboxWord = static_cast<uint16_t>(a->MailboxByteAddress / 2);
  // The mailbox is cleared in its own bank, so that the wait below sees the loader's 1 and not a
  // stale word; bank 0 is selected again for the handshake block.
  CardSelectBank(a, a->MailboxByteAddress / 2);
  CardWriteWord(a, a->MailboxWord, 0);
  CardSelectBank(a, 0);
  // The work area starts 8 KB below the sum: size 0x20000 with no upper memory gives 0x1E000.
  a->LoaderWorkAddress = a->CardMemorySize + a->CardMemoryMax - 8192;
  CardWriteWord(a, FW_WORK_LOW, static_cast<uint16_t>(a->LoaderWorkAddress));
  CardWriteWord(a, FW_WORK_HIGH, static_cast<uint16_t>(a->LoaderWorkAddress >> 16));
  CardWriteWord(a, FW_HANDSHAKE_WORD, FW_HANDSHAKE_GO_TO_MAILBOX);
  CardSelectBank(a, a->MailboxByteAddress / 2);
  if (!FwWaitWord(a, a->MailboxWord, FW_MAILBOX_READY, FW_MAILBOX_POLL_LIMIT)) return FW_ERROR_NO_MAILBOX;
  return FwDownloadMainImage(a);
}

}  // namespace

int32_t FwBootCard(ADAPTER_RECORD* a) {
  // The reader's codes are positive and the boot's own are negative, so FwLastError also tells
  // which of the two failed.
  a->FwLastError = FwBootSteps(a);
  return a->FwLastError == FW_OK ? 0 : 1;
}
