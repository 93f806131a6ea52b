// HAL port I/O and the processor's own port instructions.
//
// A port is a 32-bit port offset as returned by NdisMRegisterIoPortRange; the direct instructions
// take the 16-bit port number (the low 16 bits of that offset).
#pragma once

#include "ntddk.h"

extern "C" {

USHORT NTAPI READ_PORT_USHORT(ULONG Port);
VOID NTAPI WRITE_PORT_USHORT(ULONG Port, USHORT Value);
// n consecutive 16-bit accesses to one port, from or into host memory.
VOID NTAPI READ_PORT_BUFFER_USHORT(ULONG Port, PUSHORT Buffer, ULONG Count);
VOID NTAPI WRITE_PORT_BUFFER_USHORT(ULONG Port, const USHORT* Buffer, ULONG Count);

// The 16-bit IN and OUT instructions and the 8-bit IN instruction, made directly: the processor's
// own instructions in the target's image; on the host, accesses of its emulated bus.
#if defined(WAVHOP_TARGET_IMAGE)
inline USHORT PortInWord(USHORT Port) {
  USHORT value;
  __asm__ __volatile__("inw %1, %0" : "=a"(value) : "Nd"(Port));
  return value;
}
inline VOID PortOutWord(USHORT Port, USHORT Value) { __asm__ __volatile__("outw %0, %1" : : "a"(Value), "Nd"(Port)); }
inline UCHAR PortInByte(USHORT Port) {
  UCHAR value;
  __asm__ __volatile__("inb %1, %0" : "=a"(value) : "Nd"(Port));
  return value;
}
#else
USHORT NTAPI PortInWord(USHORT Port);
VOID NTAPI PortOutWord(USHORT Port, USHORT Value);
UCHAR NTAPI PortInByte(USHORT Port);
#endif

}  // extern "C"
