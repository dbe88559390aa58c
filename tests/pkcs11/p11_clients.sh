#!/usr/bin/env bash
# Real PKCS#11 clients against a virtual token through the module file of the
# test build of the library: pkcs11-tool, p11tool, OpenSSL with the pkcs11
# engine, and p11client for what pkcs11-tool cannot ask for (SM2).
#
#   p11_clients.sh TOLVA_VTOKEN MODULE P11CLIENT
#
# Every check compares with OpenSSL outside the module or with the values the
# module must answer; the first failing step ends the run with its name.
set -euo pipefail
self=$(readlink -f "${BASH_SOURCE[0]}")

if [[ ${1:-} == "--session" ]]; then
    M=$2 CLIENT=$3 T=$4
    export P11_MODULE=$M
    # The user PIN a delivered virtual token comes with.
    PIN=36052917
    export P11_PIN=$PIN GNUTLS_PIN=$PIN
    trap 'echo "p11_clients: step \"$step\" failed" >&2' ERR
    P() { pkcs11-tool --module "$M" "$@"; }
    have() { grep -q -- "$1" "$T/out" || { echo "missing: $1" >&2; cat "$T/out" >&2; return 1; }; }

    step="pkcs11-tool -L -T -I -M"
    P -L >"$T/out"; have "MARVOLE KEY"; have "token label        : Quorvanta Key 1.2"
    P -T >"$T/out"; have "token model        : QVT51"; have "login required, rng, token initialized, PIN initialized"
    P -I >"$T/out"; have "Cryptoki version 2.11"; have "Manufacturer     Marvole Co.LTD"; have "Quorvanta KEY (ver 1.0)"
    P -M >"$T/out"
    [[ $(grep -c "^  " "$T/out") -eq 27 ]] || { cat "$T/out" >&2; false; }
    have "SHA256-RSA-PKCS"; have "mechtype-0x80000081"

    step="login with a wrong PIN"
    if P --login --pin 11111111 -O >"$T/out" 2>&1; then false; fi
    have "CKR_PIN_INCORRECT"

    step="RSA key pairs (--id 01 signature, --id 02 exchange)"
    P --login --pin "$PIN" --keypairgen --key-type rsa:1024 --id 01 --label k1 >"$T/out"
    P --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 02 --label k1 >"$T/out"
    P --login --pin "$PIN" -O >"$T/out"
    have "ID:         01"; have "ID:         02"; have "RSA 2048 bits"; have "Usage:      decrypt, sign, unwrap"
    step="an ID ending in 3 is refused"
    if P --login --pin "$PIN" --keypairgen --key-type rsa:1024 --id 03 --label k3 >"$T/out" 2>&1; then false; fi
    have "CKR_ATTRIBUTE_VALUE_INVALID"

    step="RSA signatures checked by OpenSSL"
    head -c 3000 /dev/urandom >"$T/data"
    for id in 01 02; do
        P --read-object --type pubkey --id $id -o "$T/pub$id.der" >/dev/null
        for mech in SHA256-RSA-PKCS SHA1-RSA-PKCS; do
            P --login --pin "$PIN" --sign --id $id -m $mech -i "$T/data" -o "$T/sig" >/dev/null
            dg=$([[ $mech == SHA1* ]] && echo -sha1 || echo -sha256)
            openssl dgst $dg -verify "$T/pub$id.der" -keyform DER -signature "$T/sig" "$T/data" >/dev/null
        done
    done

    step="SM2 key pair by the vendor mechanism, signature checked by OpenSSL (SM3 with Z)"
    "$CLIENT" sm2-keygen 1 sm2c
    "$CLIENT" sm2-sign 1 "$T/data" "$T/sm2.sig"
    "$CLIENT" pubkey-pem 1 "$T/sm2.pem"
    openssl pkeyutl -verify -pubin -inkey "$T/sm2.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
        -in "$T/data" -sigfile "$T/sm2.sig" >"$T/out"
    have "Signature Verified Successfully"
    P -O >"$T/out"; have "EC_POINT 256 bits"; have "label:      sm2c"

    step="pkcs11-tool --test"
    P --login --pin "$PIN" --test >"$T/out" 2>&1 || { cat "$T/out" >&2; false; }
    have "No errors"
    step="pkcs11-tool --test-threads"
    P --test-threads ILGISLT0 --test-threads INGISLT0 --test-threads ILGISLT0SLT0 --test-threads GISLT0 -L >"$T/out" 2>&1
    # Thread 3 never initialises: it races the others and may meet the module
    # before or after their C_Initialize; both answers are right for it.
    have "test_threads all threads have ended"
    sed -n '/all threads have ended/,$p' "$T/out" | grep "^test_threads thread:" >"$T/threads"
    [[ $(wc -l <"$T/threads") -eq 4 ]] || { cat "$T/out" >&2; false; }
    ! grep -v "state:-1, rv:CKR_OK$" "$T/threads" |
        grep -v "^test_threads thread:3 state:-1, rv:CKR_CRYPTOKI_NOT_INITIALIZED$" >&2 || { cat "$T/out" >&2; false; }
    step="pkcs11-tool --test-fork"
    P --test-fork --login --pin "$PIN" -O >"$T/out" 2>&1
    have "C_Initialize in forked child"; have "ID:         01"

    step="a certificate stored through SKF, seen by p11tool"
    openssl req -x509 -newkey rsa:1024 -nodes -keyout "$T/ca.key" -subj "/CN=TOLVA test/O=Marvole" -days 30 \
        -outform DER -out "$T/cert.der" 2>/dev/null
    "$CLIENT" store-cert k1 1 "$T/cert.der"
    tok="pkcs11:token=Quorvanta%20Key%201.2"
    p11tool --provider "$M" --list-tokens >"$T/out"; have "Model: QVT51"
    p11tool --provider "$M" --list-all "$tok" >"$T/out"; have "type=cert"; have "type=public"
    p11tool --provider "$M" --login --list-all "$tok" >"$T/out"; have "type=private"
    p11tool --provider "$M" --export "$tok;id=%01;type=cert" >"$T/exported.pem"
    openssl x509 -in "$T/cert.der" -inform DER -outform PEM -out "$T/cert.pem"
    cmp <(openssl x509 -in "$T/exported.pem" -outform DER) "$T/cert.der"
    step="p11tool --test-sign"
    p11tool --provider "$M" --login --test-sign "$tok;object=k1;id=%01;type=private" >"$T/out" 2>&1
    have "Verifying against public key in the token... ok"

    step="OpenSSL pkcs11 engine: pkeyutl -sign, checked by openssl"
    openssl dgst -sha256 -binary "$T/data" >"$T/hash"
    OPENSSL_CONF="$T/engine.cnf" openssl pkeyutl -engine pkcs11 -keyform engine \
        -inkey "$tok;id=%01;type=private;pin-value=$PIN" -sign -pkeyopt digest:sha256 -in "$T/hash" \
        -out "$T/engine.sig" >"$T/out" 2>&1 || { cat "$T/out" >&2; false; }
    openssl pkeyutl -verify -pubin -inkey "$T/pub01.der" -keyform DER -pkeyopt digest:sha256 -in "$T/hash" \
        -sigfile "$T/engine.sig" >"$T/out"
    have "Signature Verified Successfully"
    echo "p11_clients: all steps passed"
    exit 0
fi

vtoken=$1 module=$2 client=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/p11clients.XXXXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
cat >"$tmp/engine.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
init = 0
CNF
"$vtoken" run --token p11:bot:current --policy confirm:50 -- "$BASH" "$self" --session "$module" "$client" "$tmp" </dev/null
