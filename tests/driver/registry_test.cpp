// Registry access by system flavour: key paths and the value routines on the host's registry.
#include <gtest/gtest.h>

#include <cstring>

#include "host_fixture.h"
#include "miniport/miniport.h"
#include "management/registry.h"

namespace {

// Tests load the driver under a chosen path, then call the registry routines directly and compare
// their results with what the host's registry holds. The load helper also resets the key that the
// build helper composes from the driver's path. The value tests work on the driver's path itself
// and, where the stored form matters, assign SystemFlavour after loading, because no key build has
// chosen it for them. Length goes in as the request, with 4 or less meaning a number and more
// meaning text, and comes back as the size of the answer.
const std::string kService = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD";

// Stops at the NUL rather than at Length, so the buffer must be terminated. The check then ties
// the two together: Length counts bytes without the NUL, so a path of 3 characters must have
// Length 6.
std::string text_of(const UNICODE_STRING& u) {
  std::string s;
  for (int i = 0; u.Buffer[i]; i++) s += static_cast<char>(u.Buffer[i]);
  EXPECT_EQ(u.Length, 2 * s.size());
  return s;
}

class RegistryAccessTest : public HostTest {
 protected:
  void load(const std::string& path = kService) {
    ASSERT_EQ(host.load_driver(DriverEntry, path), 0);
    // With every unit non-zero, a path that reads back as empty proves that the build wrote a
    // terminator itself, not that the buffer happened to hold one.
    std::memset(key_buffer, 0xEE, sizeof key_buffer);
    key = UNICODE_STRING{0, REGISTRY_PATH_SIZE, key_buffer};
  }
  // An adapter's key composed from the driver's path, which must stay as DriverEntry left it.
  int32_t build(uint32_t flavour, const char* instance = nullptr) {
    // Taken before the call so that a build which cuts or extends the driver's own path in place
    // is caught even when the adapter's key comes out right.
    std::string before = text_of(RegistryKeyPath);
    int32_t r = RegBuildAdapterKeyPath(&key, &RegistryKeyPath, flavour, instance);
    EXPECT_EQ(text_of(RegistryKeyPath), before);
    return r;
  }
  std::string path() { return text_of(key); }
  uint16_t key_buffer[REGISTRY_KEY_PATH_UNITS];
  UNICODE_STRING key{};
};

TEST_F(RegistryAccessTest, KeyPathsByFlavour) {
  load();
  // The driver's last path component gives way to the class branch: WAVHOPD is dropped and
  // Class\Net\0002 takes its place under Services.
  EXPECT_EQ(build(3, "0002"), REG_RESULT_OK);
  EXPECT_EQ(path(), "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\Class\\Net\\0002");
  EXPECT_EQ(SystemFlavour, 3u);

  load();
  // Flavour 4 takes the service name from the tail of the bound device: WAVHOPD1 replaces WAVHOPD,
  // and Parameters is appended.
  host.registry().set_string(kService + "\\Linkage", "Bind", "\\Device\\WAVHOPD1");
  EXPECT_EQ(build(4), REG_RESULT_OK);
  EXPECT_EQ(path(), kService + "1\\Parameters");

  load();
  const std::string cs = "\\REGISTRY\\Machine\\System\\CurrentControlSet";
  // Flavour 5 needs two lookups. Value 0 under the service's Enum key names the device, and that
  // device's Driver value names the key below Control\Class.
  host.registry().set_string(kService + "\\Enum", "0", "PCMCIA\\WAVHOP\\1");
  host.registry().set_string(cs + "\\Enum\\PCMCIA\\WAVHOP\\1", "Driver", "{4D36E972}\\0001");
  // Recording starts right before the build, so the five accesses to port 0x6504 counted below
  // belong to the build and not to loading the driver.
  host.bus().start_recording();
  EXPECT_EQ(build(5), REG_RESULT_OK);
  EXPECT_EQ(path(), cs + "\\Control\\Class\\{4D36E972}\\0001");
  int markers = 0;
  for (const auto& x : host.bus().record()) markers += x.port == 0x6504;
  EXPECT_EQ(markers, 5);

  load();
  // A flavour without a layout of its own gets a plain copy of the driver's path, and that still
  // counts as success.
  EXPECT_EQ(build(7), REG_RESULT_OK);
  EXPECT_EQ(path(), kService);
}

TEST_F(RegistryAccessTest, PathThatCannotBeComposedIsLeftEmpty) {
  load();
  // Flavour 4 without a Bind value, and a flavour 3 instance name too long for the buffer.
  EXPECT_EQ(build(4), REG_RESULT_FAILED);
  EXPECT_EQ(path(), "");
  load();
  EXPECT_EQ(build(3, std::string(300, 'n').c_str()), REG_RESULT_FAILED);
  EXPECT_EQ(path(), "");
  uint32_t length = 4;
  uint8_t dest[128];
  // The empty key left by a failed build is refused by a read as well, so a later request cannot
  // land on some other key.
  EXPECT_EQ(RegQueryValue(&key, "x", &length, dest, 1), REG_RESULT_FAILED);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
  // Pool memory failing while the Bind value is read is told apart from a value missing.
  load();
  host.registry().set_string(kService + "\\Linkage", "Bind", "\\Device\\WAVHOPD1");
  // Armed after loading, so that the failure falls in the build's own allocation and not in
  // DriverEntry.
  host.verifier().fail_allocation(1);
  EXPECT_EQ(build(4), REG_RESULT_NO_PATH);
  EXPECT_EQ(path(), "");
}

TEST_F(RegistryAccessTest, CutAtLast) {
  uint16_t b[8] = {'a', '\\', 'b', '\\', 'c', 0, 0, 0};
  // Lengths are in bytes: five units make 10, and the buffer of eight units makes 16. Cutting at
  // the backslash in position 3 leaves three units, so Length becomes 6 and the separator itself
  // turns into the NUL.
  UNICODE_STRING s{10, 16, b};
  RegCutAtLast(&s, '\\');
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(b[3], 0);
  RegCutAtLast(&s, 'q');  // no match: unchanged
  EXPECT_EQ(s.Length, 6);
  uint16_t c[4] = {'\\', 'x', 0, 0};
  UNICODE_STRING t{4, 8, c};
  RegCutAtLast(&t, '\\');  // position 0 is not examined
  EXPECT_EQ(t.Length, 4);
  EXPECT_EQ(c[0], '\\');
}

TEST_F(RegistryAccessTest, ValueRoundTripsByFlavour) {
  struct Case { uint32_t flavour; uint32_t stored_type; };
  // Flavours 3 and 5 keep numbers as decimal text and flavour 4 keeps them as REG_DWORD, yet a
  // read must give the same number back from either form.
  for (Case c : {Case{3, REG_SZ}, Case{4, REG_DWORD}, Case{5, REG_SZ}}) {
    load();
    host.registry().create_key(kService);
    SystemFlavour = c.flavour;  // the key path itself is the service key here
    // The largest value shows that the text form is unsigned: formatted as a signed number it
    // would be stored as -1.
    for (uint32_t v : {0u, 7u, 4294967295u}) {
      uint32_t length = 4;
      EXPECT_EQ(RegWriteValue(&RegistryKeyPath, "Num", &length, &v), REG_RESULT_OK);
      EXPECT_EQ(length, 4u);
      const host::RegValue* stored = host.registry().get(kService, "Num");
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->type, c.stored_type);
      if (c.stored_type == REG_SZ) EXPECT_EQ(*host.registry().get_string(kService, "Num"), std::to_string(v));
      uint8_t dest[128];
      // The filler makes a partly written number visible. Reading back 0, for instance, passes
      // only if all four bytes were stored.
      std::memset(dest, 0xEE, sizeof dest);
      length = 4;
      ASSERT_EQ(RegQueryValue(&RegistryKeyPath, "Num", &length, dest, 1), REG_RESULT_OK);
      uint32_t back;
      std::memcpy(&back, dest, 4);
      EXPECT_EQ(back, v) << c.flavour;
      EXPECT_EQ(length, 4u);
    }
    const char text[] = "hello world";
    // Here sizeof counts the NUL, giving 12, while the read below reports 11 because the returned
    // length leaves the terminator out.
    uint32_t length = sizeof text;
    EXPECT_EQ(RegWriteValue(&RegistryKeyPath, "Text", &length, text), REG_RESULT_OK);
    uint8_t dest[128];
    length = 100;
    ASSERT_EQ(RegQueryValue(&RegistryKeyPath, "Text", &length, dest, 1), REG_RESULT_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(dest), "hello world");
    EXPECT_EQ(length, 11u);
    // Absent: result 2, length 0.
    length = 100;
    EXPECT_EQ(RegQueryValue(&RegistryKeyPath, "Absent", &length, dest, 1), REG_RESULT_FAILED);
    EXPECT_EQ(length, 0u);
    // Asks again as a number, since an absent value must fail there too instead of passing for a
    // stored 0.
    length = 4;
    EXPECT_EQ(RegQueryValue(&RegistryKeyPath, "Absent", &length, dest, 1), REG_RESULT_FAILED);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(host.verifier().live_allocations(), 0u);
  }
}

