#!/usr/bin/env bash
# Runs the demo from a build directory: a short tolva-tool session (and the
# SKF example client when it was built) against a virtual token that lives in
# a private temporary directory for the length of the run.
#
#   packaging/run-demo.sh [BUILD_DIR]      (default: build)
#
# Needs no terminal: PINs come from environment variables and the virtual
# token's owner presses its key by himself. Exits non-zero when a step fails.
set -euo pipefail

self=$(readlink -f "${BASH_SOURCE[0]}")

# ---- the session, run under the virtual token ----
if [[ ${1:-} == "--session" ]]; then
    build=$2
    tool=$build/CliTool/tolva-tool
    trap 'echo "run-demo: the step above failed (exit $?)" >&2' ERR

    step() { printf '\n==> %s\n' "$*"; }
    run() {
        printf '$ tolva-tool %s\n' "$*"
        "$tool" "$@"
    }
    # Throwaway PINs of a virtual token, kept off the command lines.
    export DEMO_PIN=36052917      # the user PIN a delivered token comes with
    export DEMO_NEW_PIN=590417

    echo "(The virtual token's owner presses its key half a second after it is asked.)"

    step "Attached tokens"
    run list
    step "Device information"
    run info
    step "Format the token (erases it)"
    run format --yes
    step "Change the initial user PIN (PINs from \$DEMO_PIN and \$DEMO_NEW_PIN)"
    run change-pin --pin-env DEMO_PIN --new-pin-env DEMO_NEW_PIN
    step "Create a container with an SM2 signing key pair generated on the token"
    run gen-key demo-sm2 --sm2 --pin-env DEMO_NEW_PIN
    step "Containers"
    run containers

    module=$build/SKF/libQXSKF_TOLVA.so.5
    if command -v pkcs11-tool >/dev/null && [[ -f $module ]]; then
        step "PKCS#11: pkcs11-tool lists the token, logs in, generates an RSA key pair on it and signs; OpenSSL verifies the signature"
        p11() {
            printf '$ pkcs11-tool %s\n' "$*"
            pkcs11-tool --module "$module" "$@"
        }
        work=$(mktemp -d "${TMPDIR:-/tmp}/tolva-p11.XXXXXXXX")
        echo "Signed on the TOLVA token through its PKCS#11 module" >"$work/message.txt"
        p11 --list-token-slots
        p11 --login --pin env:DEMO_NEW_PIN --keypairgen --key-type rsa:2048 --id 01 --label demo-rsa
        p11 --login --pin env:DEMO_NEW_PIN --sign --id 01 -m SHA256-RSA-PKCS -i "$work/message.txt" -o "$work/message.sig"
        p11 --read-object --type pubkey --id 01 -o "$work/demo-rsa.der"
        printf '$ openssl dgst -sha256 -verify demo-rsa.der -keyform DER -signature message.sig message.txt\n'
        openssl dgst -sha256 -verify "$work/demo-rsa.der" -keyform DER -signature "$work/message.sig" "$work/message.txt"
        rm -rf -- "$work"
    else
        printf '\n(pkcs11-tool or the library is missing; the PKCS#11 part of the demo is skipped.)\n'
    fi

    skf=$build/packaging/skf-demo
    if [[ -x $skf ]]; then
        step "SKF example client (packaging/examples/skf-demo.c) on the same token"
        # skf-demo initialises the token again through the SKF library (so its
        # user PIN is back at the initial one, which skf-demo uses) and plays
        # the owner who presses the key.
        out=$(mktemp -d "${TMPDIR:-/tmp}/tolva-demo-sig.XXXXXXXX")
        trap 'rm -rf -- "$out"' EXIT
        "$skf" --out "$out"
        step "Containers after the SKF client (its certificate is shown by subject)"
        run containers
        step "The SM2 signature checked by the openssl command, outside the library"
        printf '$ openssl pkeyutl -verify -rawin -digest sm3 ...\n'
        openssl pkeyutl -verify -pubin -inkey "$out/sm2-public.pem" -rawin -in "$out/message.txt" \
            -sigfile "$out/message.sig" -digest sm3 -pkeyopt distid:1234567812345678
    else
        printf '\n(skf-demo is not built; its part of the demo is skipped.)\n'
    fi
    printf '\nAll demo steps succeeded.\n'
    exit 0
fi

# ---- set-up: a fresh virtual token in a private directory ----
build=${1:-build}
if [[ ! -d $build ]]; then
    echo "run-demo: no build directory '$build'" >&2
    exit 2
fi
build=$(cd "$build" && pwd -P)
for f in "$build/VirtualToken/tool/tolva-vtoken" "$build/CliTool/tolva-tool"; do
    if [[ ! -x $f ]]; then
        echo "run-demo: $f is missing: build the project first" >&2
        exit 2
    fi
done

# mktemp makes the directory mode 0700; the token's state lives inside.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolva-demo.XXXXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
trap 'exit 130' INT TERM

echo "TOLVA demo: a virtual bulk-only token (profile 'current') under umockdev"
"$build/VirtualToken/tool/tolva-vtoken" run --state "$tmp/state" --token demo:bot:current \
    --policy confirm:500 -- "$BASH" "$self" --session "$build" </dev/null
