#!/usr/bin/env bash
# Builds and tests both packages into build/packages: the Debian package of the native build
# (made by debhelper in the package-deb preset's tests, and the one tested is kept) and the ZIP
# of the Windows one. CMake's workflows take one configuration each, so two run here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset package-deb --fresh
mkdir -p build/packages
cp build/package-deb/tests/package/made/quillmoot_*.deb build/packages/
cmake --workflow --preset package-zip --fresh
