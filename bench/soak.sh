#!/bin/sh
# The long versions of two tests: the runner soak with many more calls, and
# the settings file under many more kills.
# Usage: bench/soak.sh [CALLS] [KILLS]   (50000 and 1000 by default)
set -eu
cd "$(dirname "$0")/.."
tools/ensure-packages $(cat tools/build-packages.txt)
cmake --preset bench >/dev/null
cmake --build --preset bench --target posix_soak_test sync_recording_test
QEV_SOAK_CALLS=${1:-50000} build/bench/tests/posix_soak_test
QEV_KILLS=${2:-1000} build/bench/tests/sync_recording_test \
    --gtest_filter='Recording.SettingsFileSurvivesKillsAtAnyMoment'
