// The wavhop command: the driver on the emulated card and air, and its management tools.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <sstream>

#include "cli_checks.h"
#include "command_tree.h"
#include "commands.h"
#include "scenario_file.h"

namespace {

// %g drops trailing zeros and keeps six significant digits, so a range bound of 3600.0 reads
// "3600" in the help and 1e9 reads "1e+09".
std::string Plain(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Numbers as the help says: decimal or 0x hexadecimal, within range. The text is checked before
// the command-line library converts it, and handed on in plain decimal, so that a leading zero
// never makes it octal ("010" is ten).
CLI::Validator UnsignedIn(uint64_t min, uint64_t max) {
  // CLI11 takes an empty string from a validator as success and anything else as the error
  // message. The "RANGE:" prefix of the description is what HelpFormatter::Split looks for to move
  // the range behind the description. The full 64-bit range gets an empty description, so the help
  // shows no range for it.
  return CLI::Validator(
      [min, max](std::string& text) {
        uint64_t v;
        std::string error;
        if (!ParseUnsigned(text, min, max, &v, &error)) return error;
        // The argument is rewritten in place, so "0x10" becomes "16" before the library converts
        // it. This works only when the validator is attached with transform(), because check()
        // discards changes to the text.
        text = std::to_string(v);
        return std::string();
      },
      max == UINT64_MAX && min == 0 ? std::string() : "RANGE:" + std::to_string(min) + " to " + std::to_string(max));
}

// The counterpart of UnsignedIn for real numbers: ParseReal decides what is accepted, and the text
// is then replaced by a normalised form for the library to convert.
CLI::Validator RealIn(double min, double max) {
  return CLI::Validator(
      [min, max](std::string& text) {
        double v;
        std::string error;
        if (!ParseReal(text, min, max, &v, &error)) return error;
        char plain[32];
        // Seventeen significant digits are enough for a double to survive the trip through text,
        // so the library's own conversion gives back the same value that was checked against the
        // range.
        std::snprintf(plain, sizeof plain, "%.17g", v);
        text = plain;
        return std::string();
      },
      "RANGE:" + Plain(min) + " to " + Plain(max));
}

// A comma-separated list whose every item `item` checks (and rewrites); an empty item is refused,
// not dropped.
CLI::Validator ListOf(CLI::Validator item, const std::string& label) {
  return CLI::Validator(
      [item](std::string& text) mutable {
        std::string out, piece;
        // The added comma makes an empty last item visible, since getline reports nothing after a
        // final separator. "1,5" is read as "1,5," and gives two items, while "1,5," is read as
        // "1,5,," and gives a third, empty one, which is refused. An empty text gives one empty
        // item and is refused too.
        std::stringstream in(text + ",");
        while (std::getline(in, piece, ',')) {
          if (piece.empty()) return "'" + text + "' has an empty item";
          // The item validator may rewrite its piece, and the output is joined from the rewritten
          // pieces. With UnsignedIn, "0x10,010" turns into "16,10". The first bad item ends the
          // check with that item's own message.
          std::string error = item(piece);
          if (!error.empty()) return error;
          out += (out.empty() ? "" : ",") + piece;
        }
        text = out;
        return std::string();
      },
      label);
}

// An option taking a comma-separated list into `values`.
template <typename T>
CLI::Option* AddList(CLI::App* app, const std::string& name, std::vector<T>& values, const std::string& help,
                     CLI::Validator item, const std::string& label) {
  // The option is registered through a function, so CLI11 has no variable from which to read a
  // default. The text is therefore built from what `values` holds now, which means the options
  // structure must already contain its defaults when AddList is called.
  std::string shown;
  for (const T& v : values) {
    if constexpr (std::is_same_v<T, std::string>) shown += (shown.empty() ? "" : ",") + v;
    else shown += (shown.empty() ? "" : ",") + std::to_string(v);
  }
  return app
      ->add_option_function<std::string>(
          name,
          [&values](const std::string& text) {
            // The list given on the command line replaces the defaults; without this call it would
            // be appended to them. The vector is held by reference and has to outlive the parse.
            values.clear();
            std::stringstream in(text);
            for (std::string piece; std::getline(in, piece, ',');) {
              // The transform below runs before this function, so each piece has been checked and,
              // for numbers, rewritten in plain decimal by then. That is why std::stoull has no
              // error handling here. An item validator for a numeric list must refuse what
              // std::stoull cannot read and keep values within the range of T.
              if constexpr (std::is_same_v<T, std::string>) values.push_back(piece);
              else values.push_back(static_cast<T>(std::stoull(piece)));
            }
          },
          help)
      ->transform(ListOf(item, label))
      ->default_str(shown);
}

// Help as a reader wants it: a value's kind (N, NUMBER, TEXT, or its choices) after the option,
// and its range and default after the description.
class HelpFormatter : public CLI::Formatter {
 public:
  // A flag has type size 0 and takes no value, so nothing is printed after its name. An option
  // that accepts an unlimited number of values gets " ..." after its kind.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_type_size() == 0) return "";
    std::string label = Split(opt->get_type_name()).first;
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) label += " ...";
    return " " + label;
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    std::string range = Split(opt->get_type_name()).second;
    if (!range.empty()) desc += "; " + range;
    // The default is left out for flags, for options with no default text, and for "[]", which is
    // how an empty list is written and would tell the reader nothing.
    std::string def = opt->get_default_str();
    if (opt->get_type_size() != 0 && !def.empty() && def != "[]") desc += " (default " + def + ")";
    return desc;
  }

