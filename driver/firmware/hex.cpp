/*
 * Splits an Intel HEX text into records and decodes them one at a time. HexStartWalk finds the
 * first colon, HexNextRecord copies one record's characters into the adapter record, and
 * HexParseRecord turns that copy into address, type and data bytes. The colon that ends one record
 * is kept in HexCurrentChar to begin the next.
 */
#include "firmware/hex.h"

namespace {

enum HexState { HexStart, HexCount, HexAddressHigh, HexAddressLow, HexType, HexDataState, HexChecksum, HexComplete };

// 0-15 for an upper-case hex digit, -1 for anything else.
int32_t HexDigit(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int32_t>(c - 'A' + 10);
  return -1;
}

}  // namespace

// Every byte a record of at most 127 characters can carry fits HexData.
static_assert((HEX_RECORD_TEXT_SIZE - 2) / 2 <= HEX_DATA_SIZE);

void HexStartWalk(ADAPTER_RECORD* a, const uint8_t* text) {
  const uint8_t* p = text;
  while (*p != ':' && *p != HEX_TEXT_END) p++;
  a->HexCurrentChar = *p;
  // The cursor rests one past the current character, except at the end mark, where HexNextRecord
  // returns before using it.
  a->HexCursor = *p == ':' ? p + 1 : p;
}

char* HexNextRecord(ADAPTER_RECORD* a) {
  if (a->HexCurrentChar == HEX_TEXT_END) return nullptr;
  uint32_t n = 0;
  a->HexRecordTooLong = 0;
  if (a->HexCurrentChar == ':') a->HexRecordText[n++] = ':';
  a->HexCurrentChar = *a->HexCursor++;
  while (a->HexCurrentChar != ':' && a->HexCurrentChar != HEX_TEXT_END) {
    // A record longer than the buffer is consumed to its end and marked, never cut silently.
    if (n < HEX_RECORD_TEXT_SIZE - 1) a->HexRecordText[n++] = static_cast<char>(a->HexCurrentChar);
    else a->HexRecordTooLong = 1;
    a->HexCurrentChar = *a->HexCursor++;
  }
  a->HexRecordText[n] = 0;
  return a->HexRecordText;
}

// Stays on the terminating NUL, so further calls keep returning 0.
uint32_t HexNextChar(ADAPTER_RECORD* a) {
  uint8_t c = static_cast<uint8_t>(a->HexRecordText[a->HexTextIndex]);
  if (c != 0) a->HexTextIndex++;
  return c;
}

int32_t HexParseRecord(ADAPTER_RECORD* a) {
  a->HexTextIndex = 0;
  // Fields are filled in as bytes arrive and a failed parse leaves them partly updated, so callers
  // must check the result before using them.
  a->HexDataCount = 0;
  if (a->HexRecordTooLong) return HEX_ERROR_TOO_LONG;
  HexState state = HexStart;
  uint8_t checksum = 0;
  int32_t expected = 0;
  bool high_phase = true;
  int32_t high = 0;
  uint32_t c = HexNextChar(a);
  if (c == 0) return HEX_ERROR_SHORT;
  for (; c != 0; c = HexNextChar(a)) {
    if (c == '\r' || c == '\n' || c == ' ') continue;
    if (state == HexStart) {
      if (c != ':') return HEX_ERROR_NO_COLON;
      state = HexCount;
      checksum = 0;
      high_phase = true;
      continue;
    }
    // After the checksum nothing but CR, LF and space may follow.
    int32_t digit = state == HexComplete ? -1 : HexDigit(c);
    if (digit < 0) return HEX_ERROR_CHARACTER;
    if (high_phase) {
      high = digit;
      high_phase = false;
      continue;
    }
    high_phase = true;
    uint8_t byte = static_cast<uint8_t>(high * 16 + digit);
    // The running value is the two's complement of the byte sum. For :00000001FF the bytes 0, 0,
    // 0, 1 leave 0 - 1 = 0xFF, which matches the last byte.
    if (state != HexChecksum) checksum = static_cast<uint8_t>(checksum - byte);
    switch (state) {
      case HexCount:
        expected = byte;
        state = HexAddressHigh;
        break;
      case HexAddressHigh:
        a->HexRecordAddress = byte * 256;
        state = HexAddressLow;
        break;
      case HexAddressLow:
        a->HexRecordAddress += byte;
        state = HexType;
        break;
      case HexType:
        a->HexRecordType = byte;
        state = expected > 0 ? HexDataState : HexChecksum;
        break;
      case HexDataState:
        // The count byte may claim up to 255, but only bytes present in the record text get here,
        // and the assertion above fits those into HexData.
        a->HexData[a->HexDataCount++] = byte;
        expected--;
        if (expected == 0) state = HexChecksum;
        break;
      case HexChecksum:
        if (byte != checksum) return HEX_ERROR_CHECKSUM;
        state = HexComplete;
        break;
      default:
        break;
    }
  }
  return state == HexComplete ? HEX_OK : HEX_ERROR_SHORT;
}
