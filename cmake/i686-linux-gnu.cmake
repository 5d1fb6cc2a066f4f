# The 32-bit x86 Linux build with the host's multilib compilers: the same processor as the Windows
# build (i686, SSE2 chosen at run time), natively run tests, and i386 libraries (zlib, libdeflate)
# from Debian's multiarch packages. GoogleTest is compiled from its sources for this target.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32 -march=i686")
set(CMAKE_CXX_FLAGS_INIT "-m32 -march=i686")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_PREFIX_PATH /usr/lib/i386-linux-gnu)
set(UNRES_GTEST_FROM_SOURCE ON CACHE BOOL "")
