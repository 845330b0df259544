#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine:
# compilers (64- and 32-bit), CMake, Ninja, GoogleTest sources, Google
# Benchmark, SQLite 3 (64- and 32-bit), cairo with the DejaVu fonts
# (kezctl's timeline pictures; the 32-bit kezctl is built without them),
# scdoc and man (kezctl's manual page), Python's prometheus_client (the
# test that parses kezctl's Prometheus output), ffmpeg/ffprobe, clang with
# libFuzzer (the fuzz harnesses), and for the Windows library the MinGW-w64
# cross compiler (POSIX thread model), Wine with its 32-bit part (its tests)
# and curl (tools/fetch_sqlite_amalgamation.sh); for the storage-fault
# tests libfuse3 (64- and 32-bit, kez_faultfs) with fuse3, sshfs and the
# OpenSSH server (a share over loopback), e2fsprogs (ext4 on a loop
# device); for the installed-form test and the Debian packages make,
# pkg-config, dpkg-dev (dpkg-shlibdeps) and file (which cpack uses to find
# the binaries).  Does nothing when
# everything is there already.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
[ -f /usr/include/cairo/cairo.h ] || need+=(libcairo2-dev)
[ -d /usr/share/fonts/truetype/dejavu ] || need+=(fonts-dejavu-core)
command -v scdoc >/dev/null || need+=(scdoc)
command -v man >/dev/null || need+=(man-db)
[ -f /usr/lib/python3/dist-packages/prometheus_client/parser.py ] ||
  need+=(python3-prometheus-client)
[ -d /usr/lib/gcc/x86_64-linux-gnu/12/32 ] || need+=(g++-multilib)
[ -e /usr/lib/i386-linux-gnu/libsqlite3.so ] || need+=(libsqlite3-dev:i386)
command -v setarch >/dev/null || need+=(util-linux)
command -v clang++ >/dev/null || need+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" \
  >/dev/null || need+=(libclang-rt-dev)
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix)
command -v wine >/dev/null || need+=(wine)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
command -v curl >/dev/null || need+=(curl)
[ -f /usr/include/fuse3/fuse.h ] || need+=(libfuse3-dev)
[ -e /usr/lib/i386-linux-gnu/libfuse3.so ] || need+=(libfuse3-dev:i386)
command -v fusermount3 >/dev/null || need+=(fuse3)
command -v sshfs >/dev/null || need+=(sshfs)
[ -x /usr/sbin/sshd ] || need+=(openssh-server)
command -v mkfs.ext4 >/dev/null || need+=(e2fsprogs)
command -v make >/dev/null || need+=(make)
command -v pkg-config >/dev/null || need+=(pkgconf)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${need[@]}"