 private:
  // "UINT:RANGE:1 to 10" -> {"N", "1 to 10"}; "TEXT:60..1514|mix" -> {"60..1514|mix", ""}.
  static std::pair<std::string, std::string> Split(const std::string& type) {
    // CLI11 joins the value type and the validator's description with a colon, and only the first
    // colon separates them here. A type without a colon keeps an empty rest, so a bare "UINT"
    // gives {"N", ""}. A description that lacks the "RANGE:" prefix replaces the type altogether,
    // so "TEXT:COMMAND" is shown as COMMAND.
    size_t colon = type.find(':');
    std::string base = type.substr(0, colon), rest = colon == std::string::npos ? "" : type.substr(colon + 1);
    if (base == "UINT" || base == "INT") base = "N";
    if (base == "FLOAT") base = "NUMBER";
    if (rest.rfind("RANGE:", 0) == 0) return {base, rest.substr(6)};
    return {rest.empty() ? base : rest, ""};
  }
};

// A subcommand's help ends with an example (a test runs every one) and the exit statuses it gives.
void Example(CLI::App* sub, const std::string& command, std::initializer_list<int> statuses) {
  sub->footer("Example:\n  " + command + "\n\n" + ExitStatusHelp(statuses));
}

// Loading a PE32 image of the driver needs a 32-bit build: elsewhere the option is not offered
// (hidden from the help and the completion) and, given anyway, refused with the reason.
#if defined(__i386__)
constexpr bool kImageOffered = true;
#else
// AddImageOption reads this constant to choose whether --image is listed. It is decided at compile
// time from the target architecture, so the same source gives two different help texts.
constexpr bool kImageOffered = false;
#endif

void AddImageOption(CLI::App* sub, std::string& image, const std::string& help) {
  CLI::Option* opt = sub->add_option("--image", image, help);
  // In CLI11 an empty group name hides an option while it still parses. If the option were not
  // registered at all, the user would get an unknown-option error instead of the reason for the
  // refusal.
  if (!kImageOffered) opt->group("");
}

// The subcommand a parse reached ("wavhop demo"), for messages.
std::string CommandName(const CLI::App& app) {
  // Called without a filter, get_subcommands() returns the subcommands found by the parse, so the
  // loop goes down one level at a time until none is left, as in "wavhop swarm merge". The name
  // starts from a fixed "wavhop", so pass the root application.
  std::string name = "wavhop";
  for (const CLI::App* sub = &app; !sub->get_subcommands().empty();) {
    sub = sub->get_subcommands().front();
    name += " " + sub->get_name();
  }
  return name;
}

// Everything written to the standard output reached it: a full disk or a closed pipe is a run
// that did not do what was asked, not a success.
int Finish(const char* name, int status) {
  // Only a usage error triggers this removal. For other statuses this function leaves the files of
  // the run in place.
  if (status == EXIT_USAGE) RemoveFilesOfARefusedRun();
  // The C++ stream is flushed first, so that what it holds has moved on before the C stream is
  // flushed and tested below.
  std::cout.flush();
  // The message below prints a reason only when errno is nonzero. A value left by some earlier
  // call would be reported as the cause of this failure, so it is cleared first.
  errno = 0;
  // The stream stays open (the library flushes it once more at exit); closing a duplicate of its
  // descriptor reports what a file system defers to the close.
  int duplicate = std::fflush(stdout) == 0 && !std::ferror(stdout) ? dup(STDOUT_FILENO) : -1;
  // A negative descriptor stands for three failures: the flush failed, an earlier write had
  // already marked the stream as failed, or dup() failed. The test for it comes first, so close()
  // is called only on a real descriptor.
  if (duplicate < 0 || close(duplicate) != 0) {
    // The error of a write the buffer made earlier is gone with it.
    std::fprintf(stderr, "wavhop %s: cannot write the output%s%s\n", name, errno != 0 ? ": " : " (a write failed)",
                 errno != 0 ? std::strerror(errno) : "");
    // Only a successful status is lowered. A run that already failed keeps its own, more telling
    // status; EXIT_LEDGER, for example, is still returned as it is.
    return status == EXIT_DONE ? EXIT_NOT_DONE : status;
  }
  return status;
}

// Paired with a minimum of 0, this is the full range that UnsignedIn leaves without a range text
// in the help.
constexpr uint64_t kMax64 = UINT64_MAX;

void AddImageCommand(CLI::App& app, ImageOptions& image_opts) {
  CLI::App* image = app.add_subcommand("image", "Walk a firmware image with the driver's Intel HEX reader");
  image->add_option("file", image_opts.file, "Intel HEX file to walk");
  image->add_option("--builtin", image_opts.builtin, "Walk a built-in image instead")
      ->check(CLI::IsMember({"loader", "main"}));
  image->add_flag("--json", image_opts.json, "The summary as JSON");
  Example(image, "wavhop image --builtin main", {EXIT_DONE, EXIT_USAGE, EXIT_NOT_DONE});
  // The command runs inside app.parse(), and std::exit ends the process there, so main does not
  // continue after a subcommand. The options object is held by reference. It belongs to main,
  // whose frame still exists because parse() is called from it. The other commands follow the same
  // pattern.
  image->callback([&image_opts = image_opts] { std::exit(Finish("image", RunImage(image_opts))); });
}

