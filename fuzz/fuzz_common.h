// What the fuzzers share: a host with the driver loaded and one adapter up on an emulated card,
// made once per process (every input then runs against it).
#pragma once

#include <cstring>
#include <memory>

#include "card.h"
#include "host.h"
#include "miniport.h"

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
  static FuzzWorld make() {
    FuzzWorld w;
    w.host = std::make_unique<host::Host>();
    w.card = std::make_unique<emu::Card>(w.host->clock(), w.host->bus());
    w.card->insert(0x120);
    w.host->load_driver(DriverEntry);
    host::AdapterSetup setup;
    setup.config_key = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters";
    w.miniport = &w.host->add_adapter(setup);
    if (w.host->initialize(*w.miniport) != NDIS_STATUS_SUCCESS) __builtin_trap();
    w.adapter = static_cast<BINDING_RECORD*>(w.miniport->context)->Adapter;
    return w;
  }
};
