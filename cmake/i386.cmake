# The 32-bit x86 build of everything (driver, platform, emulator, tools, tests), with the host's
# compiler in -m32 mode. Where the kernel cannot run 32-bit programs, give
# -DCMAKE_CROSSCOMPILING_EMULATOR=qemu-i386 (.ci/run decides).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_LIBRARY_PATH /usr/lib32 /usr/lib/i386-linux-gnu)
# Libraries built for the host's width do not link here: GoogleTest is built from Debian's
# sources, the benchmarks and the capture writer (libpcap) are left out.
set(WAVHOP_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
set(WAVHOP_BENCH OFF CACHE BOOL "" FORCE)
set(WAVHOP_PCAP OFF CACHE BOOL "" FORCE)
