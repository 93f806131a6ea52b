// The wavhop command run as a process, as a user runs it: what it prints and how it exits.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstring>
#include <ctime>
#include <sstream>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "air.h"
#include "host/registry.h"
#include "loader/image.h"
#include "mib/mib.h"
#include "mistaken_configuration.h"
#include "tap.h"
#include "wavhop_command.h"

namespace {

// A scratch directory per test, made before the command runs and removed with its contents
// afterwards. The command is a process of its own, so a test sees its exit status, its merged
// stdout and stderr, and the files it leaves.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test's name does so
    // within one process. With a shared directory, one test's TearDown would delete another's
    // files.
    dir = std::filesystem::temp_directory_path() /
          ("wavhop-command-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Writes the bytes unchanged, which the UTF-16 and CRLF inputs need, and returns the path for a
  // command line. The stream is a temporary, closed at the end of its statement, so the file is
  // complete before the command opens it. A second call with the same name replaces the contents.
  std::string file(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir;
};

// The section line ends in a newline so that a test can append its values directly.
const char kParameters[] = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters]\n";

TEST_F(CommandTest, UpNamesKeysOfTheFileThatNoAdapterRead) {
  // Two sections that differ by one letter: WAVHOPD, which the adapter reads, and WAVHOP, which it
  // does not. The unread key is reported but the run still exits 0.
  std::string reg = file("station.reg", std::string("REGEDIT4\n\n") + kParameters +
                                            "\"u16BeaconPeriod\"=dword:00000064\n\n"
                                            "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WAVHOP\\Parameters]\n"
                                            "\"u16RTSthreshold\"=dword:000005dc\n");
  Outcome r = Wavhop("up --reg " + reg);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("no adapter read key [\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOP\\Parameters]"),
            std::string::npos)
      << r.output;
  // The trailing backslash matters: the name WAVHOP is a prefix of WAVHOPD, so the search has to
  // spell the longer name out to tell the two keys apart.
  EXPECT_EQ(r.output.find("no adapter read key [\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\"),
            std::string::npos)
      << r.output;
}

TEST_F(CommandTest, UpReadsRegeditsUtf16FilesAndRefusesWhatIsNoRegFile) {
  std::string text = std::string("Windows Registry Editor Version 5.00\r\n\r\n") + kParameters +
                     "\"sHI_DesiredESSID\"=\"Utf16Net\"\r\n";
  // The bytes FF FE are the UTF-16LE byte order mark. The text is pure ASCII, so following each
  // character with a zero byte encodes it: 'W' becomes 57 00.
  std::string utf16 = "\xFF\xFE";
  for (char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  Outcome r = Wavhop("up --reg " + file("utf16.reg", utf16));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Utf16Net"), std::string::npos) << r.output;

  struct Bad { const char* what; std::string path; const char* message; };
  // In the Latin-1 row, E9 would open a three-byte UTF-8 sequence, but the quote after it is no
  // continuation byte; with no byte order mark either, the file fits neither encoding.
  const Bad bad[] = {
      {"a directory", dir.string(), "is a directory"},
      {"a missing file", (dir / "absent.reg").string(), "No such file or directory"},
      {"Latin-1 text", file("latin1.reg", "REGEDIT4\n[A]\n\"x\"=\"caf\xE9\"\n"), "neither UTF-8 nor UTF-16LE"},
  };
  for (const Bad& b : bad) {
    Outcome br = Wavhop("up --reg " + b.path);
    EXPECT_NE(br.status, 0) << b.what;
    EXPECT_NE(br.output.find(b.message), std::string::npos) << b.what << ": " << br.output;
    // The reason alone is not enough: the message also has to name the file, so that a user who
    // passed several knows which one was refused.
    EXPECT_NE(br.output.find(b.path), std::string::npos) << b.what << ": " << br.output;
  }
}

// A table of inputs of one subcommand, each with the status and a fragment of what it prints.
struct Case {
  std::string args;
  // In these tables 0 is success, 2 a refused argument or input, 3 a run that failed or an image
  // file without usable records, and 5 a management request that was well formed but refused.
  int status;
  // Matched as a substring anywhere in the output, so a row pins down just the words that matter
  // and survives changes around them.
  std::string says;
};

class CommandTableTest : public CommandTest {
 protected:
  // Uses EXPECT rather than ASSERT, so one bad row does not hide the rows after it. A failure
  // prints the arguments as the shell got them, ready to be run again by hand.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Outcome r = Wavhop(c.args);
      EXPECT_EQ(r.status, c.status) << "wavhop " << c.args << "\n" << r.output;
      EXPECT_NE(r.output.find(c.says), std::string::npos) << "wavhop " << c.args << "\n" << r.output;
    }
  }
  // The parent directory is missing too, so creating the file fails as well as reading it. A plain
  // absent name in dir would do for an input but would simply be created for an output.
  std::string missing() { return (dir / "missing" / "x").string(); }
};

