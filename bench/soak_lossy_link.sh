#!/bin/sh
# Soak: the lossy-link test of the two-instance tests with 10,000 texts A->B (then 200 each way at
# once), shipped batching settings. The batching stage paces sends by design (about 40 texts/s),
# so this takes several minutes. Needs root (a network namespace) and a built tree.
#   bench/soak_lossy_link.sh [build dir (build/default)] [texts (10000)]
set -eu
build=${1:-build/default}
texts=${2:-10000}
ZOLV_LOSS_TEXTS=$texts exec "$build/src/zolv_desktop_lib_network_tests" --gtest_filter='LossyLink.*'