void AddBootCommand(CLI::App& app, BootOptions& boot_opts) {
  CLI::App* boot = app.add_subcommand("boot", "Boot one emulated card through the driver's FwBootCard");
  boot->add_option("--seed", boot_opts.seed, "Seed of the emulated card")->transform(UnsignedIn(0, kMax64));
  boot->add_option("--memory", boot_opts.memory_size, "Card memory size in bytes (0x40000 or 0x20000)")
      ->transform(CLI::Validator(
          [](std::string& v) -> std::string {
            uint64_t n;
            std::string error;
            if (!ParseUnsigned(v, 0, UINT32_MAX, &n, &error)) return error;
            // The error quotes the text as typed, so the rewriting has to come after this test.
            // Both sizes may be written in decimal too: "262144" is accepted as 0x40000 and
            // "131072" as 0x20000.
            if (n != 0x40000 && n != 0x20000) return "'" + v + "' is not a card memory size: 0x40000 or 0x20000";
            v = std::to_string(n);
            return "";
          },
          "0x40000|0x20000"))
      ->default_str("0x40000");
  // The explicit default text above keeps the card memory size in hexadecimal in the help, where
  // the captured default would be decimal. This option has no such text and shows its captured
  // value.
  boot->add_option("--upper-memory", boot_opts.upper_memory_size, "Upper memory size the loader reports")
      ->transform(UnsignedIn(0, UINT32_MAX));
  // No validator looks at the fault names or their numbers here, so they reach RunBoot as typed.
  boot->add_option("--fault", boot_opts.faults,
                   "Card fault: loader-silent, mailbox-never-ready, mailbox-silent-after=N, "
                   "mailbox-late-us=N, corrupt-readback=N, reported-size=N");
  boot->add_flag("--json", boot_opts.json, "The outcome as JSON");
  Example(boot, "wavhop boot --fault mailbox-late-us=200", {EXIT_DONE, EXIT_USAGE, EXIT_NOT_DONE});
  boot->callback([&boot_opts = boot_opts] { std::exit(Finish("boot", RunBoot(boot_opts))); });
}

void AddUpCommand(CLI::App& app, UpOptions& up_opts) {
  CLI::App* up = app.add_subcommand("up", "Bring one emulated adapter up through MiniportInitialize, then halt it");
  up->add_option("--reg", up_opts.reg_file, "REGEDIT4 file with the adapter's configuration");
  // The default shown in the help is whatever UpOptions holds at this point, because the
  // application captures defaults when an option is added. RunUp uses the same field as the
  // adapter's configuration key.
  up->add_option("--key", up_opts.key, "Registry key of the adapter's configuration");
  up->add_option("--seed", up_opts.seed, "Seed of the emulated card")->transform(UnsignedIn(0, kMax64));
  up->add_flag("--no-card", up_opts.no_card, "Leave the slot empty");
  AddImageOption(up, up_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  up->add_flag("--json", up_opts.json, "The report as JSON");
  Example(up, "wavhop up --reg examples/station.reg", {EXIT_DONE, EXIT_BROKEN, EXIT_USAGE, EXIT_NOT_DONE});
  // RunUp reports through its return value, and Finish may still turn a success into EXIT_NOT_DONE
  // when the output could not be written.
  up->callback([&up_opts = up_opts] { std::exit(Finish("up", RunUp(up_opts))); });
}

void AddDemoCommand(CLI::App& app, DemoOptions& demo_opts) {
  CLI::App* demo = app.add_subcommand("demo", "An access point and two emulated stations: bring-up, traffic, report");
  // The pointers to these options are kept because --scenario has to name them in its excludes()
  // calls further down.
  CLI::Option* adhoc = demo->add_flag("--adhoc", demo_opts.adhoc, "Stations in an ad-hoc network, no access point");
  // The lower bound is 2 because the demo's traffic runs between emulated stations, with A sending
  // to B under --one-way. The net command accepts a single station.
  CLI::Option* stations = demo->add_option("--stations", demo_opts.stations, "How many stations")
                              ->transform(UnsignedIn(2, kMaxScenarioStations));
  demo->add_option("--frames", demo_opts.frames, "Frames each station sends")->transform(UnsignedIn(1, 1000000));
  demo->add_flag("--one-way", demo_opts.one_way, "Only station A sends (to B)");
  // This uses check() and not transform(), so the text is passed on unchanged, either "mix" or a
  // number in the notation the user typed. The parsed number is used only for the range test and
  // then dropped.
  demo->add_option("--size", demo_opts.size, "Frame size in bytes")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            uint64_t n;
            std::string error;
            // The || binds tighter than the conditional, so "mix" or a valid number gives an empty
            // string, meaning success. A value such as "59" gives ParseUnsigned's message with "
            // (or mix)" added.
            return v == "mix" || ParseUnsigned(v, 60, 1514, &n, &error) ? "" : error + " (or mix)";
          },
          "60..1514|mix"));
  demo->add_option("--seed", demo_opts.seed, "Seed of the cards and the air")->transform(UnsignedIn(0, kMax64));
  CLI::Option* loss =
      demo->add_option("--loss", demo_opts.loss, "Frame loss on every link of the air")->transform(RealIn(0.0, 1.0));
  CLI::Option* reg = demo->add_option("--reg", demo_opts.reg_files, "REGEDIT4 file for a station (repeat: first for A, then B)");
  // These four options describe a world that the scenario file already describes, so giving one of
  // them with it is a parse error. The exclusion works both ways and looks at options actually
  // given, so the default of --stations does not collide. --frames, --size, --seed and --one-way
  // are left out of the list because they may override the file.
  demo->add_option("--scenario", demo_opts.scenario,
                   "The world from this TOML file (stations, access points, links, traffic: docs/scenario.md); "
                   "--frames, --size, --seed and --one-way given here go over its own")
      ->excludes(adhoc)
      ->excludes(stations)
      ->excludes(loss)
      ->excludes(reg);
  demo->add_option("--pcap", demo_opts.pcap,
                   "Write the air to this pcap file (radiotap and 802.11); - streams it to the standard output, the "
                   "report then going to the standard error");
  demo->add_option("--trace", demo_opts.trace, "Save the driver's trace rings to this file");
  demo->add_flag("--json", demo_opts.json, "The report as JSON");
  demo->add_option("--timeline", demo_opts.timeline, "Write a timeline of every actor and the time budget (SVG)");
  // The default of the window is a rule worked out from the run, not a fixed number, so a sentence
  // replaces the captured value in the help. Nothing ties this sentence to the calculation, so a
  // change to one needs a change to the other.
  demo->add_option("--timeline-from", demo_opts.timeline_from_ms, "Start of the timeline's window (ms of virtual time)")
      ->transform(RealIn(0.0, 1e9))->default_str("0.5 ms before the first frame sent");
  demo->add_option("--timeline-to", demo_opts.timeline_to_ms, "End of the timeline's window (ms of virtual time)")
      ->transform(RealIn(0.0, 1e9))->default_str("0.5 ms after the fourth completion, 100 ms at most");
  demo->add_option("--timeline-last", demo_opts.timeline_last_s, "The timeline's window: the run's last seconds")
      ->transform(RealIn(0.001, 1e6));
  demo->add_option("--trace-events", demo_opts.trace_events,
                   "Write the timeline in the Trace Event Format (JSON) for Perfetto or chrome://tracing");
  demo->add_flag("--budget", demo_opts.budget, "Add the per-frame time budget to the report");
  demo->add_flag("--monitor", demo_opts.monitor,
                 "Show the air live on a monitor interface (radiotap and 802.11) for tshark -i or Wireshark; the run "
                 "names it and waits for a capture program on it");
  demo->add_option("--monitor-wait", demo_opts.monitor_wait_s,
                   "Seconds the run waits for a capture program on the monitor before it goes on without one")
      ->transform(RealIn(0.0, 3600.0));
  AddImageOption(demo, demo_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  Example(demo, "wavhop demo --adhoc --one-way --size 1514 --budget",
          {EXIT_DONE, EXIT_BROKEN, EXIT_USAGE, EXIT_NOT_DONE, EXIT_LEDGER});
  demo->callback([&demo_opts = demo_opts, demo] {
    // The names of the options the user really typed are recorded, because the fields alone cannot
    // tell a typed value from an equal default. RunDemo needs the difference to let typed options
    // go over the scenario's. For "demo --scenario w.toml --seed 7" the list holds "--scenario"
    // and "--seed".
    for (const CLI::Option* opt : demo->get_options()) {
      if (opt->count() > 0) demo_opts.given.push_back(opt->get_name());
    }
    std::exit(Finish("demo", RunDemo(demo_opts)));
  });
}