TEST_F(CommandTableTest, Swarm) {
  check({
      {"swarm --fault-seconds NaN", 2, "'NaN' is not a number from 0.1 to 3600"},
      {"swarm --fault-seconds inf", 2, "is not a number"},
      {"swarm --fault-seconds 0.01", 2, "outside the range"},
      {"swarm --first -1", 2, "'-1' is not a whole number from 0 to 18446744073709551615"},
      {"swarm --first 18446744073709551615 --seeds 2", 2, "would pass the last seed"},
      {"swarm --seeds 0", 2, "outside the range: a whole number from 1 to 1000000"},
      {"swarm --seeds 1.5", 2, "is not a whole number"},
      {"swarm --frames 5x", 2, "is not a whole number"},
      {"swarm --artifacts " + missing() + " --seeds 1 --fault-seconds 0.2 --frames 5", 0, "1 passed"},
      {"swarm --artifacts /proc/version --seeds 1", 2, "/proc/version"},
      {"swarm --reg x.reg", 2, "not expected"},
      // Seed 2 draws a world through an access point.
      {"swarm --first 2 --seeds 1 --fault-seconds 0.5 --frames 40 --verbose --infrastructure", 0,
       "infrastructure power-save"},
  });
}

TEST_F(CommandTableTest, Demo) {
  std::string nobody = file("nobody.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"sHI_DesiredESSID\"=\"Nobody\"\n");
  check({
      {"demo --loss NaN", 2, "'NaN' is not a number from 0 to 1"},
      {"demo --loss 1.5", 2, "outside the range"},
      {"demo --frames 0", 2, "outside the range"},
      {"demo --size 59", 2, "outside the range: a whole number from 60 to 1514 (or mix)"},
      {"demo --size ' 60'", 2, "is not a whole number"},
      {"demo --seed 18446744073709551616", 2, "outside the range"},
      {"demo --pcap " + missing(), 2, emu::kCaptureAvailable ? missing() + ": No such file or directory" : "no capture writer"},
      {"demo --pcap " + dir.string(), 2, emu::kCaptureAvailable ? "is a directory" : "no capture writer"},
      {"demo --trace " + missing(), 2, "No such file or directory"},
      {"demo --reg " + nobody + " --reg " + nobody + " --reg " + nobody, 2, "3 --reg files for 2 stations"},
      {"demo --reg " + missing(), 2, missing()},
      {"demo --frames 5 --reg " + nobody, 3, "station A heard no access point of its network"},
      {"demo --frames 5 --loss 1", 3, "station A heard no access point of its network"},
      {"demo --frames 5 --loss 1 --adhoc", 3, "0 of 10 frames delivered"},
      {"demo --frames 5", 0, "delivered 10"},
      {"demo --no-such-option", 2, "not expected"},
  });
}

// More stations than the demo's two: a ring of three through the access point, and twelve ad hoc
// (from the twelfth on, the stations' interrupt vectors repeat, each machine's its own).
TEST_F(CommandTableTest, DemoStations) {
  std::string nobody = file("nobody.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"sHI_DesiredESSID\"=\"Nobody\"\n");
  check({
      {"demo --stations 1", 2, "outside the range"},
      {"demo --stations 3 --frames 4", 0, "sent 12   delivered 12"},
      {"demo --adhoc --stations 12 --frames 1", 0, "sent 12   delivered 12"},
      {"demo --stations 2 --reg " + nobody + " --reg " + nobody + " --reg " + nobody, 2, "3 --reg files for 2 stations"},
  });
}

// A world from a file: its mistakes refused with their place, world options beside it refused,
// the traffic's options over its own, the examples run.
TEST_F(CommandTableTest, DemoScenario) {
  check({
      {"demo --scenario " + missing(), 2, missing()},
      {"demo --scenario " + file("bad.toml", "[stations]\ncount = 300\n"), 2, "bad.toml:2:9: 'count' is 300"},
      {"demo --scenario " + file("w.toml", "") + " --adhoc", 2, "excludes"},
      {"demo --scenario " + file("w.toml", "") + " --stations 3", 2, "excludes"},
      {"demo --scenario " + file("w.toml", "[traffic]\nframes = 3\n"), 0, "sent 6   delivered 6"},
      {"demo --scenario " + file("w.toml", "[traffic]\nframes = 3\n") + " --frames 4", 0, "sent 8   delivered 8"},
      {"demo --scenario " + std::string(WAVHOP_SOURCE_DIR) + "/examples/hidden.toml", 0, "A and C do not hear each other"},
      {"demo --scenario " + std::string(WAVHOP_SOURCE_DIR) + "/examples/walk-away.toml", 3, "station B reset (SUCCESS)"},
      {"demo --scenario " + std::string(WAVHOP_SOURCE_DIR) + "/examples/roam.toml", 3,
       "lost access point 02:A0:00:00:00:01: no beacon for"},
      {"demo --scenario " + std::string(WAVHOP_SOURCE_DIR) + "/examples/roaming.toml", 3,
       "roaming from 02:A0:00:00:00:01 (signal 10) to 02:A0:00:00:00:02"},
      {"demo --scenario " + std::string(WAVHOP_SOURCE_DIR) + "/examples/sixteen-adhoc.toml --frames 1", 0,
       "sent 16   delivered 16"},
  });
}

