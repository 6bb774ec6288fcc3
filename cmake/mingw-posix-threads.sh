#!/bin/sh
# Runs a MinGW-w64 compile or link with the compiler's POSIX thread model instead of the default
# win32 one, which lacks std::thread and std::mutex: "i686-w64-mingw32-g++ ARGS" becomes
# "i686-w64-mingw32-g++-posix ARGS". Used as a target's compiler and linker launcher.
compiler=$1
shift
exec "${compiler%-win32}-posix" "$@"
