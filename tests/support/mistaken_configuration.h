// A configuration with one mistake of each kind the tools name, and what they say about each.
#pragma once

inline const char* const kMistakenConfiguration =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters]\n"
    "\"u16RTSthreshhold\"=dword:00000100\n\"u16FragmentThreshold\"=dword:00100000\n"
    "\"u16ShortRetryLimit\"=\"abc\"\n\"u16LongRetryLimit\"=\"zz\"\n\"sHI_DesiredESSID\"=dword:00000001\n";
inline const char* const kConfigurationNotes[] = {
    "\"u16RTSthreshhold\": no adapter read it; did you mean u16RTSthreshold?",
    "\"u16FragmentThreshold\": 1048576 does not fit its 16 bits; the adapter keeps 0",
    "\"u16ShortRetryLimit\": text \"abc\" is read as hexadecimal 0xABC (2748)",
    "\"u16LongRetryLimit\": text \"zz\" is not a hexadecimal number; the adapter keeps its default",
    "\"sHI_DesiredESSID\": a number where the adapter reads text; not used",
};