TEST_F(CommandTableTest, BootUpImageTrace) {
  std::string empty = file("empty.hex", "");
  std::string text = file("text.hex", "hello\n");
  // A valid Intel HEX record, so that the absent end record is the one thing wrong. Its four data
  // bytes are 01 02 03 04; length, address, type and data sum to 0E, and the checksum F2 brings
  // the total to 100, zero in the low byte.
  std::string no_end = file("noend.hex", ":0400000001020304F2\n");
  std::string bus = file("bus.reg", std::string("REGEDIT4\n") + kParameters + "\"BusType\"=dword:ffffffff\n");
  // Faults and seeds are range-checked before the card starts, hence status 2: 4294967296 is one
  // past 32 bits and 18446744073709551616 one past 64. A valid fault that stops the card, such as
  // loader-silent, gives 3 instead. The odd bus type still comes up and releases what it took.
  check({
      {"boot --seed -1", 2, "'-1' is not a whole number"},
      {"boot --seed 18446744073709551616", 2, "outside the range"},
      {"boot --fault corrupt-readback=-1", 2, "fault corrupt-readback: '-1' is not a whole number"},
      {"boot --fault reported-size=4294967296", 2, "outside the range"},
      {"boot --fault no-such-fault", 2, "unknown fault"},
      {"boot --memory 0x80000", 2, "is not a card memory size: 0x40000 or 0x20000"},
      {"boot --fault loader-silent", 3, "the card did not come up"},
      {"boot --memory 0x40000", 0, "control block"},
      {"up --reg " + dir.string(), 2, "is a directory"},
      {"up --no-card", 3, "MiniportInitialize failed"},
      {"up --reg " + bus, 0, "all released"},
      {"image " + dir.string(), 2, "is a directory"},
      {"image " + missing(), 2, "No such file or directory"},
      {"image " + empty, 3, "holds no records"},
      {"image " + text, 3, "holds no records"},
      {"image " + no_end, 3, "no end-of-file record"},
      {"image --builtin main", 0, "records"},
      {"trace " + empty + " --trace " + (dir / "out").string(), 2, "with FILE there is none"},
      {"trace " + missing(), 2, "No such file or directory"},
  });
}

TEST_F(CommandTableTest, Mgmt) {
  // Requests are checked for form first and then carried out, so a bad number exits 2 while the
  // protected u8TxPowerA, given a good one, exits 5. Three bytes written to the rate set read back
  // padded with zeros to its length of 17; the row with 01 to 12 in hex holds 18 bytes, one too
  // many.
  check({
      {"mgmt set:u16RTSthreshold=abc", 2, "'abc' is not a whole number from 0 to 65535"},
      {"mgmt set:u16RTSthreshold=-1", 2, "is not a whole number"},
      {"mgmt set:u16RTSthreshold=NaN", 2, "is not a whole number"},
      {"mgmt set:u16RTSthreshold=", 2, "'' is not a whole number"},
      {"mgmt set:u16RTSthreshold=70000", 2, "outside the range: a whole number from 0 to 65535"},
      {"mgmt set:u16RTSthreshold=99999999999999", 2, "outside the range"},
      {"mgmt set:sHI_DesiredESSID=x", 2, "sHI_DesiredESSID holds text (reg-write:NAME=VALUE keeps a value"},
      {"mgmt reg-write:sHI_DesiredESSID=" + std::string(130, 'x'), 2, "at most 127"},
      {"mgmt get:noSuchAttribute", 2, "no attribute named"},
      {"mgmt get:u16RTSthreshhold", 2, "no attribute named 'u16RTSthreshhold'; did you mean u16RTSthreshold?"},
      {"mgmt get:U16RTSTHRESHOLD", 0, "get u16RTSthreshold"},
      {"mgmt get:sHIsetOfu8OperationalRateSet", 0, "01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00, Length 17"},
      {"mgmt get:sManufacturerID", 0, "\"Quorvantis\", Length 16"},
      {"mgmt set:sHIsetOfu8OperationalRateSet=1", 2, "the driver sets numbers only; sHIsetOfu8OperationalRateSet holds bytes"},
      {"mgmt default:u16RTSthreshold", 0, "table default (read only) of u16RTSthreshold 3000 (0xBB8)"},
      {"mgmt list rtsthr", 0, "u16RTSthreshold                      38 number 0..65535"},
      {"mgmt list a b", 2, "list takes one pattern at most"},
      // A byte set goes to the registry as hex and comes back so; short text stays text.
      {"mgmt 'reg-write:sHIsetOfu8OperationalRateSet=01 02 04' reg-read:sHIsetOfu8OperationalRateSet", 0,
       "registry read sHIsetOfu8OperationalRateSet 01 02 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00, Length 17"},
      {"mgmt 'reg-write:sHIsetOfu8OperationalRateSet=01 00'", 2, "a zero byte ends a registry text"},
      {"mgmt reg-write:sHIsetOfu8OperationalRateSet=0102030405060708090A0B0C0D0E0F101112", 2, "is not 1 to 17 hex bytes"},
      {"mgmt reg-write:sHI_DesiredESSID=ab reg-read:sHI_DesiredESSID", 0, "registry read sHI_DesiredESSID           \"ab\""},
      {"mgmt set:u8TxPowerA=3", 5, "refused"},
      {"mgmt set:u16RTSthreshold=0x5DC get:u16RTSthreshold", 0, "1500 (0x5DC)"},
  });
}