void AddNetCommand(CLI::App& app, NetOptions& net_opts) {
  CLI::App* net = app.add_subcommand("net", "The stations' protocol side on Linux TAP devices: your own traffic over the driver");
  CLI::Option* adhoc = net->add_flag("--adhoc", net_opts.adhoc, "Stations in an ad-hoc network, no access point");
  // One station is enough here, because the traffic comes from the kernel through the TAP device
  // and not from a second emulated sender.
  CLI::Option* stations =
      net->add_option("--stations", net_opts.stations, "How many stations")->transform(UnsignedIn(1, kMaxScenarioStations));
  CLI::Option* reg = net->add_option("--reg", net_opts.reg_files, "REGEDIT4 file for a station (repeat: A, then B, ...)");
  CLI::Option* loss =
      net->add_option("--loss", net_opts.loss, "Frame loss on every link of the air")->transform(RealIn(0.0, 1.0));
  // As in the demo, options that describe the world cannot be combined with the file. Only --seed
  // is allowed beside it, and the callback's record of typed options shows whether it was given.
  net->add_option("--scenario", net_opts.scenario,
                  "The world from this TOML file (stations, access points, links: docs/scenario.md; its [traffic] is "
                  "the kernel's here); --seed given here goes over its own")
      ->excludes(adhoc)
      ->excludes(stations)
      ->excludes(loss)
      ->excludes(reg);
  net->add_option("--pcap", net_opts.pcap,
                  "Write the air to this pcap file (radiotap and 802.11); - streams it to the standard output, live, "
                  "what the run says going to the standard error");
  net->add_option("--seed", net_opts.seed, "Seed of the cards and the air")->transform(UnsignedIn(0, kMax64));
  AddImageOption(net, net_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  net->add_flag("--netns", net_opts.netns, "Each TAP in a network namespace of its own, made for the run");
  net->add_flag("--monitor", net_opts.monitor,
                "Show the air live on a monitor interface (radiotap and 802.11) for tshark -i or Wireshark; with "
                "--netns in a namespace of its own, $WAVHOP_MONITOR and $WAVHOP_MONITOR_NETNS for the command");
  net->add_option("--address", net_opts.addresses, "Address of a station's TAP in its namespace (repeat; default 198.18.0.N/24)");
  net->add_option("--exec", net_opts.exec, "Run this shell command in the first station's namespace; the run ends with it")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // The search also fails on an empty string, so one test refuses both an empty command
            // and one made of blanks, tabs and newlines. The command itself is not altered, and
            // the "COMMAND" description becomes the kind shown in the help.
            return v.find_first_not_of(" \t\n") == std::string::npos ? "the command is empty" : "";
          },
          "COMMAND"));
  net->add_flag("--json", net_opts.json,
                "Where each station is (a JSON line at the start) and the report (a JSON line at the end)");
  net->add_flag("--cleanup", net_opts.cleanup,
                "Only remove the namespaces and devices of runs whose process no longer exists, and say which");
  net->add_option("--for", net_opts.seconds, "Seconds of real time (default: until Ctrl-C or the command's end)")
      ->transform(RealIn(0.0, 86400.0));
  net->add_option("--timeline", net_opts.timeline, "Write a timeline of every actor and the time budget (SVG)");
  // The default sentence differs from the demo's: this window is worded from the end of the run,
  // the demo's from the first frame. Do not copy one to the other.
  net->add_option("--timeline-from", net_opts.timeline_from_ms, "Start of the timeline's window (ms of virtual time)")
      ->transform(RealIn(0.0, 1e9))->default_str("0.5 ms before the fourth-last frame sent, 100 ms at most");
  net->add_option("--timeline-to", net_opts.timeline_to_ms, "End of the timeline's window (ms of virtual time)")
      ->transform(RealIn(0.0, 1e9))->default_str("0.5 ms after the last completion");
  net->add_option("--timeline-last", net_opts.timeline_last_s, "The timeline's window: the run's last seconds")
      ->transform(RealIn(0.001, 1e6));
  net->add_option("--trace-events", net_opts.trace_events,
                  "Write the timeline in the Trace Event Format (JSON) for Perfetto or chrome://tracing");
  // Not in the help: proves that a frame lost between the driver and the TAP fails the run.
  net->add_option("--lose-indication", net_opts.lose_indication)->group("")->transform(UnsignedIn(0, kMax64));
  Example(net, "wavhop net --adhoc --netns --exec 'ping -c 3 $WAVHOP_ADDRESS_2'",
          {EXIT_DONE, EXIT_BROKEN, EXIT_USAGE, EXIT_NOT_DONE, EXIT_LEDGER, EXIT_COMMAND_FAILED, EXIT_COMMAND_KILLED});
  net->callback([&net_opts = net_opts, net] {
    // The same record of typed options as in the demo, here for RunNet.
    for (const CLI::Option* opt : net->get_options()) {
      if (opt->count() > 0) net_opts.given.push_back(opt->get_name());
    }
    std::exit(Finish("net", RunNet(net_opts)));
  });
}

