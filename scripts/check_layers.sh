#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
# Layers, top to bottom: app -> radio -> device -> images -> hardware -> core
# -> crypto; platform lies below all but crypto, data is a leaf that any
# layer from hardware up may use, and sim (the simulated devices) uses
# platform alone. tests/, bench/ and fuzz/ may use every layer.
# Usage: scripts/check_layers.sh [source folder]   (default: the clone's top)
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2

# What each folder may include besides itself.
declare -A allowed=(
  [app]="radio device images hardware core crypto platform data"
  [radio]="device images hardware core crypto platform data"
  [device]="images hardware core crypto platform data"
  [images]="hardware core crypto platform data"
  [hardware]="core crypto platform data"
  [core]="crypto platform"
  [crypto]=""
  [platform]=""
  [data]=""
  [sim]="platform"
)

status=0
checked=0
for layer in "${!allowed[@]}"; do
  [ -d "$layer" ] || continue
  files=()
  while IFS= read -r -d '' file; do files+=("$file"); done \
    < <(find "$layer" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) -print0)
  [ ${#files[@]} -gt 0 ] || continue
  checked=$((checked + ${#files[@]}))
  # Quoted includes that name a folder: #include "folder/name.h", one grep
  # for the whole layer.
  while IFS=: read -r file line target; do
    folder=${target%%/*}
    [ "$folder" = "$layer" ] && continue
    [ -d "$folder" ] || continue   # not one of the layers (a system or generated path)
    case " ${allowed[$layer]} " in
      *" $folder "*) ;;
      *)
        echo "$file:$line: $layer/ may not include \"$target\": it is not below $layer/"
        status=1
        ;;
    esac
  done < <(grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/' "${files[@]}" |
           sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1:\2:\3/')
done

if [ "$checked" -eq 0 ]; then
  echo "check_layers: no source files found under $(pwd)"
  exit 2
fi
[ "$status" -eq 0 ] && echo "check_layers: $checked files, every include points down the layers"
exit "$status"