TEST_F(RegistryAccessTest, FailuresOfTheValueRoutines) {
  // This key is never created, so the write has to fail and set the length to 0 rather than create
  // the key on its own.
  load(kService + "\\Missing");
  SystemFlavour = 3;
  uint32_t v = 1, length = 4;
  EXPECT_EQ(RegWriteValue(&RegistryKeyPath, "Num", &length, &v), REG_RESULT_FAILED);
  EXPECT_EQ(length, 0u);
  uint8_t dest[128];
  length = 4;
  // Without a path the routine returns before touching the length, unlike the failures above that
  // clear it.
  EXPECT_EQ(RegQueryValue(nullptr, "Num", &length, dest, 1), REG_RESULT_NO_PATH);
  EXPECT_EQ(length, 4u);
  host.verifier().fail_allocation(1);
  EXPECT_EQ(RegQueryValue(&RegistryKeyPath, "Num", &length, dest, 1), REG_RESULT_NO_PATH);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
}

TEST_F(RegistryAccessTest, WriteBinary) {
  load();
  host.registry().create_key(kService);
  uint16_t name[] = {'I', 'o', 'C', 't', 'r', 'l', 'V', 'x', 'D', 0};
  // The name has nine characters, so Length is 18, and MaximumLength is 20 with the NUL.
  UNICODE_STRING n{18, 20, name};
  uint32_t zero = 0;
  EXPECT_EQ(RegWriteBinary(&RegistryKeyPath, &n, 4, &zero), STATUS_SUCCESS);
  EXPECT_EQ(host.registry().get(kService, "IoCtrlVxD")->type, REG_BINARY);
}

