// The registry tree, .reg text, the Rtl services and the string conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "host_fixture.h"

namespace {

using RegistryTest = HostTest;

const char* kKey = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD";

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
  r.set(kKey, "OddSz", host::RegValue{REG_SZ, {0x41, 0x00, 0x42}});  // not a clean string
  r.create_key(std::string(kKey) + "\\Empty Key");

  std::string text = r.save();
  host::Registry copy;
  ASSERT_FALSE(copy.load(text).has_value()) << text;
  EXPECT_EQ(copy.save(), text);
  for (const char* name : {"Quoted", "Empty", "Equals=Name", "Unicode", "Dw", "Bin", "NoBytes", "OddSz"}) {
    ASSERT_NE(copy.get(kKey, name), nullptr) << name;
    EXPECT_EQ(copy.get(kKey, name)->type, r.get(kKey, name)->type) << name;
    EXPECT_EQ(copy.get(kKey, name)->data, r.get(kKey, name)->data) << name;
  }
  EXPECT_TRUE(copy.key_exists(std::string(kKey) + "\\empty key"));
}

TEST_F(RegistryTest, RegFileLoadsEditorSyntax) {
  host::Registry& r = host.registry();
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
  uint32_t sentinel = 0x00AA55AA;
  uint16_t text[64] = {};
  UNICODE_STRING us{0, sizeof text, text};
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  std::vector<uint16_t> name;

  NTSTATUS run(const std::string& key, const std::string& value_name, bool dword_dest, uint32_t* dword) {
    name = wide(value_name);
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = name.data();
    table[0].EntryContext = dword_dest ? static_cast<void*>(dword) : &us;
    table[0].DefaultType = dword_dest ? REG_DWORD : REG_SZ;
    table[0].DefaultData = &sentinel;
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
  std::memcpy(&first4, q3.text, 4);
  EXPECT_EQ(first4, 0x00AA55AAu);
  uint32_t m = 0;
  DirectQuery q4;
  ASSERT_EQ(q4.run(kKey, "Missing", true, &m), STATUS_SUCCESS);
  EXPECT_EQ(m, 0x00AA55AAu);

  // A missing key fails; a string without room for it and its NUL fails.
  DirectQuery q5;
  EXPECT_EQ(q5.run(std::string(kKey) + "\\Nope", "Text", false, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  host.registry().set_string(kKey, "Long", std::string(64, 'x'));
  DirectQuery q6;
  EXPECT_EQ(q6.run(kKey, "Long", false, nullptr), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryTest, RtlWriteNeedsAnExistingKeyAndPassiveLevel) {
  auto path = wide(kKey);
  auto missing = wide(std::string(kKey) + "\\Nope");
  auto name = wide("IoCtrlVxD");
  uint32_t zero = 0;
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
  EXPECT_EQ(a.MaximumLength, 5);

  uint16_t buf[5] = {0x7777, 0x7777, 0x7777, 0x7777, 0x7777};
  UNICODE_STRING u{0, 8, buf};  // room for the text but not its NUL
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(buf[0], 0x7777);
  u.MaximumLength = 10;
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(u.Length, 8);
  EXPECT_EQ(buf[3], 'd');
  EXPECT_EQ(buf[4], 0);

  UNICODE_STRING alloc{};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&alloc, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(alloc.Length, 8);
  EXPECT_EQ(host.live_allocations(), 1u);
  RtlFreeUnicodeString(&alloc);
  EXPECT_EQ(host.live_allocations(), 0u);

  // The NDIS conversion stops at the destination's MaximumLength and adds no NUL.
  char out[4] = {'z', 'z', 'z', 'z'};
  ANSI_STRING dst{0, 3, out};
  uint16_t src[] = {'h', 'e', 'l', 'l', 'o'};
  UNICODE_STRING s{10, 10, src};
  EXPECT_EQ(NdisUnicodeStringToAnsiString(&dst, &s), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dst.Length, 3);
  EXPECT_EQ(std::string(out, 4), "helz");
}

}  // namespace
