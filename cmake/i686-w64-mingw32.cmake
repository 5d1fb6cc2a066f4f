# Cross build of the 32-bit Windows console program with Debian's mingw-w64 toolchain. The program
# is linked statically, so that it needs no DLL beyond the system's; the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(UNRES_MINGW_TRIPLET i686-w64-mingw32)
# The POSIX thread model: GoogleTest needs std::mutex, which GCC 12's win32 model lacks. The thread
# library is linked statically like everything else.
set(CMAKE_C_COMPILER ${UNRES_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UNRES_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${UNRES_MINGW_TRIPLET}-windres)

# Libraries and headers of the target only (zlib from libz-mingw-w64-dev); programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${UNRES_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Every test program runs under Wine, in a 32-bit prefix of the build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wineprefix")