// Numbers are decimal or 0x whatever their first digit, lists have no empty items, empty values
// are refused, and a near miss of a command or an option is answered with the nearest.
TEST_F(CommandTableTest, NumbersListsAndNames) {
  // Read as octal, 010 would give 8 and 09 would be an error; the rows expect 10 and 9. Likewise
  // --first 0100 with two seeds covers 100 to 101. A near miss such as --fram is refused with a
  // suggestion, not taken as an abbreviation.
  check({
      {"demo --one-way --frames 010", 0, "10 frames from A to B"},
      {"demo --one-way --frames 09", 0, "9 frames from A to B"},
      {"demo --one-way --frames 0x0a", 0, "10 frames from A to B"},
      {"swarm --seeds 02 --first 0100 --fault-seconds 0.2 --frames 5", 0, "seeds 100..101"},
      {"air-bench --stations 1,,2", 2, "'1,,2' has an empty item"},
      {"air-bench --stations 2,", 2, "has an empty item"},
      {"air-bench --access basic,", 2, "has an empty item"},
      {"sweep --sizes 60,x", 2, "'x' is not a whole number from 60 to 1514"},
      {"demo --pcap ''", 2, "wavhop demo: --pcap: the value is empty"},
      {"demo --trace ''", 2, "the value is empty"},
      {"sweep --plot ''", 2, "the value is empty"},
      {"swarm --artifacts ''", 2, "the value is empty"},
      {"up --key ''", 2, "the value is empty"},
      {"demoo", 2, "no command 'demoo'; did you mean 'demo'?"},
      {"demo --fram 3", 2, "did you mean --frames for --fram?"},
      {"help demo", 0, "--frames N                  Frames each station sends; 1 to 1000000 (default 200)"},
      {"help", 0, "Subcommands:"},
      {"demo --help", 0, "Example:\n  wavhop demo"},
  });
}

// Files that never end or are no configuration are refused before any work, and a malformed one
// is bad input (2) in every subcommand that takes one.
TEST_F(CommandTableTest, RegistryFilesAreReadWholeOrRefused) {
  // The section bracket is never closed, and it stands on the second line, which is why the
  // expected message ends the path with ":2".
  std::string bad = file("bad.reg", "REGEDIT4\n[X\n");
  std::vector<Case> cases;
  for (const char* command : {"up", "mgmt", "demo", "net"}) {
    // /dev/zero opens and reads without ever reaching an end, so it has to be turned down by its
    // file type; a reader that first took in the whole file would never return.
    cases.push_back({std::string(command) + " --reg /dev/zero", 2, "/dev/zero: is not a regular file"});
    cases.push_back({std::string(command) + " --reg " + bad, 2, bad + ":2"});
  }
  check(cases);
}

// A configuration file's mistakes are named after the adapter read it, in every subcommand that
// takes one: a misspelt value (with the name meant), a number too wide for its attribute, text
// where a number is read, a number where text is read. The run goes on as the driver does.
TEST_F(CommandTest, ConfigurationMistakesAreNamedInEverySubcommand) {
  std::string reg = file("mistaken.reg", kMistakenConfiguration);
  for (const char* command : {"up", "mgmt get:u16RTSthreshold", "demo --frames 2"}) {
    Outcome r = Wavhop(std::string(command) + " --reg " + reg);
    // The quoted numbers follow from the values in the file: 00100000 is 1048576, whose low 16
    // bits are 0, so 0 is what the adapter keeps, and the text "abc" is hexadecimal ABC, which is
    // 2748.
    for (const char* note : kConfigurationNotes) {
      EXPECT_NE(r.output.find(note), std::string::npos) << command << ": " << note << "\n" << r.output;
    }
  }
}

// The adapter keywords are judged as the driver will take them: a value it replaces, one that
// fails the bring-up, text it cannot read as a number, text it cannot keep.
TEST_F(CommandTest, AdapterKeywordsAreJudgedAsTheDriverTakesThem) {
  struct KeywordCase {
    const char* value;
    int status;
    // Words the output has to contain; an empty note means that the value must draw no remark at
    // all.
    const char* note;
  } cases[] = {
      {"\"SystemVer\"=\"four\"", 0, "\"SystemVer\": text \"four\" is not a hexadecimal number"},
      {"\"SystemVer\"=dword:9", 0, "9 is no system flavour the driver knows"},
      {"\"MaximumMulticastList\"=dword:0", 0, "0: the adapter takes no multicast address at all"},
      {"\"MaximumMulticastList\"=dword:ffffffff", 0, "4294967295: the adapter keeps at most 32 multicast addresses"},
      {"\"BusType\"=\"zz\"", 0, "text \"zz\" is not a hexadecimal number: the adapter says PCMCIA (8)"},
      {"\"BusType\"=dword:20", 0, "32 is no bus type NDIS names"},
      {"\"IoBaseAddress\"=dword:0", 3, "0x0 is outside the ports the adapter takes (0x110 to 0xC3D0)"},
      {"\"InterruptNumber\"=dword:63", 3, "99 is not an interrupt the adapter takes (2 to 15)"},
      {"\"InterruptNumber\"=\"9\"", 0, ""},
      {"\"sHI_DesiredESSID\"=\"caf\xC3\xA9\xE4\xB8\xAD\"", 0, "characters the adapter cannot keep (\xE4\xB8\xAD)"},
  };
  // A dword in a .reg file is hexadecimal while the notes print decimal: dword:20 is reported as
  // 32 and dword:63 as 99. In the last row C3 A9 is an accented e, which the adapter can keep, so
  // the note lists just the three bytes after it, a character it cannot.
  for (const KeywordCase& c : cases) {
    std::string reg = file("keyword.reg", std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services"
                                                      "\\WAVHOPD\\Parameters]\n") + c.value + "\n");
    Outcome r = Wavhop("up --reg " + reg);
    EXPECT_EQ(r.status, c.status) << c.value << "\n" << r.output;
    if (c.note[0] != 0) {
      EXPECT_NE(r.output.find(c.note), std::string::npos) << c.value << "\n" << r.output;
    } else {
      // A remark about a value starts with the file's name and a colon, so the absence of that
      // prefix shows that the good value passed without comment.
      EXPECT_EQ(r.output.find("keyword.reg:"), std::string::npos) << c.value << "\n" << r.output;
    }
  }
}

