// The wavhop command: the driver on the emulated card and air, and its management tools.
#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  CLI::App app{"wavhop - PC Card 802.11 FHSS wireless LAN miniport on an emulated card and air"};
  app.set_version_flag("--version", std::string("wavhop ") + WAVHOP_VERSION);
  app.require_subcommand(0, 1);
  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) std::printf("%s", app.help().c_str());
  return 0;
}