void AddAirBenchCommand(CLI::App& app, AirBenchOptions& bench_opts, std::string& preset) {
  CLI::App* bench = app.add_subcommand("air-bench", "Saturated stations on the air against the DCF saturation analysis");
  // The range stands in the help sentence because the list's label has no "RANGE:" prefix. "N,..."
  // is shown as the value's kind, and UnsignedIn still checks each item.
  AddList(bench, "--stations", bench_opts.stations, "Station counts, each 1 to 200", UnsignedIn(1, 200), "N,...");
  // IsMember is applied to one item at a time, so "basic,rts" passes although the whole text is
  // not a member of the set.
  AddList(bench, "--access", bench_opts.access, "Access methods: basic, rts, or both",
          CLI::IsMember({"basic", "rts"}), "basic|rts,...");
  bench->add_option("--cwmin", bench_opts.cw_min, "CWmin (the analysis's W - 1)")->transform(UnsignedIn(1, 32767));
  bench->add_option("--cwmax", bench_opts.cw_max, "CWmax (2^m W - 1)")->transform(UnsignedIn(1, 32767));
  bench->add_option("--seconds", bench_opts.seconds, "Virtual seconds per point")->transform(UnsignedIn(1, 100000));
  bench->add_option("--seed", bench_opts.seed, "Seed of the air")->transform(UnsignedIn(0, kMax64));
  // The only accepted value is "analysis", and the callback captures bench_opts alone. A second
  // preset would need its value passed on to RunAirBench as well.
  bench->add_option("--preset", preset, "PHY and frame sizes: analysis (FHSS 1 Mbit/s, 8184-bit payload)")
      ->check(CLI::IsMember({"analysis"}));
  bench->add_flag("--chain", bench_opts.chain,
                  "Count the busy period as one backoff slot, as the analysis's chain does (the standard freezes it)");
  bench->add_flag("--json", bench_opts.json, "The points as a JSON array");
  Example(bench, "wavhop air-bench --stations 1,5,10 --access basic,rts --seconds 20", {EXIT_DONE, EXIT_USAGE});
  bench->callback([&bench_opts = bench_opts] { std::exit(Finish("air-bench", RunAirBench(bench_opts))); });
}

void AddSweepCommand(CLI::App& app, SweepOptions& sweep_opts) {
  CLI::App* sweep = app.add_subcommand("sweep", "One sender's goodput across frame sizes, with the air's and the design's ceilings");
  // The sizes are checked one by one against the same 60 to 1514 limits that the demo applies to
  // --size, and a single size outside them refuses the whole list.
  AddList(sweep, "--sizes", sweep_opts.sizes, "Frame sizes in bytes, each 60 to 1514",
          UnsignedIn(60, 1514), "N,...");
  sweep->add_option("--frames", sweep_opts.frames, "Frames a point")->transform(UnsignedIn(1, 100000));
  sweep->add_option("--seed", sweep_opts.seed, "Seed of the cards and the air")->transform(UnsignedIn(0, kMax64));
  sweep->add_option("--plot", sweep_opts.plot, "Draw the curves with gnuplot into this .svg or .png");
  sweep->add_option("--csv", sweep_opts.csv, "The points as CSV (default: beside the plot)");
  sweep->add_flag("--json", sweep_opts.json, "The points as JSON in place of the table");
  Example(sweep, "wavhop sweep --sizes 60,512,1514 --plot sweep.svg", {EXIT_DONE, EXIT_USAGE, EXIT_NOT_DONE});
  sweep->callback([&sweep_opts = sweep_opts] { std::exit(Finish("sweep", RunSweep(sweep_opts))); });
}

