#!/usr/bin/env bash
# Installs this build three ways, as a user and as the packages do, and checks that every installed path
# lies under the prefix (or DESTDIR and the prefix), that the systemd unit names that tree's server and
# defaults file, and that the client's font link reaches the system's font.
#
#   install_tree.sh CMAKE BUILD_DIR WORK_DIR
set -euo pipefail

cmake=$1 build=$2 work=$3
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rm -rf "$work"
mkdir -p "$work"

# check NAME DESTDIR PREFIX CONFIG_DIR FONT_LINK: installs with that DESTDIR (none when empty) and prefix.
check() {
  local name=$1 destdir=$2 prefix=$3 config=$4 link=$5
  echo "== $name"
  if ! DESTDIR=$destdir "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "$name: cmake --install"; sed 's/^/  /' "$work/install.log"; return
  fi
  # The manifest lists what the install wrote, without DESTDIR; the tree holds that and nothing else.
  local outside
  outside=$(grep -v -e "^$prefix/" -e "^$config/" "$build/install_manifest.txt" || true)
  [ -z "$outside" ] || fail "$name: installed outside $prefix and $config: $outside"
  local listed found
  listed=$(sed "s|^|$destdir|" "$build/install_manifest.txt" | sort)
  found=$(find "$destdir$prefix" "$destdir$config" \( -type f -o -type l \) | sort -u)
  [ "$listed" = "$found" ] || fail "$name: the tree and the manifest differ: $(diff <(echo "$listed") <(echo "$found"))"

  local unit=$destdir$prefix/lib/systemd/system/tarnholt-server.service
  grep -qx "ExecStart=$prefix/games/tarnholt-server \$TARNHOLT_SERVER_ARGS" "$unit" \
    && grep -qx "EnvironmentFile=-$config/default/tarnholt-server" "$unit" \
    || fail "$name: the unit names other paths: $(grep -E '^(ExecStart|EnvironmentFile)=' "$unit" || echo none)"
  [ -f "$destdir$config/default/tarnholt-server" ] || fail "$name: no defaults file in $config/default"

  local mono=$destdir$prefix/share/tarnholt/resources/fonts/mono.ttf
  [ "$(readlink "$mono")" = "$link" ] || fail "$name: the font links to $(readlink "$mono"), not $link"
  # A relative link holds once the root has the font where fonts-dejavu-core puts it.
  if [ -n "$destdir" ] && [ ! -e "$destdir$font" ]; then
    mkdir -p "$destdir$(dirname "$font")"
    ln -s "$font" "$destdir$font"
  fi
  [ -e "$mono" ] || fail "$name: the font link leads nowhere"
}

#     name                          DESTDIR           prefix            configuration      font link
check "a user's prefix"            ""                "$work/user"      "$work/user/etc"  "$font"
check "the packages' prefix"       "$work/staged"    /usr              /etc              ../../../fonts/truetype/dejavu/DejaVuSansMono.ttf
check "another prefix with DESTDIR" "$work/opt"      /opt/tarnholt     /opt/tarnholt/etc "$font"

echo "$failures failed"
((failures == 0))