// Many unknown names are a few lines and a count, not a line each.
TEST_F(CommandTest, ManyUnreadValuesAreNamedAFewAndCounted) {
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters]\n";
  for (int i = 0; i < 5000; i++) text += "\"unknown" + std::to_string(i) + "\"=dword:1\n";
  Outcome r = Wavhop("up --reg " + file("many.reg", text));
  EXPECT_EQ(r.status, 0) << r.output;
  // Ten of the 5000 names are printed and the remaining 4990 are counted in one closing line,
  // which makes the eleven lines checked below.
  EXPECT_NE(r.output.find("4990 more values no adapter read"), std::string::npos) << r.output;
  size_t lines = 0;
  // Counts occurrences of the file name with its colon, one to a line, so other output of the run
  // does not enter the count.
  for (size_t at = r.output.find("many.reg:"); at != std::string::npos; at = r.output.find("many.reg:", at + 1)) lines++;
  EXPECT_EQ(lines, 11u) << r.output;
}

// Loading is linear in the values: ten thousand under one key load at once, and the last set wins.
TEST(RegistryLoadTest, TenThousandValuesUnderOneKeyLoadAndTheLastSetWins) {
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Test]\n";
  for (int i = 0; i < 10000; i++) text += "\"v" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
  // Value names ignore case, so this replaces v17, which the loop set to 17 % 10 = 7, and adds no
  // new value: the count stays 10000 and the lookup gives 9.
  text += "\"V17\"=dword:00000009\n";
  host::Registry r;
  // load returns an error when there is one, so an empty result means success. The lookups below
  // need the file loaded, hence ASSERT.
  ASSERT_FALSE(r.load(text).has_value());
  EXPECT_EQ(r.value_names("HKEY_LOCAL_MACHINE\\Test").size(), 10000u);
  EXPECT_EQ(r.get_dword("HKEY_LOCAL_MACHINE\\Test", "v17"), 9u);
  EXPECT_TRUE(r.delete_value("HKEY_LOCAL_MACHINE\\Test", "v5"));
  // Removing v5 must not upset the lookup of its neighbours; v6 holds 6 % 10 = 6 and is asked for
  // in the other case.
  EXPECT_EQ(r.get_dword("HKEY_LOCAL_MACHINE\\Test", "V6"), 6u) << "the values after a deleted one are still found";
  EXPECT_FALSE(r.get("HKEY_LOCAL_MACHINE\\Test", "v5"));
}

// A run refused after it made its output files takes them away again; a file that was there
// before is left as it was.
TEST_F(CommandTableTest, ARefusedRunLeavesNoFilesItMade) {
  std::string made = (dir / "air.pcap").string(), timeline = (dir / "t.svg").string();
  std::string kept = file("kept.pcap", "");
  // The missing image is what refuses the run. The expected text is just the command's prefix,
  // because a build without a capture writer refuses --pcap first, with another reason.
  check({{"demo --pcap " + made + " --timeline " + timeline + " --image " + missing(), 2, "wavhop demo: "},
         {"demo --pcap " + kept + " --image " + missing(), 2, "wavhop demo: "}});
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_FALSE(std::filesystem::exists(timeline));
  EXPECT_TRUE(std::filesystem::exists(kept));
}

