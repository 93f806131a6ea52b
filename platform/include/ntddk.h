// Kernel services the driver calls: base types, IRQL, strings, the Rtl registry services, pool
// memory, KeStallExecutionProcessor and DbgPrint.
//
// Written for this project from what the driver relies on; values of documented constants are
// the documented ones. UTF-16 text uses 16-bit units (WCHAR is uint16_t, never wchar_t).
#pragma once

#include <cstddef>
#include <cstdint>

// Calling conventions of the target: the kernel's services and the callbacks a driver hands them
// are stdcall on 32-bit x86; CDECL marks what the caller cleans up. Elsewhere both are the
// platform's one convention.
#if defined(__i386__)
#define NTAPI __attribute__((stdcall))
#define CDECL __attribute__((cdecl))
#else
#define NTAPI
#define CDECL
#endif

extern "C" {

typedef void VOID;
typedef void* PVOID;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef uint8_t BOOLEAN;
typedef uint8_t* PBOOLEAN;
typedef char CHAR;
typedef char* PCHAR;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef uint16_t WCHAR;
typedef uint16_t* PWSTR;
typedef const uint16_t* PCWSTR;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef uint32_t UINT;
typedef uint32_t* PUINT;
typedef int32_t LONG;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// NTSTATUS values.
typedef int32_t NTSTATUS;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = static_cast<NTSTATUS>(0xC00000F0u);

inline bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Interrupt request levels. A device's interrupt runs at DIRQL, above DISPATCH_LEVEL.
typedef UCHAR KIRQL;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL DEVICE_LEVEL_BASE = 3;  // DIRQL of interrupt level n is DEVICE_LEVEL_BASE + n
KIRQL NTAPI KeGetCurrentIrql();

// Counted strings. Length and MaximumLength are in bytes.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
typedef ANSI_STRING* PANSI_STRING;

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, const char* SourceString);
// With AllocateDestinationString the buffer comes from pool (free with RtlFreeUnicodeString);
// otherwise the destination must have room for the text and a NUL, else STATUS_BUFFER_OVERFLOW.
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

// Pool memory.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID NTAPI ExFreePool(PVOID P);

// Registry value types.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;

// RtlQueryRegistryValues / RtlWriteRegistryValue.
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000u;
constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;

typedef NTSTATUS (NTAPI* PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                ULONG ValueLength, PVOID Context,
                                                PVOID EntryContext);

struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
};
typedef RTL_QUERY_REGISTRY_TABLE* PRTL_QUERY_REGISTRY_TABLE;
// 28 bytes on the 32-bit target (two entries make the 56-byte query table), 56 on 64-bit.
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == (sizeof(void*) == 4 ? 28 : 56));

// Each entry names a value under the key. With a QueryRoutine (and no DIRECT flag) the routine is
// called with the value's type, data and length; REG_MULTI_SZ is handed over one string at a time
// as REG_SZ, and REG_EXPAND_SZ as REG_SZ, unless NOEXPAND is set. With DIRECT the data land at
// EntryContext by their stored type: REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ in the UNICODE_STRING
// it points at (into Buffer, text and NUL within MaximumLength, else STATUS_BUFFER_TOO_SMALL; a
// null Buffer is given a pool allocation); other data of 4 bytes or less at EntryContext itself;
// longer data need EntryContext to begin with a signed LONG whose magnitude is the room in bytes:
// negative, the data alone land there; positive, a ULONG length, a ULONG type, then the data.
// A missing value takes the entry's default when DefaultType is not REG_NONE; without a default a
// REQUIRED entry fails with STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);
// Writes a value under an existing key; STATUS_OBJECT_NAME_NOT_FOUND when the key is absent.
NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);

// Busy wait of the given number of microseconds.
VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

// Assertions: a contract the code states. The target's free build compiles them out; the host
// reports a failed one as a verifier violation and goes on.
VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message);
#if defined(WAVHOP_TARGET_IMAGE)
#define ASSERT(e) ((void)0)
#else
#define ASSERT(e) ((e) ? (void)0 : RtlAssert(const_cast<char*>(#e), const_cast<char*>(__FILE__), __LINE__, nullptr))
#endif

// Debug output. The result is the number of characters written.
ULONG DbgPrint(const char* Format, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"
