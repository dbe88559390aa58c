#!/usr/bin/env bash
# The p11-kit module file as installed: it names the installed library, and
# p11-kit aware programs find the module and its token through it.
#
#   p11_module_file.sh BUILD_DIR INSTALL_DIR P11KIT_MODULE_DIR TOLVA_VTOKEN
#
# The installation goes to a scratch DESTDIR. p11-kit reads module files only
# from its system folder when run as root, so the p11-kit step runs in a
# private mount namespace where the scratch installation is bound over the
# real paths; where namespaces are not allowed it checks the files only.
set -euo pipefail
self=$(readlink -f "${BASH_SOURCE[0]}")

if [[ ${1:-} == "--inside" ]]; then
    root=$2 inst=$3 moddir=$4 out=$5   # the folders to bind over
    mount --bind "$root/dest$inst" "$inst"
    mount --bind "$root/dest$moddir" "$moddir"
    p11-kit list-modules >"$out/modules" 2>&1
    GNUTLS_PIN= p11tool --list-tokens >"$out/tokens" 2>&1
    exit 0
fi

build=$1 inst=$2 moddir=$3 vtoken=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/p11modfile.XXXXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
fail() { echo "p11_module_file: $*" >&2; for f in "$tmp"/out/*; do [[ -f $f ]] && cat "$f" >&2; done; exit 1; }

DESTDIR="$tmp/dest" cmake --install "$build" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; exit 1; }

lib="$inst/lib/libQXSKF_TOLVA.so.5"
for f in "$tmp/dest$inst/share/p11-kit/modules/qxskf-tolva.module" "$tmp/dest$moddir/qxskf-tolva.module"; do
    [[ -f $f ]] || fail "not installed: ${f#"$tmp/dest"}"
    [[ $(sed -n 's/^module: *//p' "$f") == "$lib" ]] || fail "${f#"$tmp/dest"} does not name $lib"
done
[[ -e "$tmp/dest$lib" ]] || fail "the module file names $lib, which is not installed"
nm -D --defined-only "$tmp/dest$lib" | grep " T C_GetFunctionList$" >/dev/null || fail "$lib does not export C_GetFunctionList"

mkdir -p "$tmp/out"
# Bind the scratch copy over the deepest folder that exists already, so that
# nothing is created outside the scratch folder; never over / or /usr.
existing() { local d=$1; while [[ ! -d $d ]]; do d=$(dirname "$d"); done; echo "$d"; }
ia=$(existing "$inst") ma=$(existing "$moddir")
if ! unshare -m --propagation private true 2>/dev/null || [[ $ia == / || $ia == /usr || $ma == / || $ma == /usr ]]; then
    echo "p11_module_file: no private mount namespace here; checked the installed files only"
    exit 0
fi
"$vtoken" run --token modfile:bot:current -- \
    unshare -m --propagation private "$BASH" "$self" --inside "$tmp" "$ia" "$ma" "$tmp/out" </dev/null

grep -q "^qxskf-tolva: $lib$" "$tmp/out/modules" || fail "p11-kit does not list the module"
grep -q "library-manufacturer: Marvole Co.LTD" "$tmp/out/modules" || fail "p11-kit did not load the module"
grep -q "model: QVT51" "$tmp/out/modules" || fail "p11-kit does not see the token"
grep -q "Model: QVT51" "$tmp/out/tokens" || fail "p11tool does not see the token"
grep -q "Manufacturer: Marvole Co.LTD" "$tmp/out/tokens" || fail "p11tool does not see the token's maker"
echo "p11_module_file: installed module file found and loaded by p11-kit and p11tool"
