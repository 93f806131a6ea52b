/*
 * Finds MIB attributes in a fixed catalogue, encodes text into their value bytes, and exchanges
 * them with the card through HiMibSet and HiMibGet. A set by name runs from MibFindByName to
 * MibSetEntry, which fills a zeroed record with MibEncodeValue and hands it on. A get sends a
 * record that carries just the id and unpacks the reply with MibDecodeValue. The Size of the
 * catalogue row picks the layout in both directions. The tables are constant and the records live
 * on the stack, so no state is kept between calls.
 */
#include "mib/mib.h"

#include "hostif/hostif.h"

namespace {

// Searches run from the top and the first match wins, so the order of rows matters to a shortened
// name. Size picks the encoding: 2 means two bytes, low byte first, while 17 means raw bytes. The
// fifth column guards a row: u8TxPowerA has 1 there, so a set without force is refused. The number
// after each row is the index MibCatalogueEntry takes.
const MIB_ENTRY MibCatalogue[] = {
    {0x0001, 6, "sIEEEaddrStationId", " Station ID", 0, 2},  // 0
    {0x0004, 17, "sHIsetOfu8AuthAlgorithms", "Set: 1=Open System, 2=Shared Key", 0, 0},  // 1
    {0x0005, 1, "boPrivacyOptionImplmntd", "True if Privacy Implemented", 0, 0},  // 2
    {0x0006, 17, "sHIsetOfu8AuthType", "Set: 1=Open System, 2=Shared Key", 0, 2},  // 3
    {0x0018, 4, "u32MediumOccLimit", "kuS", 0, 0},  // 4
    {0x0070, 1, "boCFPpollable", "", 0, 2},  // 5
    {0x0071, 1, "u8CFPperiod", "DTIM periods", 0, 2},  // 6
    {0x0072, 2, "u16CFPmaxDuration", "Kus", 0, 2},  // 7
    {0x0078, 4, "u32AuthRespTimeout", "Kus", 0, 0},  // 8
    {0x0040, 6, "sIEEEaddrMAC", "", 0, 1},  // 9
    {0x0021, 6, "sIEEEaddrGroup0", "", 0, 2},  // 10
    {0x0022, 6, "sIEEEaddrGroup1", "", 0, 2},  // 11
    {0x0023, 6, "sIEEEaddrGroup2", "", 0, 2},  // 12
    {0x0101, 4, "u32TxFragmentCount", "", 0, 0},  // 13
    {0x0104, 4, "u32MulticastTxCount", "", 0, 0},  // 14
    {0x0106, 4, "u32FailedTxCount", "", 0, 0},  // 15
    {0x0107, 4, "u32RetryCount", "", 0, 0},  // 16
    {0x0108, 4, "u32MultipleRetryCount", "", 0, 0},  // 17
    {0x0109, 4, "u32RTSsuccess", "", 0, 0},  // 18
    {0x0110, 4, "u32RTSfailure", "", 0, 0},  // 19
    {0x0111, 4, "u32ACKfailure", "", 0, 0},  // 20
    {0x0121, 4, "u32FrameDuplicateCount", "", 0, 0},  // 21
    {0x0112, 4, "u32RxFragmentCount", "", 0, 0},  // 22
    {0x0114, 4, "u32MulticastRxCount", "", 0, 0},  // 23
    {0x0117, 4, "u32FCSerrorRxCount", "", 0, 0},  // 24
    {0x0026, 2, "u16RTSthreshold", "MPDU length (bytes)", 0, 0},  // 25
    {0x0019, 2, "u16ShortRetryLimit", "retries", 0, 0},  // 26
    {0x0020, 2, "u16LongRetryLimit", "retries", 0, 0},  // 27
    {0x0025, 2, "u16FragmentThreshold", "Fragmentation threshold (bytes)", 0, 0},  // 28
    {0x0036, 4, "u32MSDUtxLifetime", "kuS", 0, 0},  // 29
    {0x0037, 4, "u32MSDUrxLifetime", "kuS", 0, 0},  // 30
    {0x0066, 4, "u32WEPundecryptableCount", "", 0, 0},  // 31
    {0x0027, 16, "sManufacturerID", "", 0, 0},  // 32
    {0x0028, 16, "sProductID", "", 0, 0},  // 33
    {0x0200, 1, "u8PhyType", "one of HI_MO_PHY_TYPE_*", 0, 0},  // 34
    {0x0202, 16, "sHIlistOfu8RegDomainsSupported", "", 0, 0},  // 35
    {0x0201, 1, "u8CurrentRegDomain", "FCC=0x10, IC=0x20, ETSI=0x30, MKK=0x40, SPAIN=0x31, FRANCE=0x32", 0, 1},  // 36
    {0x0228, 1, "u8TempType", "1=0..40, 2=-20..55, 3=-30..70", 0, 0},  // 37
    {0x0030, 2, "u16CWmin", "slots", 0, 0},  // 38
    {0x0031, 2, "u16CWmax", "slots", 0, 0},  // 39
    {0x0232, 16, "sListOfu8SupportedDataRatesRx", "5OO kbits/s", 0, 0},  // 40
    {0x0233, 16, "sListOfu8SupportedDataRatesTx", "5OO kbits/s", 0, 0},  // 41
    {0x0230, 2, "u16MPDUMaxLength", "", 0, 0},  // 42
    {0x0209, 16, "sHIlistOfSupportedTxAntennas", "", 0, 0},  // 43
    {0x0210, 2, "u16CurrentTxAntenna", "0=tx diversity. 1,2 = ant A,B;", 0, 0},  // 44
    {0x0212, 16, "sHIlistOfu8dRxAntennas", "", 0, 0},  // 45
    {0x0213, 2, "u16DiversitySupport", "1=available, 2=not supported, 3=Controllable", 0, 0},  // 46
    {0x0214, 2, "u16DiversitySelectionRx", "0=diversity, 1..2=select that antenna", 0, 0},  // 47
    {0x0223, 1, "u8NumberSupporterPowerLevels", "", 0, 0},  // 48
    {0x0224, 1, "u8TxPowerA", "", 1, 0},  // 49
    {0x0225, 1, "u8TxPowerB", "", 1, 0},  // 50
    {0x0226, 1, "u8TxPowerC", "", 1, 0},  // 51
    {0x0227, 1, "u8TxPowerD", "", 1, 0},  // 52
    {0x0222, 2, "u16CurrentTxPowerLevel", "Programmed level(1..4)", 0, 0},  // 53
    {0x0215, 2, "u16CurrentChannelNumber", "", 0, 0},  // 54
    {0x0217, 2, "u16CurrentSet", "", 0, 0},  // 55
    {0x0218, 2, "u16CurrentPattern", "", 0, 0},  // 56
    {0x0219, 2, "u16CurrentIndex", "", 0, 0},  // 57
    {0x0052, 2, "u16PowerSavingControlMode", "0=CAM, 1=PS", 0, 0},  // 58
    {0x1028, 1, "boReceiveDTIMS", "", 0, 0},  // 59
    {0x1013, 1, "boInfrastructure", "0=AD-HOC, 1=INFRASTRUCTURE", 0, 0},  // 60
    {0x1029, 6, "sIEEEaddrDesiredBSSID", "", 0, 0},  // 61
    {0x0003, 32, "sHI_DesiredESSID", "", 0, 1},  // 62
    {0x0049, 2, "u16ScanType", "0=active, 1=passive", 0, 0},  // 63
    {0x0011, 4, "u32ProbeDelay", "uS", 0, 0},  // 64
    {0x0050, 4, "u32ScanMinChannelTime", "kuS", 0, 0},  // 65
    {0x0051, 4, "u32ScanMaxChannelTime", "kuS", 0, 0},  // 66
    {0x0042, 6, "sIEEEaddrBSSID", "", 0, 0},  // 67
    {0x0041, 32, "sHI_ESSID", "", 0, 0},  // 68
    {0x0038, 2, "u16BeaconPeriod", "kuS", 0, 0},  // 69
    {0x0016, 2, "u16DTIMperiod", "beacon intervals", 0, 0},  // 70
    {0x0017, 2, "u16ATIMwindow", "kuS", 0, 0},  // 71
    {0x007A, 17, "sHIsetOfu8BSSbasicRateSet", "", 0, 0},  // 72
    {0x0080, 4, "u32JoinFailureTimeout", "beacon intervals", 0, 0},  // 73
    {0x007B, 17, "sHIsetOfu8OperationalRateSet", "", 0, 0},  // 74
    {0x0012, 2, "u16ListenInterval", "beacon intervals", 0, 0},  // 75
    {0x0081, 4, "u32AssociateFailureTimeout", "Kus", 0, 0},  // 76
    {0x0082, 4, "u32ReassociateFailureTimeout", "Kus", 0, 2},  // 77
    {0x0043, 1, "boActingAsAP", "", 0, 0},  // 78
    {0x101A, 2, "u16CurrentPlatform", "", 1, 1},  // 79
    {0x0056, 2, "u16HibernationControlMode", "0=NONE, 1=STD, 2=SMART", 0, 0},  // 80
    {0x0057, 1, "boRequireIBSSauthentication", "", 0, 0},  // 81
    {0x1017, 2, "u16StartNetTimeout", "S", 0, 0},  // 82
    {0x102E, 4, "u32PassiveScanDuration", "kuS", 0, 0},  // 83
    {0x101C, 2, "u16LingerPeriods", "beacon intervals", 0, 0},  // 84
    {0x1023, 2, "u16DBtimeout", "seconds", 0, 0},  // 85
    {0x100D, 2, "u16SwVersion", "Vx.xx fixed decimal", 0, 0},  // 86
    {0x100E, 2, "u16AsicVer", "", 0, 0},  // 87
    {0x1002, 1, "boMacEnabled", "", 0, 0},  // 88
    {0x1021, 2, "u16BSSstate", "", 0, 0},  // 89
    {0x102F, 6, "sIEEEaddrCurrentAP", "", 0, 0},  // 90
    {0x102C, 2, "u16DwellTime", "Kus", 0, 0},  // 91
    {0x102D, 2, "u16MSDUmaxLength", "msdu payload length (bytes)", 0, 0},  // 92
    {0x1014, 2, "u16RxMode", "0=BROADCAST, 1=MULTICAST, 2=PROMISCUOUS", 0, 0},  // 93
    {0x0033, 2, "u16AckTimeout", "uS", 0, 0},  // 94
    {0x0203, 2, "u16CCAjam", "", 0, 0},  // 95
    {0x1001, 4, "u32RSSIthr", "", 1, 0},  // 96
};
constexpr uint32_t MIB_CATALOGUE_COUNT = sizeof MibCatalogue / sizeof MibCatalogue[0];
// Ties the table to the row numbers written beside it: a row added or dropped stops the build
// until the count is changed here.
static_assert(MIB_CATALOGUE_COUNT == 97);

// Stops at 10 because MibFormatDecimal writes the ones digit itself, from what is left after the
// last power. The first entry is the largest power of ten that a u32 can hold.
const uint32_t MibPowersOfTen[9] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                    10000,      1000,      100,      10};

