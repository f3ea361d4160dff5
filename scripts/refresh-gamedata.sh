#!/usr/bin/env bash
# Refreshes a game-data snapshot folder (the one the build carries, QV_GAMEDATA_DIR) from the live
# service: the six regular-mode files and the map-projection list. Needs network and curl.
#
#   scripts/refresh-gamedata.sh <folder> [data-base-url] [projections-url]
#
# Each file is checked to be JSON before it replaces the old copy, so a failed or partial download
# leaves the folder as it was.
set -euo pipefail

dir=${1:?usage: refresh-gamedata.sh <folder> [data-base-url] [projections-url]}
base=${2:-https://json.tarkov.dev/}
projections=${3:-https://raw.githubusercontent.com/the-hideout/tarkov-dev/main/src/data/maps.json}
[[ $base == */ ]] || base="$base/"
mkdir -p "$dir"

fetch() {  # <url> <target>
  local tmp="$2.tmp"
  curl --fail --silent --show-error --location --max-time 120 --max-filesize 67108864 \
    --user-agent "QuarryVane/1.0" --output "$tmp" "$1"
  if ! python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$tmp" 2>/dev/null; then
    rm -f "$tmp"
    echo "refresh-gamedata: $1 is not JSON" >&2
    return 1
  fi
  mv -f "$tmp" "$2"
  echo "refreshed $(basename "$2") ($(stat -c %s "$2") bytes)"
}

for name in maps maps_en tasks tasks_en traders traders_en; do
  fetch "${base}regular/${name}" "$dir/regular_${name}.json"
done
fetch "$projections" "$dir/tdmaps.json"