// The list names every attribute of the driver's catalogue, with the default its request answers.
TEST_F(CommandTest, MgmtListNamesEveryAttributeWithItsDefault) {
  Outcome r = Wavhop("mgmt list --json");
  ASSERT_EQ(r.status, 0) << r.output;
  nlohmann::json doc = nlohmann::json::parse(r.output, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["attributes"].is_array()) << r.output;
  const nlohmann::json& list = doc["attributes"];
  ASSERT_EQ(list.size(), MibCatalogueCount());
  for (uint32_t row = 0; row < MibCatalogueCount(); row++) EXPECT_EQ(list[row]["name"], MibCatalogueEntry(row)->Name);
  auto named = [&](const char* name) {
    for (const auto& item : list) {
      if (item["name"] == name) return item;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(named("u16RTSthreshold")["default"], "3000");
  EXPECT_EQ(named("u16RTSthreshold")["settable"], true);
  EXPECT_EQ(named("u8TxPowerA")["settable"], false) << "protected";
  EXPECT_EQ(named("sManufacturerID")["kind"], "text");
  EXPECT_EQ(named("sHIsetOfu8BSSbasicRateSet")["kind"], "bytes");
}

// Every command that prints a report prints it as JSON on request: one document that names its
// schema and validates against it (docs/schema, by a JSON Schema validator), in success and in
// failure, with warnings and without.
TEST_F(CommandTest, EveryReportIsJsonThatValidatesAgainstItsSchema) {
  if (std::system("python3 -c 'import jsonschema' 2>/dev/null") != 0) GTEST_SKIP() << "python3-jsonschema not installed";
  const std::string warn = file("warn.reg", std::string("REGEDIT4\n") + kParameters + "\"u16BeaconPeriod\"=\"0x64\"\n");
  const std::string bad_hex = file("bad.hex", ":0400000001020304F3\n:00000001FF\n");
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {"image --builtin main --json", 0},
      {"image " + bad_hex + " --json", 3},
      {"boot --json", 0},
      {"boot --fault loader-silent --json", 3},
      {"up --json --reg " + warn, 0},
      {"up --no-card --json", 3},
      {"trace --json", 0},
      {"mgmt get:u16RTSthreshold get:sHI_DesiredESSID --debug-read --json", 0},
      {"mgmt set:u8TxPowerA=3 --json --reg " + warn, 5},
      {"mgmt list rts --json", 0},
      {"sweep --sizes 60 --frames 3 --json", 0},
      {"air-bench --stations 1,2 --seconds 1 --json", 0},
      {"demo --frames 2 --json --budget", 0},
      {"demo --adhoc --frames 2 --json --reg " + warn, 0},
      {"swarm --seeds 1 --fault-seconds 0.2 --frames 5 --jobs 1 --json -", 0},
      {"oid query OID_GEN_LINK_SPEED --json", 0},
      {"oid check --json", 1},
  };
  const std::string validate = std::string("python3 ") + WAVHOP_SOURCE_DIR + "/tests/tools/validate_json.py " +
                               WAVHOP_SOURCE_DIR + "/docs/schema";
  for (const auto& c : cases) {
    const std::string out = (dir / "out.json").string();
    Outcome r = Shell(std::string(WAVHOP_COMMAND) + " " + c.args + " > " + out + " 2>/dev/null");
    EXPECT_EQ(r.status, c.status) << c.args;
    Outcome v = Shell(validate + " < " + out + " 2>&1");
    EXPECT_EQ(v.status, 0) << c.args << ":\n" << v.output;
  }
}

// A write that fails is a run that did not do what was asked, with the reason.
TEST_F(CommandTableTest, AFailedWriteIsNotASuccess) {
  // Linux's /dev/full accepts an open and fails writes with "no space left", which gives a write
  // error without filling a disk.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<std::string> cases = {"demo --frames 2", "demo --frames 2 --json", "image --builtin loader",
                                    "sweep --sizes 60 --frames 2 --csv /dev/full"};
  if (emu::kCaptureAvailable) cases.push_back("demo --frames 2 --pcap /dev/full");  // the 32-bit build has no capture
  // Shell is called directly because Wavhop puts its 2>&1 last. Redirections apply from left to
  // right: here stderr takes the pipe first and stdout then moves to the device. The other way
  // round, both would go to /dev/full and the message would be lost.
  for (const std::string& args : cases) {
    // The errors to the pipe, the output to the full device.
    Outcome r = Shell(std::string(WAVHOP_COMMAND) + " " + args + " 2>&1 > /dev/full");
    EXPECT_EQ(r.status, 3) << args << "\n" << r.output;
    EXPECT_NE(r.output.find(": cannot write "), std::string::npos) << args << "\n" << r.output;
  }
}

}  // namespace

