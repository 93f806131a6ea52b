// What the driver's management utility does on the host as other-processor work: private requests
// by the vendor OID and calls into the interface block (private_client.h builds and sends them).
// The host knows neither; the swarm and the tests hand it this work.
#pragma once

#include "host/host.h"

// The utility's work for another processor: a MIB get, a debug read or a registry read of the RTS
// threshold by the vendor OID, and a MIB get through the interface block.
void AddUtilityWork(host::OtherProcessor& plan);
