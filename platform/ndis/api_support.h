// What the services the driver imports share: the current host, a handle's miniport, and counted
// and NUL-terminated wide strings as UTF-8.
#pragma once

#include <string>

#include "host/host.h"

namespace host::api {

inline Host& H() { return Host::current(); }

// The host, at the start of a service the driver calls: a moment the running processor may lose
// its turn, as at any instruction of the real machine (a value read before the call may be stale
// after it).
inline Host& HP() {
  Host& h = Host::current();
  h.scheduler().scheduling_point();
  return h;
}

inline Miniport* miniport_of(NDIS_HANDLE handle) { return static_cast<Miniport*>(handle); }

// A counted string's text; a NUL unit that the count includes ends it.
inline std::string narrow(const UNICODE_STRING* s) {
  std::u16string u;
  if (s && s->Buffer) {
    for (USHORT i = 0; i < s->Length / 2 && s->Buffer[i] != 0; i++) u += static_cast<char16_t>(s->Buffer[i]);
  }
  return utf16_to_utf8(u);
}

inline std::string wide_z(PCWSTR p) {
  std::u16string u;
  if (p) for (; *p; p++) u += static_cast<char16_t>(*p);
  return utf16_to_utf8(u);
}

}  // namespace host::api
