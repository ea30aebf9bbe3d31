# Cross-compiles for 64-bit Windows with Debian's mingw-w64 and runs the
# resulting programs (tests, test discovery) under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix-threads variant: the win32-threads one has no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so Wine needs no mingw runtime DLLs beside the programs. GCC 12 in
# C++23 mode then defines std::type_info::operator== both inline and in
# libstdc++.a; the two definitions are identical, so the linker may keep one.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Debian's Wine starts without a preloader, so nothing holds 0x7ffe0000
# (Windows' shared user data) until the loader maps it, and the C heap is
# placed at random anywhere in the gigabyte above the loader. About one start
# in two thousand finds that page taken and fails at once, silently under
# WINEDEBUG=-all ("failed to map the shared user data"). Without address
# randomization the heap sits just above the loader, far below that page;
# programs the tests start inherit the setting.
set(CMAKE_CROSSCOMPILING_EMULATOR setarch;-R;wine)