void AddTraceCommand(CLI::App& app, TraceOptions& trace_opts) {
  CLI::App* trace = app.add_subcommand("trace", "Decode the driver's trace rings (saved by demo --trace)");
  // The positional is not marked as required, so "wavhop trace" alone is a valid call and leaves
  // the field as TraceOptions set it.
  trace->add_option("file", trace_opts.file, "A file saved by --trace; without one, a bring-up of its own");
  trace->add_option("--trace", trace_opts.save, "Save the rings of that bring-up to this file");
  trace->add_flag("--json", trace_opts.json, "The events as JSON");
  Example(trace, "wavhop demo --trace rings.bin && wavhop trace rings.bin", {EXIT_DONE, EXIT_USAGE, EXIT_NOT_DONE});
  trace->callback([&trace_opts = trace_opts] { std::exit(Finish("trace", RunTrace(trace_opts))); });
}

void AddSwarmCommand(CLI::App& app, SwarmOptions& swarm_opts) {
  CLI::App* swarm = app.add_subcommand("swarm", "Seeds of random faults; every packet must be accounted for");
  swarm->add_option("--seeds", swarm_opts.seeds, "How many seeds")->transform(UnsignedIn(1, 1000000));
  swarm->add_option("--first", swarm_opts.first, "The first seed")->transform(UnsignedIn(0, kMax64));
  swarm->add_option("--fault-seconds", swarm_opts.fault_s, "Virtual seconds of traffic with the faults on")
      ->transform(RealIn(0.1, 3600.0));
  swarm->add_option("--frames", swarm_opts.frames, "Frames per station at most")->transform(UnsignedIn(1, 10000000));
  swarm->add_flag("--no-interleave", swarm_opts.no_interleave, "No other processor (interleavings are on by default)");
  // The exclamation mark is CLI11's notation for a negated flag: --infrastructure sets the field
  // to true and --adhoc-only sets the same field to false. Without either, the value in
  // SwarmOptions applies.
  swarm->add_flag("--infrastructure,!--adhoc-only", swarm_opts.infrastructure_worlds,
                  "Half the seeds go through access points, drawing power save, scan type, listen interval and "
                  "roaming (the default); --adhoc-only: every seed ad hoc");
  swarm->add_option("--artifacts", swarm_opts.artifacts, "Directory for the capture and trace of failing seeds");
  swarm->add_flag("--verbose", swarm_opts.verbose, "A line per seed");
  AddImageOption(swarm, swarm_opts.image, "Run this PE32 image of the driver, loaded afresh per seed (32-bit build only)");
  Example(swarm, "wavhop swarm --seeds 20 --first 1", {EXIT_DONE, EXIT_USAGE, EXIT_NOT_DONE, EXIT_LEDGER});
  // hardware_concurrency() may return 0 when the count is unknown, so at least one job is used.
  // The assignment has to come before --jobs is added, because that is when the default for the
  // help is captured. On a machine with eight hardware threads the help shows 8.
  swarm_opts.jobs = std::max(1u, std::thread::hardware_concurrency());
  swarm->add_option("--jobs", swarm_opts.jobs, "Processes running seeds at once (the report is the same for any)")
      ->transform(UnsignedIn(1, 1024));
  swarm->add_option("--seed-timeout", swarm_opts.seed_timeout_s,
                    "Wall-clock seconds a seed may take before it is stopped and reported as hung")
      ->transform(RealIn(0.1, 86400.0));
  swarm->add_option("--shard", swarm_opts.shard,
                    "Run only the K-th of N interleaved parts of the seeds (K/N); merge the parts' --json results");
  // Here --json takes a destination, while in the other commands it is a flag. The merge
  // subcommand below writes to the same field, so both callbacks find the destination in one
  // place.
  swarm->add_option("--json", swarm_opts.json,
                    "Write the result as JSON to this file (- for the output): seeds, outcomes, totals, replay commands");
  // No option fills this field. It is set before the parse, so both RunSwarm and RunSwarmMerge
  // receive the version and commit of this program.
  swarm_opts.build = std::string(WAVHOP_VERSION) + " " + WAVHOP_COMMIT;
  CLI::App* merge = swarm->add_subcommand("merge", "Add up the --json results of a swarm's shards into its report");
  merge->add_option("files", swarm_opts.merge, "The shards' results")->required();
  merge->add_option("--json", swarm_opts.json, "Write the merged result as JSON to this file (- for the output)");
  Example(merge,
          "wavhop swarm --seeds 4 --shard 1/2 --json shard-1.json && wavhop swarm --seeds 4 --shard 2/2 --json shard-2.json"
          " && wavhop swarm merge shard-*.json",
          {EXIT_DONE, EXIT_USAGE, EXIT_NOT_DONE, EXIT_LEDGER});
  merge->callback([&swarm_opts = swarm_opts] { std::exit(Finish("swarm merge", RunSwarmMerge(swarm_opts))); });
  // For "swarm merge" the parent command counts as parsed too, so its callback needs this test. It
  // keeps a merge from starting a run of seeds, whichever of the two callbacks is called first.
  swarm->callback([&swarm_opts = swarm_opts, merge] {
    if (!merge->parsed()) std::exit(Finish("swarm", RunSwarm(swarm_opts)));
  });
}

