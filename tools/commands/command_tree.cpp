/*
 * Answers two questions from one CLI11 command tree: which words can complete a half-typed line,
 * and what the manual page says. Completion walks the finished words down the tree to the command
 * they reach, builds a candidate list for that spot and keeps the candidates that start with the
 * word under the cursor. The manual walks the tree two levels deep and writes each command as
 * roff, with text passed through the escaping helpers first. Nothing is kept between calls, so
 * both results follow from the tree, the arguments and the helpers' fixed tables.
 */
#include "command_tree.h"

#include <algorithm>
#include <sstream>

#include "cli_checks.h"
#include "mib/mib.h"

namespace {

// Finds a direct child by its exact name, or null. The accept-all filter matters: without a filter
// the library lists just the subcommands already parsed, and here no parse need have happened.
const CLI::App* SubNamed(const CLI::App& app, const std::string& name) {
  // The library lists subcommands through a filter only on a mutable app; nothing is changed.
  for (const CLI::App* sub : const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

std::vector<const CLI::App*> Subs(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; }))
    out.push_back(sub);
  return out;
}

// Options a reader is offered: not the hidden ones (group ""), not positionals.
std::vector<const CLI::Option*> Offered(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* opt : app.get_options()) {
    // An option known only by a short letter drops out here too, since completion proposes long
    // names.
    if (opt->get_group().empty() || opt->get_lnames().empty()) continue;
    out.push_back(opt);
  }
  return out;
}

// Searches the hidden options as well, unlike Offered, so that a hidden option's value is still
// skipped when the line is walked.
const CLI::Option* OptionNamed(const CLI::App& app, const std::string& word) {
  if (word.rfind("--", 0) != 0) return nullptr;
  // For "--loss=5" the '=' is at 6, so 4 characters from index 2 give "loss". Without '=' the
  // count stays huge after the subtraction and substr takes the rest of the word.
  const std::string name = word.substr(2, word.find('=') - 2);
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& l : opt->get_lnames()) {
      if (l == name) return opt;
    }
  }
  return nullptr;
}

// The values an option takes when it names them: "TEXT:{basic,rts}" (a member check) or a label
// "basic|rts,..." or "0x40000|0x20000".
std::vector<std::string> Choices(const CLI::Option* opt) {
  std::string type = opt->get_type_name();
  std::vector<std::string> out;
  const size_t open = type.find('{'), close = type.find('}');
  std::string list;
  char sep = ',';
  // Braces win over a label: in "TEXT:{basic,rts}" they sit at 5 and 15, so 9 characters from 6
  // give "basic,rts".
  if (open != std::string::npos && close != std::string::npos) {
    list = type.substr(open + 1, close - open - 1);
  } else {
    const size_t colon = type.find(':');
    list = colon == std::string::npos ? type : type.substr(colon + 1);
    // The repeat mark goes first, or the last choice would carry it: "basic|rts,..." has 13
    // characters and is cut to the 9 of "basic|rts".
    if (list.size() > 4 && list.compare(list.size() - 4, 4, ",...") == 0) list.resize(list.size() - 4);
    // A label without '|' names a kind of value, not choices, so the list stays empty.
    if (list.find('|') == std::string::npos) return out;
    sep = '|';
  }
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, sep);) {
    // Items holding ".." or a space describe a range or a condition and are not words to type.
    if (!item.empty() && item.find("..") == std::string::npos && item.find(' ') == std::string::npos) out.push_back(item);
  }
  return out;
}

// The management utility's requests: the kinds, then an attribute of the catalogue.
std::vector<std::string> MgmtRequests(const std::string& cur) {
  std::vector<std::string> out;
  const size_t colon = cur.find(':');
  // Until a ':' is typed only the kinds are offered; they keep their colon so that the next
  // completion goes on to the attribute names.
  if (colon == std::string::npos) {
    for (const char* k : {"get:", "set:", "reg-read:", "reg-write:", "default:", "list"}) out.push_back(k);
    return out;
  }
  const std::string kind = cur.substr(0, colon + 1);
  // The two writing kinds need a value after the name, so their candidates end in '='.
  const bool value = kind == "set:" || kind == "reg-write:";
  for (uint32_t row = 0; row < MibCatalogueCount(); row++)
    out.push_back(kind + MibCatalogueEntry(row)->Name + (value ? "=" : ""));
  return out;
}

}  // namespace

