#!/bin/bash
# Installs the proxy engine and its four libraries into the engine folder,
# ${XDG_DATA_HOME:-$HOME/.local/share}/<application name>/tunnelcli/, from the
# engine package the service supplies: the folder named by
# QUILLON_ENGINE_PACKAGE, else the folder "tunnelcli" beside this script.
# Ends with a non-zero status when there is no complete package or a copy fails.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
package=${QUILLON_ENGINE_PACKAGE:-$here/tunnelcli}
files=(tunnelcli libcrypto.so.1.1 libpcre.so.1 libpcreposix.so.0 libssl.so.1.1)

# The application's name is the bundle's CFBundleName (Info.json beside Resources/).
name=
if [[ -r $here/../Info.json ]]; then
    name=$(grep -o '"CFBundleName"[[:space:]]*:[[:space:]]*"[^"/]*"' "$here/../Info.json" |
        head -n 1 | sed 's/.*"\([^"]*\)"$/\1/' || true)
fi
name=${name:-Quillon}

data=${XDG_DATA_HOME:-}
[[ $data == /* ]] || data=$HOME/.local/share
target=$data/$name/tunnelcli

if [[ ! -d $package ]]; then
    echo "install_tunnelcli.sh: no engine package at $package" >&2
    exit 1
fi
for f in "${files[@]}"; do
    if [[ ! -f $package/$f ]]; then
        echo "install_tunnelcli.sh: the engine package lacks $f" >&2
        exit 1
    fi
done

mkdir -p -m 0700 "$data/$name"
mkdir -p -m 0700 "$target"
for f in "${files[@]}"; do
    mode=0644
    [[ $f == tunnelcli ]] && mode=0755
    # Copy beside the target, then rename, so that a running engine keeps its file.
    install -m "$mode" "$package/$f" "$target/.$f.new"
    mv -f "$target/.$f.new" "$target/$f"
done
