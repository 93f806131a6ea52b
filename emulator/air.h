// The air: the FHSS PHY (phy.h), 802.11 frames (frames.h), the shared medium with its carrier
// sense, NAV, backoff and exchanges (medium.h), and the access point and saturating radios on it
// (access_point.h).
#pragma once

#include "access_point.h"
#include "frames.h"
#include "medium.h"
#include "phy.h"