// Walks the string by its size, so embedded NULs survive. The list case below relies on this: its
// four characters plus the added terminator end in the two NULs that close a REG_MULTI_SZ.
std::vector<uint8_t> utf16_bytes(const std::string& s, bool terminated = true) {
  std::vector<uint8_t> out;
  for (char c : s) { out.push_back(static_cast<uint8_t>(c)); out.push_back(0); }
  if (terminated) { out.push_back(0); out.push_back(0); }
  return out;
}

// Whatever type is stored under a name, a read gives a number, text or a failure, and never
// writes past the 128 bytes of its destination.
TEST_F(RegistryAccessTest, TypedReadsOnEveryFlavour) {
  struct Stored { const char* what; ULONG type; std::vector<uint8_t> data; };
  const Stored stored[] = {
      {"dword", REG_DWORD, {0xDC, 0x05, 0, 0}},
      {"decimal text", REG_SZ, utf16_bytes("1500")},
      {"text", REG_SZ, utf16_bytes("Quorvantis")},
      {"binary of 4", REG_BINARY, {1, 2, 3, 4}},
      {"binary of 400", REG_BINARY, std::vector<uint8_t>(400, 0x41)},
      {"list", REG_MULTI_SZ, utf16_bytes(std::string("a\0b\0", 4))},
      {"text of 200", REG_SZ, utf16_bytes(std::string(200, 't'))},
      {"text of 127", REG_SZ, utf16_bytes(std::string(127, 'u'))},
  };
  // Rows pair with the stored values by position, so both arrays must keep the same order. The
  // first two fields apply when 4 bytes are asked for, the last two when 100 are. Text without
  // leading digits is a successful 0 as a number, and binary data is refused even when it is
  // exactly four bytes long.
  struct Expect { int32_t number_result; uint32_t number; int32_t text_result; std::string text; };
  const Expect expect[] = {
      {REG_RESULT_OK, 1500, REG_RESULT_OK, "1500"},
      {REG_RESULT_OK, 1500, REG_RESULT_OK, "1500"},
      {REG_RESULT_OK, 0, REG_RESULT_OK, "Quorvantis"},
      {REG_RESULT_FAILED, 0, REG_RESULT_FAILED, ""},
      {REG_RESULT_FAILED, 0, REG_RESULT_FAILED, ""},
      {REG_RESULT_FAILED, 0, REG_RESULT_FAILED, ""},
      {REG_RESULT_FAILED, 0, REG_RESULT_FAILED, ""},
      {REG_RESULT_OK, 0, REG_RESULT_OK, std::string(127, 'u')},
  };
  for (uint32_t flavour : {3u, 4u, 5u}) {
    load();
    host.registry().create_key(kService);
    SystemFlavour = flavour;
    for (size_t i = 0; i < std::size(stored); i++) {
      const Stored& st = stored[i];
      host.registry().set(kService, "Value", host::RegValue{st.type, st.data});
      // The length picks the kind of answer and does not cap text: asked for 100, the read still
      // returns all 127 characters, which with their NUL exactly fill the 128 bytes. The text of
      // 200 fails instead of being cut.
      for (uint32_t asked : {4u, 100u}) {
        SCOPED_TRACE(std::string(st.what) + " on flavour " + std::to_string(flavour) + " asked " + std::to_string(asked));
        // Twice the size a read may use, so the upper half acts as a guard area where an overrun
        // shows up as a changed byte.
        uint8_t dest[256];
        std::memset(dest, 0xEE, sizeof dest);
        uint32_t length = asked;
        int32_t r = RegQueryValue(&RegistryKeyPath, "Value", &length, dest, 1);
        for (size_t b = 128; b < sizeof dest; b++) ASSERT_EQ(dest[b], 0xEE) << "byte " << b;
        bool number = asked <= 4;
        EXPECT_EQ(r, number ? expect[i].number_result : expect[i].text_result);
        if (r != REG_RESULT_OK) {
          EXPECT_EQ(length, 0u);
        } else if (number) {
          uint32_t v;
          std::memcpy(&v, dest, 4);
          EXPECT_EQ(length, 4u);
          EXPECT_EQ(v, expect[i].number);
        } else {
          EXPECT_EQ(std::string(reinterpret_cast<char*>(dest)), expect[i].text);
          EXPECT_EQ(length, expect[i].text.size());
        }
      }
    }
    EXPECT_EQ(host.verifier().live_allocations(), 0u);
  }
}

