# Cross-builds for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread and std::mutex need).
#
# Programs link the compiler's runtime statically, so an .exe needs no DLL beside it. Executables
# whose entry point is wmain or wWinMain (the Unicode entry points) link with -municode:
#   target_link_options(<program> PRIVATE -municode)
#
# KL_MINGW_DEPS: folders holding libraries built for this target (scripts/build-windows-deps.sh
# prints them), searched like the compiler's own sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KL_MINGW_TRIPLE}-windres)

set(KL_MINGW_DEPS "$ENV{KL_MINGW_DEPS}" CACHE STRING "Folders of libraries built for mingw-w64")
set(CMAKE_FIND_ROOT_PATH /usr/${KL_MINGW_TRIPLE} ${KL_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: libgcc, libstdc++ and winpthread inside each executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 10 is the oldest system the shell supports.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")

