// The registry tree, .reg text, the Rtl services and the string conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "host_fixture.h"

namespace {

using RegistryTest = HostTest;

// The registry's native path. A .reg file reaches the same key through HKEY_LOCAL_MACHINE, which
// is how the load tests below can look up their values with it.
const char* kKey = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD";

// Widens char by char, so it suits ASCII names but does not decode UTF-8. The NUL is appended
// because the Rtl calls take names and paths without a length.
std::vector<uint16_t> wide(const std::string& s) {
  std::vector<uint16_t> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

TEST_F(RegistryTest, RegFileRoundTripKeepsAwkwardStrings) {
  host::Registry& r = host.registry();
  r.set_string(kKey, "Quoted", "say \"hi\" \\ back\\slash");
  r.set_string(kKey, "Empty", "");
  r.set_string(kKey, "Equals=Name", "a=b;c ]");
  r.set_string(kKey, "Unicode", "caf\xC3\xA9 \xE2\x82\xAC");
  r.set_dword(kKey, "Dw", 0xDEADBEEF);
  r.set_binary(kKey, "Bin", {0x00, 0xFF, 0x10});
  r.set_binary(kKey, "NoBytes", {});
  // Three bytes cannot be whole UTF-16 units, so saving this value as quoted text would lose data;
  // both its type and its raw bytes have to survive.
  r.set(kKey, "OddSz", host::RegValue{REG_SZ, {0x41, 0x00, 0x42}});  // not a clean string
  r.create_key(std::string(kKey) + "\\Empty Key");

  std::string text = r.save();
  host::Registry copy;
  ASSERT_FALSE(copy.load(text).has_value()) << text;
  EXPECT_EQ(copy.save(), text);
  // Equal saved texts alone would not reveal something that save() itself drops, so each value is
  // also compared with the source by type and bytes.
  for (const char* name : {"Quoted", "Empty", "Equals=Name", "Unicode", "Dw", "Bin", "NoBytes", "OddSz"}) {
    ASSERT_NE(copy.get(kKey, name), nullptr) << name;
    EXPECT_EQ(copy.get(kKey, name)->type, r.get(kKey, name)->type) << name;
    EXPECT_EQ(copy.get(kKey, name)->data, r.get(kKey, name)->data) << name;
  }
  // A key without values must survive too, and the lower-case spelling shows that key lookup
  // ignores case.
  EXPECT_TRUE(copy.key_exists(std::string(kKey) + "\\empty key"));
}

TEST_F(RegistryTest, RegFileLoadsEditorSyntax) {
  host::Registry& r = host.registry();
  // Covers forms that people and editors write: a dword of fewer than eight digits, @ for the
  // default value (read back under an empty name), and hex data continued over a line by a
  // trailing backslash.
  auto err = r.load(
      "REGEDIT4\r\n\r\n"
      "; a comment\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WAVHOPD]\n"
      "\"SystemVer\"=dword:4\n"
      "@=\"default\"\n"
      "\"Long\"=hex:01,02,\\\n"
      "  03,04\n");
  ASSERT_FALSE(err.has_value()) << err->reason;
  EXPECT_EQ(r.get_dword(kKey, "systemver"), 4u);
  EXPECT_EQ(r.get_string(kKey, ""), "default");
  EXPECT_EQ(r.get(kKey, "Long")->data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(RegistryTest, MalformedRegFileNamesLineAndChangesNothing) {
  struct Case { const char* text; int line; const char* reason; };
  const Case cases[] = {
      {"", 1, "expected REGEDIT4 header"},
      {"REGEDIT5\n", 1, "expected REGEDIT4 header"},
      {"REGEDIT4\n\"a\"=\"b\"\n", 2, "value outside of any key"},
      {"REGEDIT4\n[HKLM\\X\n", 2, "key line without closing ']'"},
      {"REGEDIT4\n[HKLM\\X]\n\"a\"=\"b\n", 3, "unterminated string value"},
      {"REGEDIT4\n[HKLM\\X]\na=1\n", 3, "value name is not a quoted string"},
      {"REGEDIT4\n[HKLM\\X]\n\"a\"=dword:123456789\n", 3, "dword value needs 1 to 8 hex digits"},
      {"REGEDIT4\n[HKLM\\X]\n\"a\"=hex:1,zz\n", 3, "hex value needs comma-separated byte pairs"},
      {"REGEDIT4\n[HKLM\\X]\n\"a\"=qword:1\n", 3, "unsupported value type (use \"text\", dword: or hex:)"},
      {"REGEDIT4\n[HKLM\\X]\n\"a\" \"b\"\n", 3, "expected '=' after value name"},
  };
  for (const Case& c : cases) {
    host::Registry r;
    // Something must be in the tree beforehand, so that comparing the saved text shows that a
    // failed load neither cleared nor altered it.
    r.set_dword("HKLM\\X", "keep", 1);
    std::string before = r.save();
    auto err = r.load(c.text);
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->line, c.line) << c.text;
    EXPECT_EQ(err->reason, c.reason) << c.text;
    EXPECT_EQ(r.save(), before) << c.text;
  }
}

// The direct, required query form with a sentinel default the caller can recognise.
struct DirectQuery {
  // A query for an absent value succeeds just like one for a present value, so the caller can tell
  // them apart only by finding these bytes in the destination.
  uint32_t sentinel = 0x00AA55AA;
  uint16_t text[64] = {};
  // The maximum length is in bytes: 64 units make 128, the NUL included. The string points into
  // this object's own text array, so a copy of a DirectQuery would still write into the original.
  UNICODE_STRING us{0, sizeof text, text};
  // The second entry stays zeroed and ends the table; without it the query would run on past the
  // array.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  std::vector<uint16_t> name;

  NTSTATUS run(const std::string& key, const std::string& value_name, bool dword_dest, uint32_t* dword) {
    // Kept in a member because the table entry holds a bare pointer to it.
    name = wide(value_name);
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = name.data();
    // With DIRECT the result goes straight to this address: the plain uint32_t for a number, the
    // UNICODE_STRING for text. The default's type is chosen to match.
    table[0].EntryContext = dword_dest ? static_cast<void*>(dword) : &us;
    table[0].DefaultType = dword_dest ? REG_DWORD : REG_SZ;
    table[0].DefaultData = &sentinel;
    // A number states its 4 bytes; for a string type, 0 leaves the length to be worked out from
    // the data.
    table[0].DefaultLength = dword_dest ? 4 : 0;
    auto path = wide(key);
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path.data(), table,
                                  nullptr, nullptr);
  }
};

TEST_F(RegistryTest, RtlQueryDirectReadsValuesAndSignalsTheDefault) {
  host.registry().set_string(kKey, "Text", "0x2A");
  host.registry().set_dword(kKey, "Num", 42);

  DirectQuery q;
  ASSERT_EQ(q.run(kKey, "Text", false, nullptr), STATUS_SUCCESS);
  // Length counts bytes without the NUL: four characters make 8, and the NUL that follows is
  // checked at text[4].
  EXPECT_EQ(q.us.Length, 8);
  EXPECT_EQ(q.text[0], '0');
  EXPECT_EQ(q.text[4], 0);

  uint32_t n = 0;
  DirectQuery q2;
  ASSERT_EQ(q2.run(kKey, "Num", true, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 42u);

  // Absent: the default lands, and its bytes tell the caller so.
  DirectQuery q3;
  ASSERT_EQ(q3.run(kKey, "Missing", false, nullptr), STATUS_SUCCESS);
  uint32_t first4;
  // Copied out rather than read through a cast, since the buffer is an array of 16-bit units.
  std::memcpy(&first4, q3.text, 4);
  EXPECT_EQ(first4, 0x00AA55AAu);
  uint32_t m = 0;
  DirectQuery q4;
  ASSERT_EQ(q4.run(kKey, "Missing", true, &m), STATUS_SUCCESS);
  EXPECT_EQ(m, 0x00AA55AAu);

  // A missing key fails; a string without room for it and its NUL fails.
  DirectQuery q5;
  // The key is missing here, not just the value, so no default is supplied, even though run()
  // passes RTL_REGISTRY_OPTIONAL.
  EXPECT_EQ(q5.run(std::string(kKey) + "\\Nope", "Text", false, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  // 64 characters and the NUL need 130 bytes, 2 more than the 128 of DirectQuery's buffer.
  host.registry().set_string(kKey, "Long", std::string(64, 'x'));
  DirectQuery q6;
  EXPECT_EQ(q6.run(kKey, "Long", false, nullptr), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryTest, RtlWriteNeedsAnExistingKeyAndPassiveLevel) {
  auto path = wide(kKey);
  auto missing = wide(std::string(kKey) + "\\Nope");
  auto name = wide("IoCtrlVxD");
  uint32_t zero = 0;
  // A write does not create the key it names; the caller has to make sure of it first.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, missing.data(), name.data(), REG_BINARY, &zero, 4),
            STATUS_OBJECT_NAME_NOT_FOUND);
  host.registry().create_key(kKey);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path.data(), name.data(), REG_BINARY, &zero, 4),
            STATUS_SUCCESS);
  const host::RegValue* v = host.registry().get(kKey, "ioctrlvxd");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, REG_BINARY);
  EXPECT_EQ(v->data, std::vector<uint8_t>(4, 0));
}

TEST_F(RegistryTest, AnsiToUnicodeHonoursMaximumLengthAndTheNul) {
  ANSI_STRING a;
  RtlInitAnsiString(&a, "abcd");
  EXPECT_EQ(a.Length, 4);
  // Four characters plus the NUL, which Length leaves out.
  EXPECT_EQ(a.MaximumLength, 5);

  uint16_t buf[5] = {0x7777, 0x7777, 0x7777, 0x7777, 0x7777};
  UNICODE_STRING u{0, 8, buf};  // room for the text but not its NUL
  // Four units and a NUL need 10 bytes. With 8 the conversion fails before it touches the buffer,
  // as the next line checks.
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(buf[0], 0x7777);
  u.MaximumLength = 10;
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(u.Length, 8);
  EXPECT_EQ(buf[3], 'd');
  EXPECT_EQ(buf[4], 0);

  UNICODE_STRING alloc{};
  // TRUE makes the conversion allocate the buffer. It then belongs to the caller, and the verifier
  // counts it as live until RtlFreeUnicodeString.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&alloc, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(alloc.Length, 8);
  EXPECT_EQ(host.verifier().live_allocations(), 1u);
  RtlFreeUnicodeString(&alloc);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);

  // The NDIS conversion stops at the destination's MaximumLength and adds no NUL.
  char out[4] = {'z', 'z', 'z', 'z'};
  ANSI_STRING dst{0, 3, out};
  uint16_t src[] = {'h', 'e', 'l', 'l', 'o'};
  UNICODE_STRING s{10, 10, src};
  // Truncation is not an error here: three of the five characters fit, the status is still
  // success, and the z in out[3] shows that nothing was written after them.
  EXPECT_EQ(NdisUnicodeStringToAnsiString(&dst, &s), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dst.Length, 3);
  EXPECT_EQ(std::string(out, 4), "helz");
}

// One direct entry over a caller-chosen EntryContext.
NTSTATUS query_direct(const char* key, const char* name, void* entry_context) {
  // Names no default and no expected type, so the stored value alone decides how entry_context is
  // written. The caller must pass memory laid out for that type: a UNICODE_STRING for text, raw
  // bytes for other data. Both wide strings have to outlive the query, which sees them as
  // pointers.
  auto path = wide(key);
  auto n = wide(name);
  RTL_QUERY_REGISTRY_TABLE t[2] = {};
  t[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
  t[0].Name = reinterpret_cast<PWSTR>(n.data());
  t[0].EntryContext = entry_context;
  return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.data(), t, nullptr, nullptr);
}

TEST_F(RegistryTest, DirectDataLandByTheStoredType) {
  host.registry().set_string(kKey, "Text", "abc");
  host.registry().set_dword(kKey, "Num", 0x01020304);
  host.registry().set_binary(kKey, "Three", {7, 8, 9});
  host.registry().set_binary(kKey, "Ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

  // Text into the UNICODE_STRING: the caller's buffer, or a pool allocation when Buffer is null.
  uint16_t buf[8];
  UNICODE_STRING u{0, sizeof buf, buf};
  ASSERT_EQ(query_direct(kKey, "Text", &u), STATUS_SUCCESS);
  EXPECT_EQ(u.Length, 6);
  EXPECT_EQ(buf[2], 'c');
  EXPECT_EQ(buf[3], 0);
  UNICODE_STRING fresh{0, 0, nullptr};
  // With a null Buffer the query allocates one, and the caller has to free it; the live count goes
  // to 1 here.
  ASSERT_EQ(query_direct(kKey, "Text", &fresh), STATUS_SUCCESS);
  ASSERT_NE(fresh.Buffer, nullptr);
  EXPECT_EQ(fresh.Length, 6);
  EXPECT_EQ(host.verifier().live_allocations(), 1u);
  RtlFreeUnicodeString(&fresh);
  // Three characters take 6 bytes, but 8 are needed with the NUL.
  UNICODE_STRING tight{0, 6, buf};  // no room for the NUL
  EXPECT_EQ(query_direct(kKey, "Text", &tight), STATUS_BUFFER_TOO_SMALL);

  // Four bytes or fewer land at EntryContext itself.
  uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(query_direct(kKey, "Num", small), STATUS_SUCCESS);
  // The dword lands in little-endian order, so 0x01020304 starts with 0x04.
  EXPECT_EQ(small[0], 0x04);
  std::memset(small, 0xEE, sizeof small);
  ASSERT_EQ(query_direct(kKey, "Three", small), STATUS_SUCCESS);
  // Just the three stored bytes are written; the fourth keeps its fill.
  EXPECT_EQ(std::vector<uint8_t>(small, small + 4), (std::vector<uint8_t>{7, 8, 9, 0xEE}));

  // Longer data: a negative room takes the data alone, a positive one length and type first.
  alignas(4) uint8_t room[32];
  std::memset(room, 0xEE, sizeof room);
  // For data longer than four bytes, the LONG at the start of the destination is an input that
  // tells how much room there is. Here -16 offers 16 bytes, and the ten data bytes land from
  // offset 0, over the LONG itself.
  LONG negative = -16;
  std::memcpy(room, &negative, 4);
  ASSERT_EQ(query_direct(kKey, "Ten", room), STATUS_SUCCESS);
  EXPECT_EQ(room[0], 1);
  EXPECT_EQ(room[9], 10);
  EXPECT_EQ(room[10], 0xEE);
  // A positive room puts the length at offset 0, the type at 4 and the data at 8, so ten bytes use
  // 18 of the 32. The room has to be written again before each query, because the previous result
  // replaced it.
  LONG positive = 32;
  std::memcpy(room, &positive, 4);
  ASSERT_EQ(query_direct(kKey, "Ten", room), STATUS_SUCCESS);
  ULONG header[2];
  std::memcpy(header, room, 8);
  EXPECT_EQ(header[0], 10u);
  EXPECT_EQ(header[1], REG_BINARY);
  EXPECT_EQ(room[8], 1);
  LONG too_small = 12;  // 8 header bytes and 10 data bytes do not fit 12
  std::memcpy(room, &too_small, 4);
  EXPECT_EQ(query_direct(kKey, "Ten", room), STATUS_BUFFER_TOO_SMALL);
  // Nine bytes for the data alone, one fewer than the ten stored.
  too_small = -9;
  std::memcpy(room, &too_small, 4);
  EXPECT_EQ(query_direct(kKey, "Ten", room), STATUS_BUFFER_TOO_SMALL);
}

struct Seen {
  std::vector<std::pair<ULONG, ULONG>> calls;
};

// Receives the Seen through the table entry's EntryContext, its last argument. Returning success
// lets the query go on to the next string of a list.
NTSTATUS NTAPI NoteValue(PWSTR, ULONG type, PVOID, ULONG length, PVOID, PVOID context) {
  static_cast<Seen*>(context)->calls.emplace_back(type, length);
  return STATUS_SUCCESS;
}

TEST_F(RegistryTest, QueryRoutineSeesTypeAndLengthAndListsOneStringAtATime) {
  std::vector<uint8_t> multi;
  for (char c : std::string("ab")) { multi.push_back(static_cast<uint8_t>(c)); multi.push_back(0); }
  // Completes "ab", NUL, "c", NUL and the closing NUL in UTF-16LE: 4 bytes from the loop and 8
  // here make the 12 expected below.
  multi.insert(multi.end(), {0, 0, 'c', 0, 0, 0, 0, 0});
  host.registry().set(kKey, "List", host::RegValue{REG_MULTI_SZ, multi});
  auto path = wide(kKey);
  auto n = wide("List");
  for (bool noexpand : {false, true}) {
    Seen seen;
    RTL_QUERY_REGISTRY_TABLE t[2] = {};
    t[0].QueryRoutine = NoteValue;
    t[0].Flags = noexpand ? RTL_QUERY_REGISTRY_NOEXPAND : 0;
    t[0].Name = reinterpret_cast<PWSTR>(n.data());
    t[0].EntryContext = &seen;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.data(), t, nullptr, nullptr), STATUS_SUCCESS);
    if (noexpand) {
      // With NOEXPAND the routine is called once, with the whole list under its stored type.
      EXPECT_EQ(seen.calls, (std::vector<std::pair<ULONG, ULONG>>{{REG_MULTI_SZ, 12}}));
    } else {
      // Otherwise it is called once for each string, as REG_SZ and with the NUL counted: "ab" is 6
      // bytes and "c" is 4. The empty string that closes the list brings no call.
      EXPECT_EQ(seen.calls, (std::vector<std::pair<ULONG, ULONG>>{{REG_SZ, 6}, {REG_SZ, 4}}));
    }
  }
}

