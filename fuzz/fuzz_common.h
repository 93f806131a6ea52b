// What the fuzzers share: a host with the driver loaded and one adapter up on an emulated card,
// made once per process (every input then runs against it).
#pragma once

#include <cstring>
#include <memory>

#include "card.h"
#include "host/host.h"
#include "mib/mib.h"
#include "miniport/miniport.h"

struct FuzzWorld {
  std::unique_ptr<host::Host> host;
  std::unique_ptr<emu::Card> card;
  host::Miniport* miniport = nullptr;
  ADAPTER_RECORD* adapter = nullptr;

  static FuzzWorld& get() {
    static FuzzWorld w = make();
    return w;
  }

 private:
  // Values of every type under the attribute names, in the key the adapter's registry requests
  // use (the driver's own: no SystemVer), so that registry reads meet each of them.
  static void seed_registry(host::Host& h) {
    const std::string key = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD";
    auto text = [](const std::string& s) {
      std::vector<uint8_t> out;
      for (char c : s) { out.push_back(static_cast<uint8_t>(c)); out.push_back(0); }
      out.insert(out.end(), {0, 0});
      return out;
    };
    const host::RegValue kinds[] = {
        {REG_DWORD, {0xDC, 0x05, 0, 0}},        {REG_SZ, text("1500")},
        {REG_SZ, text(std::string(300, 'x'))},  {REG_BINARY, std::vector<uint8_t>(400, 0x41)},
        {REG_BINARY, {1, 2}},                   {REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {REG_EXPAND_SZ, text("%x%")},           {REG_NONE, {}},
    };
    for (uint32_t row = 0;; row++) {
      const MIB_ENTRY* e = MibCatalogueEntry(row);
      if (e == nullptr) break;
      h.registry().set(key, e->Name, kinds[row % (sizeof kinds / sizeof kinds[0])]);
    }
  }

  static FuzzWorld make() {
    FuzzWorld w;
    w.host = std::make_unique<host::Host>();
    w.card = std::make_unique<emu::Card>(w.host->clock(), w.host->bus());
    w.card->insert(0x120);
    w.host->load_driver(DriverEntry);
    seed_registry(*w.host);
    host::AdapterSetup setup;
    setup.config_key = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters";
    w.miniport = &w.host->add_adapter(setup);
    if (w.host->initialize(*w.miniport) != NDIS_STATUS_SUCCESS) __builtin_trap();
    w.adapter = static_cast<BINDING_RECORD*>(w.miniport->context)->Adapter;
    return w;
  }
};