namespace {

// The examples of the help and of the README's table of commands, as a user copies them: each one
// runs and succeeds (in a directory of its
// own, holding the project's examples/ as the README's commands expect). `net`'s needs TAP devices
// and namespaces, and is left out where there are none.
TEST_F(CommandTest, EveryExampleInTheHelpRunsAndSucceeds) {
  std::filesystem::copy(std::filesystem::path(WAVHOP_SOURCE_DIR) / "examples", dir / "examples");
  const std::string net_unavailable = std::string(WAVHOP_COMMAND).find("qemu") != std::string::npos
                                          ? "the tool runs under a processor emulator"
                                          : tap::Unavailable(true);
  const char* const commands[] = {"image", "boot", "up", "demo", "net", "air-bench", "sweep",
                                  "trace", "swarm", "swarm merge", "mgmt"};
  std::vector<std::string> examples;
  for (const char* command : commands) {
    Outcome help = Wavhop(std::string(command) + " --help");
    ASSERT_EQ(help.status, 0) << command << ": " << help.output;
    const size_t at = help.output.find("Example:\n  ");
    ASSERT_NE(at, std::string::npos) << command << " has no example";
    const size_t start = at + std::strlen("Example:\n  ");
    const std::string example = help.output.substr(start, help.output.find('\n', start) - start);
    examples.push_back(example);
  }
  // The README's table of commands ends each row with an example.
  std::ifstream readme(std::filesystem::path(WAVHOP_SOURCE_DIR) / "README.md");
  const std::regex row("^\\| `[a-z-]+` \\|.*\\| `(wavhop [^`]*)` \\|$");
  std::smatch m;
  for (std::string line; std::getline(readme, line);) {
    if (std::regex_match(line, m, row)) examples.push_back(std::regex_replace(m[1].str(), std::regex("\\\\\\|"), "|"));
  }
  ASSERT_GT(examples.size(), 15u);
  for (const std::string& example : examples) {
    if (example.rfind("wavhop net", 0) == 0 && !net_unavailable.empty()) {
      std::printf("not run here (%s): %s\n", net_unavailable.c_str(), example.c_str());
      continue;
    }
    if (example.find("--pcap") != std::string::npos && !emu::kCaptureAvailable) {
      std::printf("not run here (this build has no capture writer): %s\n", example.c_str());
      continue;
    }
    Outcome r = Shell("cd '" + dir.string() + "' && wavhop() { " + WAVHOP_COMMAND + " \"$@\"; } && " + example + " 2>&1");
    EXPECT_EQ(r.status, 0) << example << "\n" << r.output;
  }
}

// Faults a user met by doing what the help says, each as it is now answered.
TEST_F(CommandTableTest, WhatTheHelpPromisesIsWhatHappens) {
  const std::string station = std::string(WAVHOP_SOURCE_DIR) + "/examples/station.reg";
  const std::string no_bind = file("nobind.reg", std::string("REGEDIT4\n") + kParameters +
                                                    "\"SystemVer\"=dword:00000004\n\"u16RTSthreshold\"=dword:000005dc\n");
  check({
      // The example configuration carries the key its registry requests use, and draws no warning.
      {"mgmt --reg " + station + " get:u16RTSthreshold reg-read:u16RTSthreshold", 0,
       "registry read u16RTSthreshold            1500 (0x5DC)"},
      {"mgmt --reg " + no_bind + " reg-read:u16RTSthreshold", 5, "with SystemVer 4 the one ...\\Services\\WAVHOPD\\Linkage's Bind"},
      // The catalogue needs no run to attach to.
      {"mgmt --attach 1 list rtsthr", 0, "u16RTSthreshold"},
      {"demo --frames 5 --timeline " + (dir / "t.svg").string() + " --timeline-from 900000", 3,
       "the window 900000 to 900001 ms holds nothing"},
  });
  EXPECT_EQ(Wavhop("up --reg " + station).output.find("is read as"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "t.svg")) << "an empty picture's file is left behind";
  // The help offers --image only where an image can be loaded.
#if defined(__i386__)
  const bool image_offered = true;
#else
  const bool image_offered = false;
#endif
  for (const char* command : {"up", "demo", "net", "swarm", "mgmt"}) {
    EXPECT_EQ(Wavhop(std::string(command) + " --help").output.find("--image") != std::string::npos, image_offered)
        << command;
  }
  // Each command's help lists its own exit statuses: mgmt's 5, not net's 6 and 7.
  const std::string mgmt_help = Wavhop("mgmt --help").output;
  EXPECT_NE(mgmt_help.find("\n  5  a request was refused"), std::string::npos) << mgmt_help;
  EXPECT_EQ(mgmt_help.find("\n  6  "), std::string::npos) << mgmt_help;
}

// A capture to "-" is the standard output, alone: a pcap stream a reader can take while the
// report goes to the standard error; no file named "-" is made.
TEST_F(CommandTest, ACaptureToTheStandardOutputIsAStreamOfItsOwn) {
  if (!emu::kCaptureAvailable) GTEST_SKIP() << "this build has no capture writer";
  for (const char* path : {"-", "/dev/stdout"}) {
    Outcome r = Shell("cd '" + dir.string() + "' && " + WAVHOP_COMMAND + " demo --frames 5 --pcap " + path +
                      " 2>report.txt | cat > stream.pcap");
    EXPECT_EQ(r.status, 0) << path;
    std::ifstream stream(dir / "stream.pcap", std::ios::binary);
    std::string capture((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(capture.substr(0, 4), "\xd4\xc3\xb2\xa1") << path << ": the stream does not begin with a pcap header";
    EXPECT_GT(capture.size(), 10000u) << path;
    EXPECT_EQ(capture.find("wavhop demo"), std::string::npos) << path << ": the report is in the stream";
    std::ifstream report(dir / "report.txt");
    std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("delivered 10"), std::string::npos) << path << ": " << text;
    EXPECT_FALSE(std::filesystem::exists(dir / "-"));
  }
}

}  // namespace

namespace {

// A demo capture as Wireshark reads it: dated on the wall clock at the frame's first bit, a TSFT
// in every radiotap header, the hop pattern in every frame and the index in the beacons' FH
// parameter set; with the project's dissector, the ledger frames named by sender and sequence.
TEST_F(CommandTest, ACaptureReadsInWiresharkWithItsDateTsftHopsAndLedgerFrames) {
  if (!emu::kCaptureAvailable) GTEST_SKIP() << "this build has no capture writer";
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  const std::string pcap = (dir / "air.pcap").string();
  ASSERT_EQ(Wavhop("demo --frames 5 --pcap " + pcap).status, 0);
  const std::time_t now = std::time(nullptr);
  Outcome fields = Shell("tshark -r " + pcap +
                         " -T fields -E separator=, -e frame.time_epoch -e radiotap.mactime -e wlan.fh.hop_pattern"
                         " -e wlan.fh.hop_index -e wlan.fc.type_subtype 2>/dev/null");
  ASSERT_EQ(fields.status, 0);
  std::istringstream lines(fields.output);
  size_t frames = 0, beacons_with_index = 0;
  for (std::string line; std::getline(lines, line); frames++) {
    std::vector<std::string> f;
    std::stringstream cells(line + ",");
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    ASSERT_EQ(f.size(), 5u) << line;
    const double at = std::stod(f[0]);
    EXPECT_GT(at, static_cast<double>(now) - 3600) << "dated before this run: " << line;
    EXPECT_LT(at, static_cast<double>(now) + 3600) << line;
    EXPECT_FALSE(f[1].empty()) << "no TSFT: " << line;
    if (f[4] == "0x0008" && !f[2].empty() && !f[3].empty()) beacons_with_index++;
  }
  EXPECT_GT(frames, 30u);
  EXPECT_GT(beacons_with_index, 0u);
  const std::string dissector = std::string(WAVHOP_SOURCE_DIR) + "/tools/wireshark/wavhop_ledger.lua";
  Outcome named = Shell("tshark -X lua_script:" + dissector + " -r " + pcap +
                        " -Y 'wavhop_ledger.sender == 1 && wavhop_ledger.sequence == 4' 2>/dev/null");
  EXPECT_NE(named.output.find("ledger frame: sender 1, sequence 4"), std::string::npos) << named.output;
}

}  // namespace

namespace {

// The standard OIDs by name, and the walk an NDIS tester makes. The walk's findings are the
// driver's answers that differ from what NDIS documents; they are listed here so that a new one
// (or one mended) shows.
TEST_F(CommandTableTest, OidQueriesSetsAndTheTestersWalk) {
  check({
      {"oid query OID_802_3_CURRENT_ADDRESS", 0, "OID_802_3_CURRENT_ADDRESS: SUCCESS, 02:00:5A:00:01:01 (6 bytes)"},
      {"oid query oid_gen_link_speed", 0, "20000 (0x4E20)"},
      {"oid query 0x00010107", 0, "OID_GEN_LINK_SPEED: SUCCESS"},
      {"oid query 0x00020210", 5, "NOT_SUPPORTED"},
      {"oid query OID_GEN_LINK_SPEDE", 2, "did you mean OID_GEN_LINK_SPEED?"},
      {"oid query 0xZZ", 2, "'0xZZ' is not a whole number"},
      {"oid set OID_GEN_CURRENT_LOOKAHEAD=128", 0, "set SUCCESS, 4 bytes read"},
      {"oid set OID_GEN_CURRENT_LOOKAHEAD=100000", 5, "INVALID_LENGTH"},
      {"oid set OID_802_3_MULTICAST_LIST=01:00:5E:00:00:01,33:33:00:00:00:01", 0, "set SUCCESS, 12 bytes read"},
      {"oid set OID_802_3_MULTICAST_LIST=01:00:5E", 2, "is not an address"},
      {"oid set OID_GEN_LINK_SPEED=5", 2, "is not an OID a protocol sets"},
      {"oid set OID_GEN_CURRENT_LOOKAHEAD", 2, "set takes NAME=VALUE"},
      {"oid list", 0, "OID_802_3_MULTICAST_LIST         0x01010103"},
      {"oid", 2, "say what to do"},
  });
  Outcome r = Wavhop("oid check --json");
  EXPECT_EQ(r.status, 1) << r.output;
  nlohmann::json doc = nlohmann::json::parse(r.output, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.output;
  std::set<std::string> findings;
  size_t checks = 0;
  for (const auto& c : doc["checks"]) {
    checks++;
    if (!c["passed"].get<bool>()) findings.insert(c["check"].get<std::string>());
  }
  EXPECT_GT(checks, 150u) << "every listed OID at four lengths, the mandatory ones, sets, statistics";
  const std::set<std::string> known = {
      // The driver lists the packet filter and the multicast list but answers only their sets.
      "OID_GEN_CURRENT_PACKET_FILTER: query with a large buffer",
      "OID_802_3_MULTICAST_LIST: query with a large buffer",
      "the packet filter set reads back",
      "the multicast list set reads back",
  };
  EXPECT_EQ(findings, known);
}

// The NDIS tester's walk over the image answers as over the linked driver: the same checks, the
// same findings, line for line.
TEST(OidImageTest, TheTestersWalkFindsOfTheImageWhatItFindsOfTheLinkedDriver) {
  if (!host::ImagesRunHere()) GTEST_SKIP() << "the 64-bit build does not run 32-bit images";
  if (!std::filesystem::exists(WAVHOP_IMAGE_FILE)) GTEST_SKIP() << "no driver image at " << WAVHOP_IMAGE_FILE;
  Outcome linked = Wavhop("oid check");
  Outcome loaded = Wavhop(std::string("oid check --image ") + WAVHOP_IMAGE_FILE);
  EXPECT_EQ(linked.status, 1) << linked.output;
  EXPECT_NE(linked.output.find("177 checks, 173 passed, 4 findings"), std::string::npos) << linked.output;
  EXPECT_EQ(loaded.status, linked.status);
  EXPECT_EQ(loaded.output, linked.output);
}

}  // namespace