// The verifier refuses a landing it can tell is wrong: a Buffer that no allocation, static data or
// stack holds (a pointer made of request bytes), and a write past the end of an allocation.
TEST_F(RegistryTest, DirectLandingOutsideTheCallersMemoryIsAViolation) {
  host.registry().set_string(kKey, "Text", "abc");
  host.registry().set_binary(kKey, "Big", std::vector<uint8_t>(400, 0x5A));
  // The claimed 128 bytes would be ample for the text, so the refusal comes from the address and
  // not from the size.
  UNICODE_STRING wild{0, 128, reinterpret_cast<PWSTR>(uintptr_t{0x41414140})};
  EXPECT_EQ(query_direct(kKey, "Text", &wild), STATUS_ACCESS_VIOLATION);
  auto seen = take_violations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("neither an allocation"), std::string::npos) << seen[0];

  void* record = ExAllocatePoolWithTag(NonPagedPool, 128, 0x20206B44);
  // Matches the 400 stored bytes, so the room check passes and the verifier's knowledge of the
  // 128-byte allocation is what stops the write.
  LONG claimed = -400;  // the caller claims more room than its record has
  std::memcpy(record, &claimed, 4);
  EXPECT_EQ(query_direct(kKey, "Big", record), STATUS_ACCESS_VIOLATION);
  seen = take_violations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("of an allocation of 128"), std::string::npos) << seen[0];
  ExFreePool(record);
}

