// The air: the FHSS PHY (phy.h), 802.11 frames (frames.h), the shared medium with its carrier
// sense, NAV, backoff and exchanges (medium.h, exchange.cpp), what has a radio on it (station.h),
// the access point (access_point.h) and saturating senders (saturator.h).
#pragma once

#include "access_point.h"
#include "frames.h"
#include "medium.h"
#include "phy.h"
#include "saturator.h"
