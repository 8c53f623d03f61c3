# Sourced by the demo scripts (run.sh, dashboard.sh): the tree's top as the working folder, and the
# places they share.
#   JOBS, ORVEX_NATIVE_BUILD, ORVEX_SHOT_DIR: build jobs, the native build tree, the pictures.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$(pwd)
JOBS=${JOBS:-2}
native=${ORVEX_NATIVE_BUILD:-$top/build/native}
shots=${ORVEX_SHOT_DIR:-$top/build/screenshots}
