// The wavhop command: the driver on the emulated card and air, and its management tools.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "commands.h"

int main(int argc, char** argv) {
  CLI::App app{"wavhop - PC Card 802.11 FHSS wireless LAN miniport on an emulated card and air"};
  app.set_version_flag("--version", std::string("wavhop ") + WAVHOP_VERSION);
  app.require_subcommand(0, 1);

  ImageOptions image_opts;
  CLI::App* image = app.add_subcommand("image", "Walk a firmware image with the driver's Intel HEX reader");
  image->add_option("file", image_opts.file, "Intel HEX file to walk");
  image->add_option("--builtin", image_opts.builtin, "Walk a built-in image instead")
      ->check(CLI::IsMember({"loader", "main"}));
  image->callback([&] { std::exit(RunImage(image_opts)); });

  BootOptions boot_opts;
  CLI::App* boot = app.add_subcommand("boot", "Boot one emulated card through the driver's FwBootCard");
  boot->add_option("--seed", boot_opts.seed, "Seed of the emulated card");
  boot->add_option("--memory", boot_opts.memory_size, "Card memory size in bytes (0x40000 or 0x20000)");
  boot->add_option("--upper-memory", boot_opts.upper_memory_size, "Upper memory size the loader reports");
  boot->add_option("--fault", boot_opts.faults,
                   "Card fault: loader-silent, mailbox-never-ready, mailbox-silent-after=N, "
                   "mailbox-late-us=N, corrupt-readback=N, reported-size=N");
  boot->callback([&] { std::exit(RunBoot(boot_opts)); });

  UpOptions up_opts;
  CLI::App* up = app.add_subcommand("up", "Bring one emulated adapter up through MiniportInitialize, then halt it");
  up->add_option("--reg", up_opts.reg_file, "REGEDIT4 file with the adapter's configuration");
  up->add_option("--key", up_opts.key, "Registry key of the adapter's configuration");
  up->add_option("--seed", up_opts.seed, "Seed of the emulated card");
  up->add_flag("--no-card", up_opts.no_card, "Leave the slot empty");
  up->callback([&] { std::exit(RunUp(up_opts)); });

  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) std::printf("%s", app.help().c_str());
  return 0;
}
