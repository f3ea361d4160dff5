# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads, so std::thread and
# std::jthread work), linked statically so QuarryVane.exe needs nothing beside it.
#
# The Windows builds of the libraries come from scripts/build-windows-deps.sh; name their folder
# with -DQV_WIN_DEPS=<folder> or the environment variable of the same name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(qv_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${qv_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qv_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${qv_triple}-windres)
set(CMAKE_AR ${qv_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${qv_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QV_WIN_DEPS AND DEFINED ENV{QV_WIN_DEPS})
  set(QV_WIN_DEPS "$ENV{QV_WIN_DEPS}")
endif()
# try_compile projects read this file again; hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${qv_triple} ${QV_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${QV_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