void AddMgmtCommand(CLI::App& app, MgmtOptions& mgmt_opts, std::vector<std::string>& mgmt_requests) {
  CLI::App* mgmt = app.add_subcommand("mgmt", "The management utility: private requests to an emulated adapter");
  // The words are collected as plain text in a vector of main's and are interpreted only in the
  // callback, since the meaning of the later words depends on whether the first one is "list".
  mgmt->add_option("request", mgmt_requests,
                   "Requests in order: get:NAME set:NAME=VALUE reg-read:NAME reg-write:NAME=VALUE default:NAME (reads the "
                   "table's default); or list [PATTERN] for the attributes");
  mgmt->add_option("--debug-write", mgmt_opts.debug_write, "A line for the card's debug monitor (ver, stat, mib NAME)");
  mgmt->add_flag("--debug-read", mgmt_opts.debug_read, "Read the card's debug output");
  mgmt->add_flag("--via-block", mgmt_opts.via_block, "Call the interface block's entry instead of the vendor OID");
  mgmt->add_option("--reg", mgmt_opts.reg_file, "REGEDIT4 file with the adapter's configuration");
  AddImageOption(mgmt, mgmt_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  mgmt->add_option("--attach", mgmt_opts.attach,
                   "Send the requests to a running `wavhop net` (its process id or its socket path) instead");
  mgmt->add_option("--station", mgmt_opts.station, "With --attach: the station (A, B, ...)");
  mgmt->add_flag("--json", mgmt_opts.json, "The answers (or the list) as JSON");
  Example(mgmt, "wavhop mgmt set:u16RTSthreshold=500 get:u16RTSthreshold",
          {EXIT_DONE, EXIT_BROKEN, EXIT_USAGE, EXIT_NOT_DONE, EXIT_REFUSED});
  mgmt->callback([&mgmt_opts = mgmt_opts, &mgmt_requests = mgmt_requests] {
    // "list" is recognised only as the first word. It takes one optional pattern, so two words are
    // the limit, and it ends the process here without reaching the splitting below.
    if (!mgmt_requests.empty() && mgmt_requests[0] == "list") {
      if (mgmt_requests.size() > 2) {
        std::fprintf(stderr, "wavhop mgmt: list takes one pattern at most\n");
        // Even this early refusal goes through Finish, so it gets the same clean-up and output
        // check as a refusal by RunMgmt.
        std::exit(Finish("mgmt", EXIT_USAGE));
      }
      mgmt_opts.list = true;
      if (mgmt_requests.size() == 2) mgmt_opts.pattern = mgmt_requests[1];
      std::exit(Finish("mgmt", RunMgmt(mgmt_opts)));
    }
    for (const std::string& r : mgmt_requests) {
      // The split is made at the first colon, so a later colon stays in the value: "set:NAME=a:b"
      // becomes "set" and "NAME=a:b". A word without a colon becomes an action with an empty
      // argument and is passed on for RunMgmt to judge.
      size_t colon = r.find(':');
      mgmt_opts.requests.emplace_back(r.substr(0, colon), colon == std::string::npos ? "" : r.substr(colon + 1));
    }
    // This is reached with no requests at all as well, so a call with only --debug-read or
    // --debug-write still runs.
    std::exit(Finish("mgmt", RunMgmt(mgmt_opts)));
  });
}

void AddOidCommand(CLI::App& app, OidOptions& oid_opts) {
  CLI::App* oid = app.add_subcommand("oid", "Standard OIDs by name against an adapter, and an NDIS tester's walk over them");
  // The parser limits the action to these four words but does not relate it to the argument or to
  // the options below. Combinations reach RunOid as they were given.
  oid->add_option("action", oid_opts.action, "list, query, set or check")->check(CLI::IsMember({"list", "query", "set", "check"}));
  oid->add_option("argument", oid_opts.argument, "query: an OID's name or 0x number; set: NAME=VALUE");
  oid->add_option("--reg", oid_opts.reg_file, "REGEDIT4 file with the adapter's configuration");
  oid->add_option("--attach", oid_opts.attach,
                  "Ask a station of a running wavhop net (its process id or its management socket's path) instead; "
                  "not with check");
  oid->add_option("--station", oid_opts.station, "With --attach: the station (A, B, ...)");
  AddImageOption(oid, oid_opts.image, "Run this PE32 image of the driver (wavhopd.sys; 32-bit build only)");
  oid->add_flag("--json", oid_opts.json, "The answer (or the checks) as JSON");
  Example(oid, "wavhop oid query OID_802_3_CURRENT_ADDRESS",
          {EXIT_DONE, EXIT_BROKEN, EXIT_USAGE, EXIT_NOT_DONE, EXIT_REFUSED});
  oid->callback([&oid_opts = oid_opts] { std::exit(Finish("oid", RunOid(oid_opts))); });
}

// An empty value (a file, a key, a directory) is a mistake, never "none": refused.
void RefuseEmptyText(CLI::App& app) {
  // The filter that accepts everything is needed: without one, get_subcommands() returns only the
  // subcommands already parsed, and at this point there are none.
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    for (CLI::Option* opt : sub->get_options([](CLI::Option*) { return true; })) {
      // The prefix test also matches text options with a validator description, such as
      // "TEXT:COMMAND". The description given below is empty on purpose, so the type name stays as
      // it was and HelpFormatter prints the same help.
      if (opt->get_type_name().rfind("TEXT", 0) != 0) continue;
      opt->check(CLI::Validator(
          [](std::string& v) { return v.empty() ? std::string("the value is empty") : std::string(); }, ""));
    }
  }
}

