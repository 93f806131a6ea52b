/*
 * Implements the image and boot commands. The first takes firmware hex text from a built-in array
 * or a file, summarizes it and says whether the driver would refuse it; the second boots an
 * emulated card with chosen faults and reports how far it came. In both, bad arguments end in
 * EXIT_USAGE before any work, and a failure found by the work itself gives EXIT_NOT_DONE. Reports
 * go to stdout and reasons for failure to stderr, so JSON output stays parseable.
 */
#include "commands.h"

#include "cli_checks.h"

#include <nlohmann/json.hpp>

#include "report_json.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "firmware/boot.h"
#include "firmware/hex.h"
#include "card.h"
#include "host/host.h"
#include "image_report.h"

int RunImage(const ImageOptions& o) {
  // Lives at function scope because image may point into its buffer until the summary is made.
  std::string text;
  const uint8_t* image = nullptr;
  if (!o.builtin.empty() && !o.file.empty()) {
    std::fprintf(stderr, "wavhop image: give a FILE or --builtin, not both\n");
    return EXIT_USAGE;
  }
  if (o.builtin == "loader") {
    image = FwLoaderImageText;
  } else if (o.builtin == "main") {
    image = FwMainImageText;
  } else if (!o.file.empty()) {
    std::string error;
    if (!CheckReadable(o.file, &error)) {
      std::fprintf(stderr, "wavhop image: %s\n", error.c_str());
      return EXIT_USAGE;
    }
    std::ifstream in(o.file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    // The reader takes 0xFF as the end of the text, so a file holding one would be summarized only
    // up to that byte.
    if (text.find('\xFF') != std::string::npos) {
      std::fprintf(stderr, "wavhop image: %s holds a 0xFF byte, which would end the text early\n", o.file.c_str());
      return EXIT_NOT_DONE;
    }
    // Adds the terminator the reader stops at. The pointer is taken afterwards, as appending may
    // move the buffer.
    text += '\xFF';
    image = reinterpret_cast<const uint8_t*>(text.c_str());
  } else {
    std::fprintf(stderr, "wavhop image: give a FILE or --builtin loader|main\n");
    return EXIT_USAGE;
  }
  ImageSummary s = SummarizeImage(image);
  // The driver downloads an image only when the reader takes it whole, end record included.
  const char* refused = s.error ? "the reader stopped at a bad record"
                        : s.records == 0 ? "it holds no records"
                        : s.types.count(HEX_TYPE_END) == 0 ? "it has no end-of-file record"
                                                           : nullptr;
  if (o.json) {
    nlohmann::json types = nlohmann::json::object(), runs = nlohmann::json::array();
    // JSON object keys are strings, so the count of type 0 records is stored under "0".
    for (auto& [type, count] : s.types) types[std::to_string(type)] = count;
    for (auto& [first, last] : s.runs) runs.push_back({{"first", first}, {"last", last}});
    // A default-constructed json value is null, so start, error and refused are present in each
    // report and null when they do not apply.
    nlohmann::json j = {{"schema", report_json::SchemaId("image")}, {"records", s.records}, {"data_bytes", s.data_bytes}, {"text_length", s.text_length},
                        {"record_types", types}, {"segments", s.segments}, {"load_runs", runs},
                        {"start", s.has_start ? nlohmann::json{{"cs", s.start_cs}, {"ip", s.start_ip}} : nlohmann::json()},
                        {"error", s.error ? nlohmann::json{{"code", s.error}, {"record", s.error_record}, {"text", s.error_text}}
                                          : nlohmann::json()},
                        {"refused", refused != nullptr ? nlohmann::json(refused) : nlohmann::json()}};
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("%s", FormatImageSummary(s).c_str());
  }
  // Checked after printing, so a refused image still gets its full report and differs by the
  // message and exit status.
  if (refused != nullptr) {
    std::fprintf(stderr, "wavhop image: the driver would refuse this image: %s\n", refused);
    return EXIT_NOT_DONE;
  }
  return EXIT_DONE;
}

namespace {

// Reads "name" or "name=number" into the matching field. On false, error says why; on true it may
// still hold the text preset below, so callers must go by the return value.
bool ApplyFault(const std::string& f, emu::CardFaults& faults, std::string* error) {
  size_t eq = f.find('=');
  std::string name = f.substr(0, eq);
  uint64_t n = 0;
  *error = "unknown fault '" + f + "'";
  if (eq != std::string::npos) {
    // Each limit keeps the later conversion from overflowing: UINT64_MAX / 1000 is
    // 18446744073709551, which still fits 64 bits once multiplied by 1000, and the other two are
    // the largest values their fields' casts can hold.
    uint64_t max = name == "reported-size" ? UINT32_MAX : name == "mailbox-late-us" ? UINT64_MAX / 1000 : INT64_MAX;
    if (!ParseUnsigned(f.substr(eq + 1), 0, max, &n, error)) {
      *error = "fault " + name + ": " + *error;
      return false;
    }
  }
  // A fault that needs a number matches only with '=' present; "mailbox-late-us" alone falls
  // through to the unknown-fault error.
  if (name == "loader-silent") faults.loader_silent = true;
  else if (name == "mailbox-never-ready") faults.mailbox_never_ready = true;
  else if (name == "mailbox-silent-after" && eq != std::string::npos) faults.mailbox_silent_after = static_cast<int64_t>(n);
  else if (name == "mailbox-late-us" && eq != std::string::npos) faults.mailbox_late_ns = n * 1000;
  else if (name == "corrupt-readback" && eq != std::string::npos) faults.corrupt_readback_at = static_cast<int64_t>(n);
  else if (name == "reported-size" && eq != std::string::npos) faults.reported_memory_size = static_cast<uint32_t>(n);
  else return false;
  return true;
}

// Loader and hex reader errors share one range of codes, so a single switch names both and a code
// added to either must not clash with the other.
const char* FwErrorName(int32_t code) {
  switch (code) {
    case FW_OK: return "none";
    case FW_ERROR_NO_END: return "no end-of-file record";
    case FW_ERROR_SHORT_ADDRESS: return "short segment or start record";
    case FW_ERROR_READBACK: return "read-back differs";
    case FW_ERROR_NO_HANDSHAKE: return "no handshake from the loader";
    case FW_ERROR_NO_MAILBOX: return "loader never reached its mailbox";
    case FW_ERROR_NO_ANSWER: return "mailbox command not answered";
    case HEX_ERROR_SHORT: return "record text empty or cut short";
    case HEX_ERROR_NO_COLON: return "record without ':'";
    case HEX_ERROR_CHARACTER: return "bad character in a record";
    case HEX_ERROR_TOO_LONG: return "record too long";
    case HEX_ERROR_CHECKSUM: return "checksum mismatch";
  }
  return "?";
}

}  // namespace

int RunBoot(const BootOptions& o) {
  emu::CardSettings settings;
  settings.seed = o.seed;
  settings.memory_size = o.memory_size;
  settings.upper_memory_size = o.upper_memory_size;
  emu::CardFaults faults;
  // Faults are gathered before the card exists because it takes them in its constructor.
  for (const std::string& f : o.faults) {
    std::string error;
    if (!ApplyFault(f, faults, &error)) {
      std::fprintf(stderr, "wavhop boot: %s\n", error.c_str());
      return EXIT_USAGE;
    }
  }
  host::Host h;
  // Declared after the host whose clock and bus it is given, so it is destroyed first.
  emu::Card card(h.clock(), h.bus(), settings, faults);
  // The card must sit at the same port base as the record's PortBase below, or the driver code
  // would talk to empty ports.
  card.insert(0x120);
  auto record = std::make_unique<ADAPTER_RECORD>();
  // The boot gets a record with no earlier state, and a field it never reaches is reported as 0.
  std::memset(record.get(), 0, sizeof(ADAPTER_RECORD));
  record->PortBase = 0x120;
  // Clock and access count are read right around the call, so the differences cover the boot alone
  // and not the wait that follows.
  uint64_t t0 = h.clock().now_ns(), n0 = h.bus().access_count();
  int32_t result = FwBootCard(record.get());
  uint64_t t1 = h.clock().now_ns(), n1 = h.bus().access_count();
  // Kept apart because result turns to 1 when the boot succeeds but the control block never
  // appears; the report shows the boot's own code, the exit status covers both.
  int32_t boot_result = result;
  bool published = false;
  if (result == 0) {
    // Waits in virtual time, at most 2 s, and only after a successful boot.
    published = h.advance_until([&] { return card.control_block_published(); }, 2'000'000'000ull, 1'000'000);
    if (!published) result = 1;
  }
  // Counted from the start of the boot, not from its return, so it includes the boot's own time.
  double published_ms = published ? static_cast<double>(card.published_at_ns() - t0) / 1e6 : 0;
  if (o.json) {
    nlohmann::json j = {{"schema", report_json::SchemaId("boot")},
                        {"result", boot_result},
                        {"error", record->FwLastError != 0 ? nlohmann::json(FwErrorName(record->FwLastError)) : nlohmann::json()},
                        {"card_memory_size", record->CardMemorySize},
                        {"upper_memory_size", record->CardUpperMemorySize},
                        {"mailbox", {{"byte_address", record->MailboxByteAddress}, {"word", record->MailboxWord},
                                     {"bank", (record->MailboxByteAddress >> 17) & 1}}},
                        {"port_accesses", n1 - n0},
                        {"virtual_ms", static_cast<double>(t1 - t0) / 1e6},
                        {"control_block_published_ms", published ? nlohmann::json(published_ms) : nlohmann::json()},
                        {"card_state", emu::to_string(card.state())},
                        {"card_errors", card.error_log()}};
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("FwBootCard          %d (%s)\n", boot_result, FwErrorName(record->FwLastError));
    std::printf("card memory size    0x%05X\n", record->CardMemorySize);
    std::printf("upper memory size   0x%05X\n", record->CardUpperMemorySize);
    // Bit 17 of the byte address is the bank, each bank spanning 0x20000 bytes: 0x1FFFE lies in
    // bank 0 and 0x20000 in bank 1.
    std::printf("mailbox             byte 0x%05X, word 0x%04X in bank %u\n", record->MailboxByteAddress,
                record->MailboxWord, (record->MailboxByteAddress >> 17) & 1);
    std::printf("port accesses       %llu\n", static_cast<unsigned long long>(n1 - n0));
    std::printf("virtual time        %.3f ms\n", static_cast<double>(t1 - t0) / 1e6);
    // After a failed boot neither line is printed, as no wait took place.
    if (boot_result == 0 && published) {
      std::printf("control block       published %.3f ms after the boot began\n", published_ms);
    } else if (boot_result == 0) {
      std::printf("control block       not published within 2 s\n");
    }
    std::printf("card state          %s\n", emu::to_string(card.state()));
    for (const std::string& e : card.error_log()) std::printf("card                %s\n", e.c_str());
  }
  if (result != 0) std::fprintf(stderr, "wavhop boot: the card did not come up (%s)\n", FwErrorName(record->FwLastError));
  return result == 0 ? EXIT_DONE : EXIT_NOT_DONE;
}