// The NUL gives -1 like any other character that is no hex digit, so the parsers that stop on a
// negative result also stop at the end of a text.
int32_t MibHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint32_t MibCatalogueCount() { return MIB_CATALOGUE_COUNT; }

// Rows from 97 up give null, so a caller may walk the table by counting up until null comes back.
const MIB_ENTRY* MibCatalogueEntry(uint32_t row) {
  return row < MIB_CATALOGUE_COUNT ? &MibCatalogue[row] : nullptr;
}

// Returns 0 when the first count characters agree, or when both texts end together before that;
// otherwise the difference of the first pair that differs. Characters are compared as signed
// bytes, whatever the compiler makes of plain char. A count of 0 agrees with everything.
int32_t MibCompareName(const char* query, const char* name, int32_t count) {
  int32_t agreed = 0;
  for (;;) {
    int8_t q = static_cast<int8_t>(*query);
    int8_t n = static_cast<int8_t>(*name);
    if (agreed >= count) return 0;
    if (q == 0 || n == 0 || q != n) return q - n;
    query++;
    name++;
    agreed++;
  }
}

// Compares over the length of the query, not of the catalogue name, so a shortened name finds the
// first row that starts with it: "u32RTS" gives u32RTSsuccess, never u32RTSfailure. A query longer
// than a name does not match it, since the name's NUL ends the comparison with a difference.
const MIB_ENTRY* MibFindByName(const char* name) {
  int32_t n = 0;
  while (name[n] != 0) n++;
  // Without this test an empty name would agree with row 0 and return the station id entry.
  if (n == 0) return nullptr;
  for (uint32_t row = 0; row < MIB_CATALOGUE_COUNT; row++) {
    if (MibCompareName(name, MibCatalogue[row].Name, n) == 0) return &MibCatalogue[row];
  }
  return nullptr;
}

