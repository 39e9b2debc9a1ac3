# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which std::thread and std::mutex need). Libraries that Debian ships only
# for Linux are built by scripts/windows-deps.sh into BRENVALE_WIN_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT BRENVALE_WIN_PREFIX)
  set(BRENVALE_WIN_PREFIX "$ENV{BRENVALE_WIN_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${BRENVALE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
