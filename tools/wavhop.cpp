// The wavhop command: the driver on the emulated card and air, and its management tools.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli_checks.h"
#include "commands.h"

// Declares every subcommand, then lets one parse call do the work: the chosen subcommand's
// callback runs inside app.parse and ends the process with that command's status. The option
// structs are bound by reference, so they have to stay alive until parsing is over, which is why
// they are locals of main and not of inner blocks. std::exit does not destroy these locals.
int main(int argc, char** argv) {
  CLI::App app{"wavhop - PC Card 802.11 FHSS wireless LAN miniport on an emulated card and air"};
  app.set_version_flag("--version", std::string("wavhop ") + WAVHOP_VERSION);
  // Zero subcommands are allowed so that a bare `wavhop` reaches the help text at the end; two in
  // one call are refused.
  app.require_subcommand(0, 1);
  app.footer(kExitStatusHelp);
  // Upper bound for seeds and other values that may use the full 64 bits.
  const uint64_t kMax64 = UINT64_MAX;

  ImageOptions image_opts;
  CLI::App* image = app.add_subcommand("image", "Walk a firmware image with the driver's Intel HEX reader");
  // The parser requires neither the file nor --builtin; RunImage gets both as given.
  image->add_option("file", image_opts.file, "Intel HEX file to walk");
  image->add_option("--builtin", image_opts.builtin, "Walk a built-in image instead")
      ->check(CLI::IsMember({"loader", "main"}));
  image->callback([&] { std::exit(RunImage(image_opts)); });

  BootOptions boot_opts;
  CLI::App* boot = app.add_subcommand("boot", "Boot one emulated card through the driver's FwBootCard");
  boot->add_option("--seed", boot_opts.seed, "Seed of the emulated card")->check(UnsignedIn(0, kMax64));
  // A validator returns an empty string to accept and a message to refuse. The range check runs
  // first, so "abc" gets the parser's message, while 0x30000 parses as a number and is then
  // refused for not being one of the two sizes.
  boot->add_option("--memory", boot_opts.memory_size, "Card memory size in bytes (0x40000 or 0x20000)")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            uint64_t n;
            std::string error;
            // n is used only for the comparison; the option stores its own conversion of the text.
            if (!ParseUnsigned(v, 0, UINT32_MAX, &n, &error)) return error;
            return n == 0x40000 || n == 0x20000 ? "" : "'" + v + "' is not a card memory size: 0x40000 or 0x20000";
          },
          "0x40000|0x20000"));
  boot->add_option("--upper-memory", boot_opts.upper_memory_size, "Upper memory size the loader reports")
      ->check(UnsignedIn(0, UINT32_MAX));
  // The fault text is not checked here; it reaches RunBoot as typed.
  boot->add_option("--fault", boot_opts.faults,
                   "Card fault: loader-silent, mailbox-never-ready, mailbox-silent-after=N, "
                   "mailbox-late-us=N, corrupt-readback=N, reported-size=N");
  boot->callback([&] { std::exit(RunBoot(boot_opts)); });

  UpOptions up_opts;
  CLI::App* up = app.add_subcommand("up", "Bring one emulated adapter up through MiniportInitialize, then halt it");
  up->add_option("--reg", up_opts.reg_file, "REGEDIT4 file with the adapter's configuration");
  // RunUp passes this as the adapter's configuration key, so it should name a key that the --reg
  // file fills if that file is to have an effect.
  up->add_option("--key", up_opts.key, "Registry key of the adapter's configuration");
  up->add_option("--seed", up_opts.seed, "Seed of the emulated card")->check(UnsignedIn(0, kMax64));
  // The bring-up is still attempted, and its failure is reported with the resources left over.
  up->add_flag("--no-card", up_opts.no_card, "Leave the slot empty");
  up->add_option("--image", up_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  up->callback([&] { std::exit(RunUp(up_opts)); });

  DemoOptions demo_opts;
  CLI::App* demo = app.add_subcommand("demo", "An access point and two emulated stations: bring-up, traffic, report");
  demo->add_flag("--adhoc", demo_opts.adhoc, "Two stations in an ad-hoc network, no access point");
  demo->add_option("--frames", demo_opts.frames, "Frames each station sends")->check(UnsignedIn(1, 1000000));
  demo->add_flag("--one-way", demo_opts.one_way, "Only station A sends (to B)");
  // Takes either a number or the word mix, hence a validator of its own in place of a plain range.
  demo->add_option("--size", demo_opts.size, "Frame size in bytes (60 to 1514), or mix")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            uint64_t n;
            std::string error;
            // For "mix" the number parser is not called at all. Otherwise it fills error on
            // failure, so 59 is refused with the range message followed by "(or mix)". The parsed
            // n is discarded, as the check only judges the text.
            return v == "mix" || ParseUnsigned(v, 60, 1514, &n, &error) ? "" : error + " (or mix)";
          },
          "60..1514|mix"));
  demo->add_option("--seed", demo_opts.seed, "Seed of the cards and the air")->check(UnsignedIn(0, kMax64));
  // A fraction, not a percentage: 0.25 stands for a quarter of the frames.
  demo->add_option("--loss", demo_opts.loss, "Frame loss on every link of the air (0 to 1)")->check(RealIn(0.0, 1.0));
  // The order on the command line decides which station a file belongs to, so B's file can only
  // come second.
  demo->add_option("--reg", demo_opts.reg_files, "REGEDIT4 file for a station (repeat: first for A, then B)");
  demo->add_option("--pcap", demo_opts.pcap, "Write the air to this pcap file (802.11)");
  demo->add_option("--trace", demo_opts.trace, "Save the driver's trace rings to this file");
  demo->add_flag("--json", demo_opts.json, "The report as JSON");
  demo->add_option("--timeline", demo_opts.timeline, "Write a timeline of every actor and the time budget (SVG)");
  // The window is in milliseconds of virtual time, and the limit of 1e9 equals one million
  // seconds.
  demo->add_option("--timeline-from", demo_opts.timeline_from_ms, "Start of the timeline's window (ms of virtual time)")
      ->check(RealIn(0.0, 1e9));
  demo->add_option("--timeline-to", demo_opts.timeline_to_ms, "End of the timeline's window (ms of virtual time)")
      ->check(RealIn(0.0, 1e9));
  demo->add_flag("--budget", demo_opts.budget, "Add the per-frame time budget to the report");
  demo->add_option("--image", demo_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  demo->callback([&] { std::exit(RunDemo(demo_opts)); });

  NetOptions net_opts;
  CLI::App* net = app.add_subcommand("net", "The stations' protocol side on Linux TAP devices: your own traffic over the driver");
  net->add_flag("--adhoc", net_opts.adhoc, "Stations in an ad-hoc network, no access point");
  // The letters in the help follow from this limit: four stations are A to D.
  net->add_option("--stations", net_opts.stations, "How many stations (1 to 4)")->check(UnsignedIn(1, 4));
  net->add_option("--reg", net_opts.reg_files, "REGEDIT4 file for a station (repeat: A, then B, ...)");
  net->add_option("--loss", net_opts.loss, "Frame loss on every link of the air (0 to 1)")->check(RealIn(0.0, 1.0));
  net->add_option("--pcap", net_opts.pcap, "Write the air to this pcap file (802.11)");
  net->add_option("--seed", net_opts.seed, "Seed of the cards and the air")->check(UnsignedIn(0, kMax64));
  net->add_option("--image", net_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  net->add_flag("--netns", net_opts.netns, "Each TAP in a network namespace of its own, made for the run");
  net->add_option("--address", net_opts.addresses, "Address of a station's TAP in its namespace (repeat; default 198.18.0.N/24)");
  // Refuses a command of nothing but spaces, tabs or newlines before any station is set up.
  net->add_option("--exec", net_opts.exec, "Run this shell command in the first station's namespace; the run ends with it")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // npos covers the empty string as well as one made only of white space.
            return v.find_first_not_of(" \t\n") == std::string::npos ? "the command is empty" : "";
          },
          "COMMAND"));
  net->add_flag("--json", net_opts.json,
                "Where each station is (a JSON line at the start) and the report (a JSON line at the end)");
  net->add_flag("--cleanup", net_opts.cleanup,
                "Only remove the namespaces and devices of runs whose process no longer exists, and say which");
  // Real seconds, unlike the timeline options, which count virtual time; the limit is one day.
  net->add_option("--for", net_opts.seconds, "Seconds of real time (default: until Ctrl-C or the command's end)")
      ->check(RealIn(0.0, 86400.0));
  net->add_option("--timeline", net_opts.timeline, "Write a timeline of every actor and the time budget (SVG)");
  net->add_option("--timeline-from", net_opts.timeline_from_ms, "Start of the timeline's window (ms of virtual time)")
      ->check(RealIn(0.0, 1e9));
  net->add_option("--timeline-to", net_opts.timeline_to_ms, "End of the timeline's window (ms of virtual time)")
      ->check(RealIn(0.0, 1e9));
  // Not in the help: proves that a frame lost between the driver and the TAP fails the run.
  net->add_option("--lose-indication", net_opts.lose_indication)->group("")->check(UnsignedIn(0, kMax64));
  net->callback([&] { std::exit(RunNet(net_opts)); });

  AirBenchOptions bench_opts;
  CLI::App* bench = app.add_subcommand("air-bench", "Saturated stations on the air against the DCF saturation analysis");
  // The list is split at the commas before the check, so "5,10,20" is tested as three counts and
  // one bad count refuses the whole option.
  bench->add_option("--stations", bench_opts.stations, "Station counts, comma-separated")
      ->delimiter(',')->check(CLI::Range(1, 200));
  // Split the same way: "basic,rts" asks for both, and each word has to be one of the two.
  bench->add_option("--access", bench_opts.access, "basic, rts, or both comma-separated")
      ->delimiter(',')->check(CLI::IsMember({"basic", "rts"}));
  // Given as the window minus one: W = 32 is entered as 31.
  bench->add_option("--cwmin", bench_opts.cw_min, "CWmin (the analysis's W - 1)")->check(UnsignedIn(1, 32767));
  // With W = 32 and m = 5 this is 32 * 32 - 1 = 1023. The limit of 32767 is 2^15 - 1.
  bench->add_option("--cwmax", bench_opts.cw_max, "CWmax (2^m W - 1)")->check(UnsignedIn(1, 32767));
  bench->add_option("--seconds", bench_opts.seconds, "Virtual seconds per point")->check(UnsignedIn(1, 100000));
  bench->add_option("--seed", bench_opts.seed, "Seed of the air")->check(UnsignedIn(0, kMax64));
  std::string preset = "analysis";
  bench->add_option("--preset", preset, "PHY and frame sizes: analysis (FHSS 1 Mbit/s, 8184-bit payload)")
      ->check(CLI::IsMember({"analysis"}));
  bench->add_flag("--chain", bench_opts.chain,
                  "Count the busy period as one backoff slot, as the analysis's chain does (the standard freezes it)");
  bench->add_flag("--json", bench_opts.json, "The points as a JSON array");
  bench->callback([&] { std::exit(RunAirBench(bench_opts)); });

  SweepOptions sweep_opts;
  CLI::App* sweep = app.add_subcommand("sweep", "One sender's goodput across frame sizes, with the air's and the design's ceilings");
  // Each size is checked on its own against the same limits as demo's --size, but there is no mix
  // here.
  sweep->add_option("--sizes", sweep_opts.sizes, "Frame sizes in bytes, comma-separated (60 to 1514)")
      ->delimiter(',')->check(CLI::Range(60, 1514));
  sweep->add_option("--frames", sweep_opts.frames, "Frames a point")->check(UnsignedIn(1, 100000));
  sweep->add_option("--seed", sweep_opts.seed, "Seed of the cards and the air")->check(UnsignedIn(0, kMax64));
  sweep->add_option("--plot", sweep_opts.plot, "Draw the curves with gnuplot into this .svg or .png");
  sweep->add_option("--csv", sweep_opts.csv, "The points as CSV (default: beside the plot)");
  sweep->callback([&] { std::exit(RunSweep(sweep_opts)); });

  TraceOptions trace_opts;
  CLI::App* trace = app.add_subcommand("trace", "Decode the driver's trace rings (saved by demo --trace)");
  // Optional: a given file is decoded, and without one the command makes its own bring-up, the
  // case in which --trace has rings to save.
  trace->add_option("file", trace_opts.file, "A file saved by --trace; without one, a bring-up of its own");
  trace->add_option("--trace", trace_opts.save, "Save the rings of that bring-up to this file");
  trace->callback([&] { std::exit(RunTrace(trace_opts)); });

  SwarmOptions swarm_opts;
  CLI::App* swarm = app.add_subcommand("swarm", "Seeds of random faults; every packet must be accounted for");
  // At least one seed is needed; --first may be any 64-bit number, zero included.
  swarm->add_option("--seeds", swarm_opts.seeds, "How many seeds")->check(UnsignedIn(1, 1000000));
  swarm->add_option("--first", swarm_opts.first, "The first seed")->check(UnsignedIn(0, kMax64));
  // The lower limit of 0.1 keeps the phase with faults from being empty.
  swarm->add_option("--fault-seconds", swarm_opts.fault_s, "Virtual seconds of traffic with the faults on")
      ->check(RealIn(0.1, 3600.0));
  swarm->add_option("--frames", swarm_opts.frames, "Frames per station at most")->check(UnsignedIn(1, 10000000));
  swarm->add_flag("--no-interleave", swarm_opts.no_interleave, "No other processor (interleavings are on by default)");
  swarm->add_option("--artifacts", swarm_opts.artifacts, "Directory for the capture and trace of failing seeds");
  swarm->add_flag("--verbose", swarm_opts.verbose, "A line per seed");
  swarm->add_option("--image", swarm_opts.image, "Run this PE32 image of the driver, loaded afresh per seed (32-bit build only)");
  swarm->callback([&] { std::exit(RunSwarm(swarm_opts)); });

  MgmtOptions mgmt_opts;
  CLI::App* mgmt = app.add_subcommand("mgmt", "The management utility: private requests to an emulated adapter");
  // Collects the requests as raw text; the callback splits them once parsing has filled the
  // vector.
  std::vector<std::string> mgmt_requests;
  // Positional and repeatable, and kept in the order typed, which is the order in which the
  // requests are handed on.
  mgmt->add_option("request", mgmt_requests,
                   "Requests in order: get:NAME set:NAME=VALUE reg-read:NAME reg-write:NAME=VALUE default:NAME");
  mgmt->add_option("--debug-write", mgmt_opts.debug_write, "A line for the card's debug monitor (ver, stat, mib NAME)");
  mgmt->add_flag("--debug-read", mgmt_opts.debug_read, "Read the card's debug output");
  mgmt->add_flag("--via-block", mgmt_opts.via_block, "Call the interface block's entry instead of the vendor OID");
  mgmt->add_option("--reg", mgmt_opts.reg_file, "REGEDIT4 file with the adapter's configuration");
  mgmt->add_option("--image", mgmt_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  // Accepts a process id or a socket path as text; the parser does not tell them apart.
  mgmt->add_option("--attach", mgmt_opts.attach,
                   "Send the requests to a running `wavhop net` (its process id or its socket path) instead");
  mgmt->add_option("--station", mgmt_opts.station, "With --attach: the station (A, B, ...)");
  mgmt->add_flag("--json", mgmt_opts.json, "With --attach: the answer as JSON");
  mgmt->callback([&] {
    for (const std::string& r : mgmt_requests) {
      // Only the first colon separates verb from argument, so "set:NAME=00:11" becomes "set" and
      // "NAME=00:11". Without a colon the whole text is the verb and the argument is empty.
      size_t colon = r.find(':');
      mgmt_opts.requests.emplace_back(r.substr(0, colon), colon == std::string::npos ? "" : r.substr(colon + 1));
    }
    // Comes after the loop because RunMgmt reads the split requests from mgmt_opts.
    std::exit(RunMgmt(mgmt_opts));
  });

  try {
    // Control returns from here only when no subcommand was chosen, since every callback ends in
    // std::exit.
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Help and version requests arrive as CLI::Success, which derives from ParseError; its handler
    // has to stand first, or asking for help would end with EXIT_USAGE.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; the library's own error code is dropped in favour of
    // EXIT_USAGE, so scripts see one status for every bad command line.
    app.exit(e);
    return EXIT_USAGE;
  }
  // A call without arguments shows the help and counts as success.
  if (app.get_subcommands().empty()) std::printf("%s", app.help().c_str());
  return EXIT_DONE;
}
