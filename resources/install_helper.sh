#!/bin/bash
# Installs proxy_conf_helper from this folder to
# <QuillonSystemSupportDirectory>/<CFBundleName>/proxy_conf_helper, the values
# read from the bundle's Info.json next to this folder. Runs as root, through
# the administrator runner.
set -euo pipefail

resources="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
info="$resources/../Info.json"

# A string value of Info.json (one key per line, as the bundle writes it).
info_string() {
  sed -n 's/^[[:space:]]*"'"$1"'"[[:space:]]*:[[:space:]]*"\([^"\\]*\)".*$/\1/p' "$info" | head -n 1
}

support_dir="$(info_string QuillonSystemSupportDirectory)"
app_name="$(info_string CFBundleName)"
[ -n "$support_dir" ] || support_dir=/usr/local/libexec
if [ -z "$app_name" ] || [[ "$app_name" == */* ]] || [[ "$app_name" == .* ]]; then
  echo "install_helper.sh: no usable CFBundleName in $info" >&2
  exit 1
fi
case "$support_dir" in
  /*) ;;
  *) echo "install_helper.sh: QuillonSystemSupportDirectory must be absolute" >&2; exit 1 ;;
esac

target_dir="$support_dir/$app_name"
install -d -m 0755 "$target_dir"
install -m 0755 "$resources/proxy_conf_helper" "$target_dir/proxy_conf_helper"
echo "Installed $target_dir/proxy_conf_helper"
