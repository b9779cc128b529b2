#!/bin/sh
# Installs what is missing, then builds and runs the whole test suite: the
# release build, and the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -eu
cd "$(dirname "$0")/.."

sh tools/deps.sh
cmake --workflow --preset release
cmake --workflow --preset asan