// Text asked for as a number is converted as NDIS converts it; text that is no number fails.
TEST_F(RegistryTest, ConfigurationTextAskedForAsANumber) {
  // No value means the text must be refused. The edges are 4294967295, the largest that fits,
  // against 4294967296, which does not, and -1, which wraps to 0xFFFFFFFF. A 0x prefix is accepted
  // in base 16 but needs digits after it.
  struct Case { const char* text; int base; std::optional<uint32_t> value; };
  const Case cases[] = {
      {"10", 10, 10u},       {"0010", 10, 10u},        {" 42 ", 10, 42u},        {"-1", 10, 0xFFFFFFFFu},
      {"120", 16, 0x120u},   {"0x300", 16, 0x300u},    {"FfFf", 16, 0xFFFFu},    {"4294967295", 10, 0xFFFFFFFFu},
      {"", 10, std::nullopt}, {"abc", 10, std::nullopt}, {"12x", 16, std::nullopt}, {"4294967296", 10, std::nullopt},
      {"0x", 16, std::nullopt}, {"1 2", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    std::u16string u(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(host::parse_config_number(u, c.base), c.value) << c.text << " base " << c.base;
  }
}

// .reg files as regedit writes them (UTF-16LE with a byte-order mark) read as their UTF-8 form;
// other encodings are refused with what they are.
TEST(RegFileEncodingTest, Utf16LeAndUtf8ReadAlikeOthersAreNamed) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Name\"=\"caf\xC3\xA9\"\r\n"
      "\"Num\"=dword:0000000a\r\n";
  host::Registry utf8, utf16;
  ASSERT_FALSE(utf8.load_file_bytes(text).has_value());
  // The little-endian byte-order mark. The loop then adds each unit low byte first, so the
  // accented letter 0x00E9 becomes E9 00.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : host::utf8_to_utf16(text)) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  ASSERT_FALSE(utf16.load_file_bytes(bytes).has_value());
  EXPECT_EQ(utf16.save(), utf8.save());
  EXPECT_EQ(*utf16.get_string("\\REGISTRY\\Machine\\A", "Name"), "caf\xC3\xA9");

  struct Bad { const char* what; std::string bytes; const char* reason; };
  // Texts with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero. Offsets count from the start of the file, mark included: 2 bytes of mark and 2
  // for the R put the high surrogate at 4. Its literal is split after D8 because the E would
  // otherwise be read as another hex digit.
  const Bad bad[] = {
      {"UTF-16BE", std::string("\xFE\xFF\0R", 4), "UTF-16BE"},
      {"UTF-16 without a mark", std::string("R\0E\0", 4), "without a byte-order mark"},
      {"Latin-1", "REGEDIT4\n[A]\n\"x\"=\"caf\xE9\"\n", "neither UTF-8 nor UTF-16LE"},
      {"odd UTF-16LE", std::string("\xFF\xFER\0E", 5), "odd number"},
      {"a lone high surrogate", std::string("\xFF\xFER\0\x00\xD8" "E\0", 8), "lone UTF-16 surrogate 0xD800 at offset 4"},
      {"a lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4), "lone UTF-16 surrogate 0xDC00 at offset 2"},
      {"a surrogate in UTF-8", "REGEDIT4\n[A]\n\"x\"=\"\xED\xA0\x80\"\n", "neither UTF-8 nor UTF-16LE"},
  };
  for (const Bad& b : bad) {
    host::Registry r;
    auto err = r.load_file_bytes(b.bytes);
    ASSERT_TRUE(err.has_value()) << b.what;
    EXPECT_NE(err->reason.find(b.reason), std::string::npos) << b.what << ": " << err->reason;
  }
}

// A file is held to the registry's own limits on depth, key names and value names, and is read in
// time linear in them: the deepest key the registry allows, of the longest names, loads at once.
TEST(RegFileLimitsTest, DepthAndNameLengthsAreBoundedAndCheap) {
  // The root counts as level 1, so the loop adds depth - 1 names: key_of(3, 2) gives
  // HKEY_LOCAL_MACHINE\kk\kk.
  auto key_of = [](size_t depth, size_t name) {
    std::string k = "HKEY_LOCAL_MACHINE";
    for (size_t i = 1; i < depth; i++) k += "\\" + std::string(name, 'k');
    return k;
  };
  struct Case {
    const char* what;
    std::string text;
    const char* reason;  // "" when it loads
  } cases[] = {
      {"the deepest key", "REGEDIT4\n[" + key_of(host::REG_MAX_DEPTH, 255) + "]\n\"a\"=dword:1\n", ""},
      {"a level deeper", "REGEDIT4\n[" + key_of(host::REG_MAX_DEPTH + 1, 1) + "]\n", "deeper than the registry allows (512 levels)"},
      {"2,000 levels", "REGEDIT4\n[" + key_of(2000, 3) + "]\n", "keys nested 2000 deep"},
      {"a key name of 256", "REGEDIT4\n[HKLM\\" + std::string(256, 'k') + "]\n", "a key name longer than the registry allows"},
      {"the longest value name", "REGEDIT4\n[HKLM\\A]\n\"" + std::string(host::REG_MAX_VALUE_NAME, 'n') + "\"=dword:1\n", ""},
      {"a 1 MB value name", "REGEDIT4\n[HKLM\\A]\n\"" + std::string(1 << 20, 'n') + "\"=dword:1\n",
       "a value name longer than the registry allows (16383 characters)"},
  };
  for (const Case& c : cases) {
    host::Registry r;
    auto err = r.load(c.text);
    if (c.reason[0] == 0) {
      // The message reads err only when the check fails, which is when there is an error to read.
      EXPECT_FALSE(err.has_value()) << c.what << ": " << err->reason;
    } else {
      ASSERT_TRUE(err.has_value()) << c.what;
      EXPECT_NE(err->reason.find(c.reason), std::string::npos) << c.what << ": " << err->reason;
    }
  }
  host::Registry r;
  // Relies on the deepest key staying first in the table.
  ASSERT_FALSE(r.load(cases[0].text).has_value());
  // The 512 levels from the machine root down, plus \REGISTRY above them, make 513 keys.
  EXPECT_EQ(r.keys().size(), host::REG_MAX_DEPTH + 1) << "the key, every parent and \\REGISTRY above the machine root";
}

}  // namespace
