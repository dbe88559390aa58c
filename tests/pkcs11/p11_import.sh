#!/usr/bin/env bash
# Private keys made by OpenSSL, imported into a virtual token through the
# module file of the test build of the library (RSA with pkcs11-tool, SM2 with
# p11client as pkcs11-tool does not know the curve), then used to sign;
# OpenSSL checks the signatures with its own public keys.
#
#   p11_import.sh TOLVA_VTOKEN MODULE P11CLIENT
set -euo pipefail
self=$(readlink -f "${BASH_SOURCE[0]}")

if [[ ${1:-} == "--session" ]]; then
    M=$2 CLIENT=$3 T=$4
    PIN=36052917
    export P11_MODULE=$M P11_PIN=$PIN
    trap 'echo "p11_import: step \"$step\" failed" >&2' ERR
    P() { pkcs11-tool --module "$M" "$@"; }
    have() { grep -q -- "$1" "$T/out" || { echo "missing: $1" >&2; cat "$T/out" >&2; return 1; }; }

    step="RSA-2048 key by OpenSSL"
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$T/key.pem" 2>/dev/null
    openssl pkey -in "$T/key.pem" -outform DER -out "$T/key.der"
    openssl pkey -in "$T/key.pem" -pubout -out "$T/pub.pem"

    step="import refused without a login"
    if P --write-object "$T/key.der" --type privkey --id 11 --label imported >"$T/out" 2>&1; then false; fi
    have "CKR_USER_NOT_LOGGED_IN"

    step="pkcs11-tool --write-object --type privkey"
    P --login --pin "$PIN" --write-object "$T/key.der" --type privkey --id 11 --label imported >"$T/out" 2>&1 ||
        { cat "$T/out" >&2; false; }
    P --login --pin "$PIN" -O >"$T/out"
    have "Private Key Object; RSA"; have "Public Key Object; RSA 2048 bits"; have "label:      imported"
    have "ID:         11"

    step="signatures by the imported key checked by openssl pkeyutl"
    head -c 5000 /dev/urandom >"$T/data"
    for mech in SHA256-RSA-PKCS SHA1-RSA-PKCS; do
        dg=$([[ $mech == SHA1* ]] && echo sha1 || echo sha256)
        P --login --pin "$PIN" --sign --id 11 -m $mech -i "$T/data" -o "$T/sig" >/dev/null 2>&1
        openssl dgst -$dg -binary "$T/data" >"$T/hash"
        openssl pkeyutl -verify -pubin -inkey "$T/pub.pem" -pkeyopt digest:$dg -in "$T/hash" -sigfile "$T/sig" \
            >"$T/out"
        have "Signature Verified Successfully"
    done

    step="the module's public half is OpenSSL's public key"
    P --read-object --type pubkey --id 11 -o "$T/tokpub.der" >/dev/null
    cmp <(openssl pkey -pubin -in "$T/tokpub.der" -inform DER -outform DER) \
        <(openssl pkey -pubin -in "$T/pub.pem" -outform DER)

    step="a key the token cannot use is refused (exponent 3)"
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 \
        -outform DER -out "$T/e3.der" 2>/dev/null
    if P --login --pin "$PIN" --write-object "$T/e3.der" --type privkey --id 12 --label e3 >"$T/out" 2>&1; then
        false
    fi
    have "CKR_ATTRIBUTE_VALUE_INVALID"

    step="SM2 key by OpenSSL through C_CreateObject, signature checked by OpenSSL (SM3 with Z)"
    openssl genpkey -algorithm SM2 -out "$T/sm2.pem"
    openssl pkey -in "$T/sm2.pem" -outform DER -out "$T/sm2.der"
    openssl pkey -in "$T/sm2.pem" -pubout -out "$T/sm2pub.pem"
    "$CLIENT" sm2-import 21 sm2imp "$T/sm2.der"
    "$CLIENT" sm2-sign 21 "$T/data" "$T/sm2.sig"
    openssl pkeyutl -verify -pubin -inkey "$T/sm2pub.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
        -in "$T/data" -sigfile "$T/sm2.sig" >"$T/out"
    have "Signature Verified Successfully"
    P -O >"$T/out"; have "label:      sm2imp"; have "EC_POINT 256 bits"
    echo "p11_import: all steps passed"
    exit 0
fi

vtoken=$1 module=$2 client=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/p11import.XXXXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
"$vtoken" run --token p11imp:bot:current --policy confirm:50 -- "$BASH" "$self" --session "$module" "$client" "$tmp" </dev/null