std::vector<std::string> CompleteWords(const CLI::App& app, const std::string& line, bool colon_breaks) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  // A trailing space means the last word is finished and a new, empty one begins. "wavhop demo
  // --si" leaves "--si" to complete, while "wavhop demo " completes an empty word below demo.
  const bool fresh = line.empty() || line.back() == ' ';
  const std::string cur = fresh || words.empty() ? "" : words.back();
  if (!fresh && !words.empty()) words.pop_back();
  // Walk the complete words: subcommands down the tree, options' values skipped.
  const CLI::App* at = &app;
  bool help = false, value_due = false;
  const CLI::Option* wanting = nullptr;
  // Starts at 1 because word 0 is the program's own name.
  for (size_t i = 1; i < words.size(); i++) {
    const std::string& w = words[i];
    // Cleared for each word, so it is set after the loop only if the very last finished word is an
    // option still waiting for its value.
    wanting = nullptr;
    if (value_due) {
      value_due = false;
      continue;
    }
    if (w.rfind("-", 0) == 0) {
      const CLI::Option* opt = OptionNamed(*at, w);
      // A flag has type size 0 and takes no value, and "--name=value" already carries its own; in
      // both cases the next word is read as an ordinary word.
      if (opt != nullptr && opt->get_type_size() != 0 && w.find('=') == std::string::npos) {
        value_due = true;
        wanting = opt;
      }
      continue;
    }
    // help is handled by hand at the top level, and the walk then goes on, so a command named
    // after it is still entered.
    if (at == &app && w == "help") {
      help = true;
      continue;
    }
    // A word that names no subcommand, such as a positional argument, leaves the walk where it is.
    if (const CLI::App* sub = SubNamed(*at, w)) at = sub;
  }
  std::vector<std::string> candidates;
  // A due value is tested before the dash, so a word starting with '-' in that place is still
  // matched against the option's choices.
  if (value_due && wanting != nullptr) {
    candidates = Choices(wanting);  // none: a file or a number
  } else if (cur.rfind("-", 0) == 0) {
    for (const CLI::Option* opt : Offered(*at)) {
      for (const std::string& l : opt->get_lnames()) candidates.push_back("--" + l);
    }
  } else {
    // Below a command: its subcommands (swarm's merge), or mgmt's requests; at the top, the
    // commands and help; after help, the commands.
    if (at->get_name() == "mgmt") {
      candidates = MgmtRequests(cur);
    } else {
      for (const CLI::App* sub : Subs(*at)) candidates.push_back(sub->get_name());
      if (at == &app && !help) candidates.push_back("help");
    }
  }
  std::vector<std::string> out;
  // Where the shell has split at ':', it replaces only the part after the last one: for "set:Ab"
  // the cut is 4 and a candidate "set:Abc=" is returned as "Abc=".
  const size_t cut = colon_breaks && cur.find(':') != std::string::npos ? cur.rfind(':') + 1 : 0;
  for (const std::string& c : candidates) {
    // The whole word is compared before cutting, so a kept candidate is at least as long as the
    // cut and substr cannot throw. An empty word matches every candidate.
    if (c.rfind(cur, 0) == 0) out.push_back(c.substr(cut));
  }
  return out;
}

namespace {

// Text inside a roff line: backslashes and hyphens escaped.
std::string Esc(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A backslash starts a roff escape, and a bare hyphen may be set as a typographic one that
    // does not paste back as an option's dash.
    if (c == '\\') out += "\\\\";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

// Text as roff lines: escaped, no line starting with a control character, each ending in a newline.
std::string Roff(const std::string& text) {
  // Escaping comes before the guard below; the other way round, the guard's own backslash would be
  // doubled and printed.
  const std::string out = Esc(text);
  std::string safe;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    // A leading '.' or ''' would make roff read the line as a request and lose the text; \& has no
    // width and only moves it off the first column.
    if (!l.empty() && (l[0] == '.' || l[0] == '\'')) safe += "\\&";
    safe += l + "\n";
  }
  return safe;
}

// Takes the first line under the footer's "Example:" heading, or an empty string if the footer has
// no such heading in exactly this layout.
std::string ExampleOf(const CLI::App& sub) {
  const std::string footer = sub.get_footer();
  const size_t at = footer.find("Example:\n  ");
  if (at == std::string::npos) return "";
  // 11 is the length of the marker: 8 for "Example:", 1 for the newline, 2 for the indent. Change
  // them together.
  const size_t start = at + 11;
  return footer.substr(start, footer.find('\n', start) - start);
}

void Command(std::ostream& out, const CLI::App& sub, const std::string& path) {
  out << ".SS " << path << "\n" << Roff(sub.get_description());
  out << ".PP\n\\fBwavhop " << Esc(path) << "\\fR ";
  std::string positional;
  for (const CLI::Option* opt : sub.get_options()) {
    if (opt->get_positional()) positional += " [" + opt->get_name() + (opt->get_expected_max() > 1 ? " ..." : "") + "]";
  }
  out << "[\\fIoptions\\fR]" << Esc(positional) << "\n";
  // Null if the tree uses a formatter of another class; options then appear with their plain
  // description and no value text.
  const CLI::Formatter* f = dynamic_cast<const CLI::Formatter*>(sub.get_formatter().get());
  for (const CLI::Option* opt : sub.get_options()) {
    if (opt->get_group().empty()) continue;
    std::string name = opt->get_positional() ? opt->get_name() : opt->get_name(false, true);
    std::string value = f != nullptr && !opt->get_positional() ? f->make_option_opts(opt) : "";
    std::string desc = f != nullptr ? f->make_option_desc(opt) : opt->get_description();
    out << ".TP\n\\fB" << Esc(name) << "\\fR";
    // The formatter's value text begins with a separating space, which is dropped because one is
    // written here.
    if (!value.empty()) out << " \\fI" << Esc(value.substr(1)) << "\\fR";
    out << "\n" << Roff(desc);
  }
  const std::string example = ExampleOf(sub);
  if (!example.empty()) out << ".PP\nExample:\n.RS\n" << Roff(example) << ".RE\n";
}

}  // namespace

