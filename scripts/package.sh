#!/usr/bin/env bash
# Builds and tests both packages into build/packages: the Debian package of the native build
# and the ZIP of the Windows one. CMake's workflows take one configuration each, so two run here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset package-deb --fresh
cmake --workflow --preset package-zip --fresh