// The row's 16-bit id is widened rather than the argument cut, so an id above 0xFFFF finds nothing
// instead of matching on its low half.
const MIB_ENTRY* MibFindById(uint32_t id) {
  for (uint32_t row = 0; row < MibCatalogueCount(); row++) {
    if (uint32_t{MibCatalogue[row].AttributeId} == id) return &MibCatalogue[row];
  }
  return nullptr;
}

// Counts how often each power can be subtracted, which gives that digit without a division. The
// buffer needs MIB_DECIMAL_TEXT_SIZE bytes for the largest value, 4294967295; the result is the
// length without the NUL.
uint16_t MibFormatDecimal(char* buffer, uint32_t value) {
  uint16_t digits = 0;
  for (uint32_t power : MibPowersOfTen) {
    char digit = '0';
    while (value >= power) {
      value -= power;
      digit++;
    }
    // Drops leading zeros but keeps inner ones: 1050 skips the powers above 1000, then stores '1',
    // '0' and '5', and the line after the loop adds the last '0'.
    if (digit != '0' || digits > 0) buffer[digits++] = digit;
  }
  // Written without a test, so that 0 comes out as "0" and not as an empty text.
  buffer[digits++] = static_cast<char>('0' + value);
  buffer[digits] = 0;
  return digits;
}