std::string ManualPage(const CLI::App& app, const std::string& version) {
  std::ostringstream out;
  out << ".TH WAVHOP 1 \"\" \"wavhop " << version << "\" \"User Commands\"\n";
  out << ".SH NAME\nwavhop \\- PC Card 802.11 FHSS wireless LAN miniport on an emulated card and air\n";
  out << ".SH SYNOPSIS\n.B wavhop\n\\fIcommand\\fR [\\fIoptions\\fR]\n.br\n.B wavhop help\n[\\fIcommand\\fR]\n";
  out << ".SH DESCRIPTION\n"
      << Roff("wavhop runs the driver of a PC Card 802.11 frequency-hopping wireless LAN adapter, an NDIS 4.0 "
              "miniport, on a stand-in for NDIS, the HAL and the kernel and a model of the card and the air, in "
              "virtual time from a seed: it brings adapters up, sends traffic through the driver, answers the "
              "management utility's requests, and measures, traces and pictures what happens.");
  out << ".PP\n" << Roff("Numbers are decimal or 0x hexadecimal; lists are comma-separated; every report is "
                          "printed as JSON with --json (docs/json.md).");
  out << ".SH COMMANDS\n";
  // Two levels are covered, as in "swarm merge"; a command nested deeper would not appear.
  for (const CLI::App* sub : Subs(app)) {
    Command(out, *sub, sub->get_name());
    for (const CLI::App* nested : Subs(*sub)) Command(out, *nested, sub->get_name() + " " + nested->get_name());
  }
  out << ".SH \"EXIT STATUS\"\n";
  // The first 13 characters are the help text's heading; substr throws if the text is shorter, so
  // this depends on ExitStatusHelp's layout.
  std::istringstream statuses(ExitStatusHelp({0, 1, 2, 3, 4, 5, 6, 7}).substr(13));
  for (std::string l; std::getline(statuses, l);) {
    const size_t start = l.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    // Expects a one-digit status and its text three columns on: in "  3  text" start is 2, the tag
    // is "3" and the text begins at 5.
    out << ".TP\n" << l.substr(start, 1) << "\n" << Roff(l.substr(start + 3));
  }
  out << Roff("Each command's help lists the statuses it gives.");
  out << ".SH ENVIRONMENT\n";
  const std::pair<const char*, const char*> env[] = {
      {"WAVHOP_NETNS_N, WAVHOP_DEVICE_N",
       "Set by net for the command it runs (--exec): station N's network namespace (empty without --netns) and TAP "
       "device, N from 1."},
      {"WAVHOP_ADDRESS_N, WAVHOP_ADDRESS6_N", "Set by net for its command: station N's IPv4 and IPv6 address."},
      {"WAVHOP_MONITOR, WAVHOP_MONITOR_NETNS",
       "Set by net --monitor for its command: the monitor interface and its namespace (empty for the one the run "
       "started in)."},
      {"SOURCE_DATE_EPOCH",
       "Seconds since 1970: a capture's records are dated from it instead of the run's start on the wall clock, so "
       "that the capture comes out the same byte for byte."},
      {"XDG_RUNTIME_DIR, TMPDIR",
       "Where net keeps its management socket (a private XDG_RUNTIME_DIR, else TMPDIR, else /tmp) and mgmt --attach "
       "looks for it."},
  };
  for (const auto& [name, what] : env) out << ".TP\n.B " << Esc(name) << "\n" << Roff(what);
  out << ".SH FILES\n";
  const std::pair<const char*, const char*> files[] = {
      {"examples/station.reg", "A station's configuration (REGEDIT4), for --reg."},
      {"tools/wireshark/wavhop_ledger.lua", "A Wireshark dissector naming the ledger frames of a capture."},
      {"docs/json.md, docs/schema/", "The JSON the commands write, and a schema for each report."},
  };
  for (const auto& [name, what] : files) out << ".TP\n.I " << Esc(name) << "\n" << Roff(what);
  out << ".SH EXAMPLES\n";
  for (const CLI::App* sub : Subs(app)) {
    const std::string e = ExampleOf(*sub);
    // .TP takes the next line as its tag, so the description must come before the example.
    if (!e.empty()) out << ".TP\n" << Roff(sub->get_description()) << Roff(e);
  }
  out << ".SH \"SEE ALSO\"\n.BR tshark (1),\n.BR wireshark (1),\n.BR ip\\-netns (8),\n.BR gnuplot (1)\n";
  return out.str();
}