// The arguments as CLI11 is to read them; false (said on stderr) for a command that does not exist.
bool PrepareArguments(CLI::App& app, std::vector<std::string>& args) {
  // `wavhop help [COMMAND]` is `wavhop [COMMAND] --help`.
  if (!args.empty() && args[0] == "help") {
    // "help demo extra" becomes "demo --help", and "help" alone becomes "--help". The resize keeps
    // one word at most and never adds any, since the smaller of the current size and 1 is taken.
    args.erase(args.begin());
    args.resize(std::min<size_t>(args.size(), 1));
    args.push_back("--help");
  }
  // A near miss of a subcommand's name gets a suggestion, not only "not expected".
  if (!args.empty() && args[0][0] != '-') {
    // An argument that starts with a dash is left to CLI11. An empty first argument does get here,
    // because indexing a std::string at its length gives a null character, and it is reported as
    // an unknown command.
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
    if (std::find(names.begin(), names.end(), args[0]) == names.end()) {
      // An empty result means that no name is near enough, and the message then has no suggestion.
      // The caller turns the false returned below into EXIT_USAGE.
      std::string near = Nearest(args[0], names);
      std::fprintf(stderr, "wavhop: no command '%s'%s\nRun 'wavhop --help' for the commands.\n", args[0].c_str(),
                   near.empty() ? "" : ("; did you mean '" + near + "'?").c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// Builds the command tree, deals with the two internal words and the rewritten arguments, and then
// lets the parse run the chosen command through its callback. Code after the parse is reached only
// when no command ran.
int main(int argc, char** argv) {
  CLI::App app{"wavhop - PC Card 802.11 FHSS wireless LAN miniport on an emulated card and air"};
  app.name("wavhop");
  app.set_version_flag("--version", std::string("wavhop ") + WAVHOP_VERSION);
  // Zero subcommands are allowed so that a bare "wavhop" gets as far as the help at the end of
  // main instead of failing as a parse error.
  app.require_subcommand(0, 1);
  app.footer(kExitStatusHelp);
  // In CLI11 a subcommand copies the formatter and the option defaults from its parent when it is
  // created. This line and the next must therefore stay ahead of the Add...Command calls, or the
  // subcommands would keep the library's own.
  app.formatter(std::make_shared<HelpFormatter>());
  app.option_defaults()->always_capture_default();
  // CLI11 calls this with the application that reported the failure, here the root, so the command
  // that was reached has to be looked up both for the name and for the options to suggest.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    std::string name = CommandName(*failed);
    std::string line = name + ": " + e.what();
    if (!line.empty() && line.back() != '\n') line += "\n";
    // A misspelt option: the nearest the command has.
    const CLI::App* reached = failed;
    while (!reached->get_subcommands().empty()) reached = reached->get_subcommands().front();
    // Only long names are collected, with their dashes put back, because they are compared with
    // words as the user typed them.
    std::vector<std::string> options;
    for (const CLI::Option* opt : reached->get_options()) {
      for (const std::string& long_name : opt->get_lnames()) options.push_back("--" + long_name);
    }
    // remaining() holds the words the command could not place. The part from "=" on is cut off
    // first, so "--sead=7" is looked up as "--sead". Words without two leading dashes are skipped,
    // so a stray value gets no suggestion.
    for (const std::string& extra : reached->remaining()) {
      std::string word = extra.substr(0, extra.find('='));
      std::string near = word.rfind("--", 0) == 0 ? Nearest(word, options) : "";
      if (!near.empty()) line += "did you mean " + near + " for " + word + "?\n";
    }
    return line + "Run '" + name + " --help' for the options, their ranges and defaults.\n";
  });
  // These objects hold both the defaults captured for the help and the parsed values. Options and
  // callbacks keep references to them, so they must exist before the Add...Command calls and stay
  // alive through app.parse().
  ImageOptions image_opts;
  BootOptions boot_opts;
  UpOptions up_opts;
  DemoOptions demo_opts;
  NetOptions net_opts;
  AirBenchOptions bench_opts;
  std::string preset = "analysis";
  SweepOptions sweep_opts;
  TraceOptions trace_opts;
  SwarmOptions swarm_opts;
  MgmtOptions mgmt_opts;
  std::vector<std::string> mgmt_requests;
  AddImageCommand(app, image_opts);
  AddBootCommand(app, boot_opts);
  AddUpCommand(app, up_opts);
  AddDemoCommand(app, demo_opts);
  AddNetCommand(app, net_opts);
  AddAirBenchCommand(app, bench_opts, preset);
  AddSweepCommand(app, sweep_opts);
  AddTraceCommand(app, trace_opts);
  AddSwarmCommand(app, swarm_opts);
  AddMgmtCommand(app, mgmt_opts, mgmt_requests);
  OidOptions oid_opts;
  AddOidCommand(app, oid_opts);
  // This walks the options registered so far, so it must follow the last Add...Command call. A
  // command added after it would accept empty text values.
  RefuseEmptyText(app);
  std::vector<std::string> args(argv + 1, argv + argc);
  // For the shell's completion (tools/wavhop-completion.bash) and the manual page: the tree speaks.
  if (!args.empty() && args[0] == "__complete") {
    // The internal words are handled before PrepareArguments, which would refuse them as unknown
    // commands. Missing arguments are allowed: the second then counts as empty and the third as
    // not being "1".
    for (const std::string& w : CompleteWords(app, args.size() > 1 ? args[1] : "", args.size() > 2 && args[2] == "1"))
      std::printf("%s\n", w.c_str());
    return EXIT_DONE;
  }
  if (!args.empty() && args[0] == "__manual") {
    std::printf("%s", ManualPage(app, WAVHOP_VERSION).c_str());
    return EXIT_DONE;
  }
  // This works on the arguments in the order they were typed, with the command first, so it has to
  // come before the reversal.
  if (!PrepareArguments(app, args)) return EXIT_USAGE;
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::Success& e) {
    // CLI11 throws for --help and --version too. Success derives from ParseError, so this handler
    // must stand first, or a request for help would end with EXIT_USAGE.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit() is called for the message it prints through the failure_message function above. Its
    // return value is a number of the library's own and is dropped, so that bad arguments end with
    // the program's documented status.
    app.exit(e);
    return EXIT_USAGE;
  }
  // A subcommand's callback has already ended the process, so this point is reached when none was
  // named. The user then gets the full help and a successful status.
  if (app.get_subcommands().empty()) std::printf("%s", app.help().c_str());
  return EXIT_DONE;
}
