# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix-threads flavour, which
# std::thread and std::mutex need). Libraries the project builds for Windows itself
# (scripts/cross-deps-windows) live in WH_WINDOWS_DEPS, by default build-windows/deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WH_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WH_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WH_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${WH_MINGW_TRIPLET}-windres)

if(NOT WH_WINDOWS_DEPS)
    if(DEFINED ENV{WH_WINDOWS_DEPS})
        set(WH_WINDOWS_DEPS "$ENV{WH_WINDOWS_DEPS}")
    else()
        get_filename_component(WH_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build-windows/deps" ABSOLUTE)
    endif()
endif()
set(WH_WINDOWS_DEPS "${WH_WINDOWS_DEPS}" CACHE PATH "Prefix of the libraries built for Windows")
# try_compile projects get the toolchain file again; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WH_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${WH_MINGW_TRIPLET} "${WH_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe per program: no MinGW runtime DLLs to copy next to it or into Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Static zlib as well (Debian ships both; the import library would need zlib1.dll beside each program).
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs are run through Wine when CTest runs them.
find_program(WH_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(WH_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${WH_WINE64}")
endif()