TEST_F(RegistryAccessTest, TextIsWrittenWholeWhateverTheLength) {
  load();
  host.registry().create_key(kService);
  SystemFlavour = 4;
  char text[] = "hello world";
  // Being above 4, a length of 5 only selects text. The write runs on to the NUL and stores all 11
  // characters.
  uint32_t length = 5;
  ASSERT_EQ(RegWriteValue(&RegistryKeyPath, "Text", &length, text), REG_RESULT_OK);
  EXPECT_EQ(*host.registry().get_string(kService, "Text"), "hello world");
  // Without a NUL, the text stops at the 128 bytes a value holds.
  char full[200];
  std::memset(full, 'f', sizeof full);
  length = 200;
  ASSERT_EQ(RegWriteValue(&RegistryKeyPath, "Full", &length, full), REG_RESULT_OK);
  EXPECT_EQ(*host.registry().get_string(kService, "Full"), std::string(128, 'f'));
}

// A path reads and writes one key, or neither when it does not fit with its NUL.
TEST_F(RegistryAccessTest, ReadsAndWritesNameTheSameKey) {
  for (size_t units : {254u, 255u, 256u}) {
    // The leading backslash is one of the units. With the NUL, 255 units fill a buffer of 256
    // exactly, and 256 units are one too many.
    std::string long_key = "\\" + std::string(units - 1, 'k');
    load(long_key);
    host.registry().create_key(long_key);
    SystemFlavour = 3;
    uint32_t v = 7, length = 4;
    int32_t written = RegWriteValue(&RegistryKeyPath, "Num", &length, &v);
    uint8_t dest[128];
    length = 4;
    int32_t read = RegQueryValue(&RegistryKeyPath, "Num", &length, dest, 1);
    if (units < 256) {
      EXPECT_EQ(written, REG_RESULT_OK) << units;
      EXPECT_EQ(read, REG_RESULT_OK) << units;
      EXPECT_TRUE(host.registry().get_string(long_key, "Num").has_value()) << units;
    } else {
      EXPECT_EQ(written, REG_RESULT_FAILED) << units;
      EXPECT_EQ(read, REG_RESULT_FAILED) << units;
      EXPECT_EQ(build(7), REG_RESULT_FAILED);  // an adapter gets no key from it either
    }
  }
}

}  // namespace