// Reads decimal, or hex after a leading 0x, and stops at the first character that does not fit:
// "0x1F" gives 31, "12ab" gives 12, and "-5" or an empty text gives 0. There is no error result,
// so a caller can't tell a bad text from a zero. A number past 32 bits wraps.
uint32_t MibParseNumber(const char* text) {
  uint32_t value = 0;
  bool zero_seen = false;
  bool digit_taken = false;
  bool hex = false;
  for (const char* p = text; *p != 0; p++) {
    char c = *p;
    if (hex) {
      int32_t d = MibHexValue(c);
      if (d < 0) break;
      value = value * 16 + static_cast<uint32_t>(d);
      continue;
    }
    // Leading zeros are only noted, since an x may follow. They don't select octal: "010" is 10.
    if (!digit_taken && c == '0') {
      zero_seen = true;
      continue;
    }
    // An x counts only straight after leading zeros; in "10x5" it ends the number at 10.
    if (zero_seen && !digit_taken && (c == 'x' || c == 'X')) {
      hex = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    digit_taken = true;
    zero_seen = false;
  }
  return value;
}

// Takes up to count digits and stops early at the first other character, the NUL included: "1G"
// with a count of 2 gives 1, not 16.
uint32_t MibParseHexDigits(const char* text, int32_t count) {
  uint32_t value = 0;
  for (int32_t i = 0; i < count; i++) {
    int32_t d = MibHexValue(text[i]);
    if (d < 0) break;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

// Expects twelve hex digits with no separators. The text "00A" gives the bytes 00, 0A and then
// four zeros.
void MibParseAddressText(uint8_t* address, const char* text) {
  // Pairs are taken at fixed positions; a pair that lies past the end of a short text is 0, so
  // nothing beyond the text's NUL is read.
  int32_t length = 0;
  while (length < 12 && text[length] != 0) length++;
  for (int32_t i = 0; i < 6; i++) {
    address[i] = 2 * i < length ? static_cast<uint8_t>(MibParseHexDigits(text + 2 * i, 2)) : 0;
  }
}

// Numbers are stored low byte first and cut to the entry's size, so "300" in a one-byte attribute
// becomes 44. Bytes the value doesn't reach are left as they were, which is why MibSetEntry zeroes
// the record first.
void MibEncodeValue(const MIB_ENTRY* entry, MIB_RECORD* record, const char* text) {
  record->AttributeId = entry->AttributeId;
  uint32_t n = MibParseNumber(text);
  switch (entry->Size) {
    case 1:
      record->Value[0] = static_cast<uint8_t>(n);
      break;
    case 2:
      record->Value[0] = static_cast<uint8_t>(n);
      record->Value[1] = static_cast<uint8_t>(n >> 8);
      break;
    case 4:
      for (int i = 0; i < 4; i++) record->Value[i] = static_cast<uint8_t>(n >> (8 * i));
      break;
    case 6:
      MibParseAddressText(record->Value, text);
      break;
    default: {
      // The text and its NUL, as raw bytes; a text of 32 characters or more fills Value and is
      // cut there rather than copied past the record.
      uint32_t i = 0;
      for (; i < MIB_VALUE_SIZE && text[i] != 0; i++) record->Value[i] = static_cast<uint8_t>(text[i]);
      if (i < MIB_VALUE_SIZE) record->Value[i] = 0;
      break;
    }
  }
}

// Numbers are widened to a u32, so output needs four bytes even for a one-byte attribute, and six
// for an address. The length is used for byte strings alone; there, 0 or less copies nothing.
void MibDecodeValue(const MIB_ENTRY* entry, const MIB_RECORD* record, void* output, int32_t length) {
  uint8_t* out = static_cast<uint8_t*>(output);
  const uint8_t* v = record->Value;
  uint32_t n;
  switch (entry->Size) {
    case 1:
      n = v[0];
      NdisMoveMemory(out, &n, 4);
      break;
    case 2:
      n = static_cast<uint32_t>(v[0] | v[1] << 8);
      NdisMoveMemory(out, &n, 4);
      break;
    case 4:
      // The top byte is cast before its shift: as a promoted int, a value of 0x80 or more would be
      // shifted into the sign bit.
      n = static_cast<uint32_t>(v[0] | v[1] << 8 | v[2] << 16) | static_cast<uint32_t>(v[3]) << 24;
      NdisMoveMemory(out, &n, 4);
      break;
    case 6:
      NdisMoveMemory(out, v, 6);
      break;
    default:
      // The record holds 32 value bytes; a longer count is cut to them.
      if (length > static_cast<int32_t>(MIB_VALUE_SIZE)) length = MIB_VALUE_SIZE;
      if (length > 0) NdisMoveMemory(out, v, static_cast<SIZE_T>(length));
      break;
  }
}

// Returns 0 alike for a null entry, a protected one without force, and a refusal by HiMibSet; the
// first two never reach the card.
int32_t MibSetEntry(ADAPTER_RECORD* a, const MIB_ENTRY* entry, const char* text, int32_t force) {
  if (entry == nullptr) return 0;
  if (entry->Protected != 0 && force == 0) return 0;
  MIB_RECORD record;
  // A short value fills only the start of the record; the rest would otherwise carry stack
  // leftovers into HiMibSet.
  NdisZeroMemory(&record, sizeof record);
  MibEncodeValue(entry, &record, text);
  return HiMibSet(a, &record) == 0 ? 1 : 0;
}

int32_t MibGetEntry(ADAPTER_RECORD* a, const MIB_ENTRY* entry, void* output, int32_t length) {
  if (entry == nullptr) return 0;
  MIB_RECORD record;
  NdisZeroMemory(&record, sizeof record);
  record.AttributeId = entry->AttributeId;
  // On failure output is left untouched, so a caller must test the result before using it.
  if (HiMibGet(a, &record) != 0) return 0;
  MibDecodeValue(entry, &record, output, length);
  return 1;
}

int32_t MibSetByName(ADAPTER_RECORD* a, const char* name, const char* text, int32_t force) {
  return MibSetEntry(a, MibFindByName(name), text, force);
}

int32_t MibGetByName(ADAPTER_RECORD* a, const char* name, void* output, int32_t length) {
  return MibGetEntry(a, MibFindByName(name), output, length);
}

// Whether the text is decimal or hex is settled by MibParseNumber, so L"0x10" gives 16 and L"10"
// gives 10.
uint32_t MibParseUnicodeNumber(const NDIS_STRING* string) {
  // One byte beyond the 128 converted ones keeps room for the NUL.
  char text[MIB_UNICODE_NUMBER_SIZE + 1];
  NDIS_ANSI_STRING ansi;
  ansi.Buffer = text;
  // Set before the call so that a conversion which leaves Length alone yields an empty text, and
  // so 0, instead of parsing uninitialised bytes.
  ansi.Length = 0;
  ansi.MaximumLength = MIB_UNICODE_NUMBER_SIZE;
  NdisUnicodeStringToAnsiString(&ansi, const_cast<NDIS_STRING*>(string));
  text[ansi.Length <= MIB_UNICODE_NUMBER_SIZE ? ansi.Length : MIB_UNICODE_NUMBER_SIZE] = 0;
  return MibParseNumber(text);
}

// The caller sets Buffer and MaximumLength; the returned pointer is that same Buffer. With no room
// at all nothing is written, not even a NUL.
char* MibUnicodeToAnsi(const NDIS_STRING* source, NDIS_ANSI_STRING* destination) {
  // The conversion is given one byte less than the caller's room, so the NUL always fits.
  USHORT room = destination->MaximumLength;
  if (room == 0) return destination->Buffer;
  destination->MaximumLength = static_cast<USHORT>(room - 1);
  NdisUnicodeStringToAnsiString(destination, const_cast<NDIS_STRING*>(source));
  // Puts the caller's real room back, so the string can be used again without losing a byte on
  // each call. The clamp that follows keeps the NUL inside the buffer even if Length comes back
  // too large: with a room of 8 it goes to index 7 at most.
  destination->MaximumLength = room;
  USHORT end = destination->Length < room ? destination->Length : static_cast<USHORT>(room - 1);
  destination->Buffer[end] = 0;
  return destination->Buffer;
}
