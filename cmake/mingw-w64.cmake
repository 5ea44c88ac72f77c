# Cross build for 64-bit Windows with mingw-w64's posix-threads g++ (Debian: g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Everything is linked statically, so the .exe files need no MinGW runtime DLLs. CTest runs the
# cross-built test executables through Wine (Debian: wine64 and wine); WINEPREFIX comes from the
# environment. Start Wine before CTest (`make test-windows` does): the background processes that the
# first Wine program of a prefix starts would otherwise hold CTest's output pipe open until time-out.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZAN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZAN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZAN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZAN_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZAN_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# <winsock2.h> pulls in <wingdi.h> unless told not to, and its macro ERROR would clash with the protocol's
# message type of that name. 0x0600 (Vista) is the least that declares inet_ntop and WSAPoll.
set(CMAKE_CXX_FLAGS_INIT "-DWIN32_LEAN_AND_MEAN -DNOGDI -D_WIN32_WINNT=0x0600")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(ZAN_WINE wine)
if(ZAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all ${ZAN_WINE})
endif()
