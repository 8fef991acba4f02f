#!/bin/sh
# Installs with apt-get whatever a fresh Debian machine lacks to build and
# test VOK. Does nothing when everything is there.
set -eu
need=""
for pkg in cmake g++ clang make libgtest-dev dosfstools util-linux; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
if [ -n "$need" ]; then
    echo "installing:$need"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq $need >/dev/null
fi
