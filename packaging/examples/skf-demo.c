/* skf-demo: a small SKF client of the TOLVA token library.
 *
 * Lists the tokens, shows the first one, initialises it (InitUsbKey), opens
 * its application, verifies the user PIN, creates a container, stores a
 * certificate in it, reads the certificate back, lists the containers; then
 * generates an SM2 key pair in a second container, signs a message with it
 * on the token and verifies the signature with OpenSSL, and sends data
 * through SM4 (CBC) and back.
 *
 *   skf-demo [--no-init] [--out DIR] [PIN]
 *
 * PIN defaults to the user PIN that an initialised token starts with. With
 * --out, the signed message, the signature (DER) and the public key (PEM)
 * are written to DIR for a check with the openssl command.
 * Written against skfapi.h only; certificate, checks and files use OpenSSL. */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The user PIN of a token right after initialisation. */
#define INITIAL_USER_PIN "36052917"

#include "skfapi.h"

static int check(const char* what, ULONG rv) {
    if (rv == SAR_OK) return 1;
    fprintf(stderr, "  %s failed: 0x%08X\n", what, (unsigned)rv);
    return 0;
}

static void print_list(const char* title, const char* list, ULONG size) {
    printf("%s\n", title);
    if (size <= 1 || !list[0]) {
        printf("  (none)\n");
        return;
    }
    for (const char* p = list; p < list + size && *p; p += strlen(p) + 1) printf("  - %s\n", p);
}

/* Self-signed certificate for an RSA key; returns DER bytes (caller frees). */
static unsigned char* make_certificate(const char* cn, int* outLen) {
    unsigned char* der = NULL;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    if (key && x) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        if (X509_sign(x, key, EVP_sha256()) > 0) *outLen = i2d_X509(x, &der);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

static void describe_certificate(const unsigned char* der, ULONG len) {
    const unsigned char* p = der;
    X509* x = d2i_X509(NULL, &p, (long)len);
    if (!x) {
        printf("  (not a certificate)\n");
        return;
    }
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
    printf("  subject: %s (%u bytes)\n", subject, (unsigned)len);
    X509_free(x);
}

/* The user identifier SM2 signers use by default (GM/T 0009). */
static const char SM2_ID[] = "1234567812345678";

/* OpenSSL SM2 public key from the token's blob (32-byte X and Y at the
 * right of their 64-byte fields). */
static EVP_PKEY* sm2_public_key(const ECCPUBLICKEYBLOB* blob) {
    unsigned char point[65];
    point[0] = 0x04;
    memcpy(point + 1, blob->XCoordinate + 32, 32);
    memcpy(point + 33, blob->YCoordinate + 32, 32);
    EVP_PKEY* key = NULL;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = NULL;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL);
    if (bld && ctx && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != NULL && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

/* r and s of the signature blob as the DER SEQUENCE OpenSSL verifies;
 * returns its length (0 on failure), *der to be freed with OPENSSL_free. */
static int sm2_signature_der(const ECCSIGNATUREBLOB* sig, unsigned char** der) {
    ECDSA_SIG* es = ECDSA_SIG_new();
    if (!es) return 0;
    ECDSA_SIG_set0(es, BN_bin2bn(sig->r + 32, 32, NULL), BN_bin2bn(sig->s + 32, 32, NULL));
    int n = i2d_ECDSA_SIG(es, der);
    ECDSA_SIG_free(es);
    return n > 0 ? n : 0;
}

/* OpenSSL's own SM2 verification of a message: it computes Z and the
 * digest itself, so nothing of the library takes part. */
static int openssl_sm2_verify(EVP_PKEY* key, const unsigned char* der, int derLen, const unsigned char* msg,
                              size_t msgLen) {
    int ok = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, NULL);
    if (md && pctx && EVP_PKEY_CTX_set1_id(pctx, SM2_ID, strlen(SM2_ID)) == 1) {
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ok = EVP_DigestVerifyInit(md, NULL, EVP_sm3(), NULL, key) == 1 &&
             EVP_DigestVerify(md, der, (size_t)derLen, msg, msgLen) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

static int write_file(const char* dir, const char* name, const void* data, size_t len) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    int ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

/* SM2: a key pair made in a container on the token, a message signed there
 * (the library hashes it with the signer's Z), the signature checked with
 * OpenSSL. */
static int sm2_sign_step(HAPPLICATION app, const char* pin, const char* outDir) {
    char cname[] = "demo-sm2";
    HCONTAINER con = NULL;
    int ok = 0;
    EVP_PKEY* key = NULL;
    unsigned char* der = NULL;
    /* Storing a certificate ends the library's PIN cache, which the
     * combined hash-and-sign call signs with: verify the PIN again. */
    ULONG retry = 0;
    if (!check("SKF_VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, (LPSTR)pin, &retry))) return 0;
    if (!check("SKF_CreateContainer", SKF_CreateContainer(app, cname, &con))) return 0;
    ECCPUBLICKEYBLOB pub;
    if (!check("SKF_GenECCKeyPair", SKF_GenECCKeyPair(con, SGD_SM2_1, &pub))) goto done;
    printf("Generated an SM2 signing key pair in container \"%s\".\n", cname);
    static const char msg[] = "Pay 100.00 CNY to account 6222 0000 1111 2222";
    ECCSIGNATUREBLOB sig;
    if (!check("SKF_SM2SignDataEx", SKF_SM2SignDataEx(con, (BYTE*)msg, (ULONG)strlen(msg), &sig))) goto done;
    printf("Signed on the token: \"%s\"\n", msg);
    key = sm2_public_key(&pub);
    int derLen = sm2_signature_der(&sig, &der);
    if (!key || derLen == 0) {
        fprintf(stderr, "  cannot hand the key or signature to OpenSSL\n");
        goto done;
    }
    ok = openssl_sm2_verify(key, der, derLen, (const unsigned char*)msg, strlen(msg));
    printf("  OpenSSL verifies the signature: %s\n", ok ? "yes" : "NO");
    if (ok && outDir) {
        FILE* f = NULL;
        char path[1024];
        snprintf(path, sizeof path, "%s/sm2-public.pem", outDir);
        ok = write_file(outDir, "message.txt", msg, strlen(msg)) && write_file(outDir, "message.sig", der, (size_t)derLen) &&
             (f = fopen(path, "w")) != NULL && PEM_write_PUBKEY(f, key) == 1;
        if (f && fclose(f) != 0) ok = 0;
        printf("  message, signature and public key written to %s\n", outDir);
    }
done:
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    SKF_CloseContainer(con);
    return ok;
}

/* SM4 in CBC mode with PKCS#5 padding through the library, checked against
 * OpenSSL and decrypted again. */
static int sm4_step(DEVHANDLE dev) {
    BYTE key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = (BYTE)(0x10 + i);
        iv[i] = (BYTE)(0xA0 + i);
    }
    static const char text[] = "SM4 through the token library, 45 bytes long.";
    const ULONG textLen = (ULONG)strlen(text);
    BYTE enc[64], dec[64], ref[64];
    ULONG encLen = sizeof enc, decLen = sizeof dec;
    HANDLE hKey = NULL;
    int ok = 0, refLen = 0, tail = 0;
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    memcpy(param.IV, iv, sizeof iv);
    param.IVLen = sizeof iv;
    param.PaddingType = 1;
    if (!check("SKF_SetSymmKey", SKF_SetSymmKey(dev, key, SGD_SMS4_CBC, &hKey))) return 0;
    if (!check("SKF_EncryptInit", SKF_EncryptInit(hKey, param)) ||
        !check("SKF_Encrypt", SKF_Encrypt(hKey, (BYTE*)text, textLen, enc, &encLen)))
        goto done;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c && EVP_EncryptInit_ex(c, EVP_sm4_cbc(), NULL, key, iv) == 1 &&
        EVP_EncryptUpdate(c, ref, &refLen, (const unsigned char*)text, (int)textLen) == 1 &&
        EVP_EncryptFinal_ex(c, ref + refLen, &tail) == 1)
        refLen += tail;
    EVP_CIPHER_CTX_free(c);
    printf("SM4-CBC: %u bytes of text give %u bytes, %s OpenSSL's.\n", (unsigned)textLen, (unsigned)encLen,
           (int)encLen == refLen && memcmp(enc, ref, encLen) == 0 ? "the same as" : "DIFFERENT from");
    if ((int)encLen != refLen || memcmp(enc, ref, encLen) != 0) goto done;
    if (!check("SKF_DecryptInit", SKF_DecryptInit(hKey, param)) ||
        !check("SKF_Decrypt", SKF_Decrypt(hKey, enc, encLen, dec, &decLen)))
        goto done;
    ok = decLen == textLen && memcmp(dec, text, textLen) == 0;
    printf("  decrypted again: %s\n", ok ? "the original text" : "NOT the original text");
done:
    SKF_CloseHandle(hKey);
    return ok;
}

int main(int argc, char** argv) {
    int doInit = 1;
    const char* pin = INITIAL_USER_PIN;
    const char* outDir = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-init") == 0)
            doInit = 0;
        else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc)
            outDir = argv[++i];
        else
            pin = argv[i];
    }

    ULONG size = 0;
    if (!check("SKF_EnumDev", SKF_EnumDev(TRUE, NULL, &size))) return 1;
    char* devices = calloc(1, size + 1);
    if (!devices || !check("SKF_EnumDev", SKF_EnumDev(TRUE, devices, &size))) return 1;
    print_list("Tokens:", devices, size);
    if (size == 0) {
        printf("No token attached.\n");
        return 1;
    }

    DEVHANDLE dev = NULL;
    if (!check("SKF_ConnectDev", SKF_ConnectDev(devices, &dev))) return 1;
    DEVINFO info;
    if (check("SKF_GetDevInfo", SKF_GetDevInfo(dev, &info))) {
        printf("Token %s\n", devices);
        printf("  label:        %s\n", info.Label);
        printf("  manufacturer: %s\n", info.Manufacturer);
        printf("  serial:       %s\n", info.SerialNumber[0] ? info.SerialNumber : "(none)");
        printf("  version:      %d.%d, firmware %d.%d\n", info.Version.major, info.Version.minor,
               info.FirmwareVersion.major, info.FirmwareVersion.minor);
    }

    if (doInit) {
        printf("Initialising the token (this erases it)...\n");
        printf("  Press the key on the token when it blinks.\n");
        unsigned int rv = InitUsbKey();
        if (rv != 0) {
            fprintf(stderr, "  InitUsbKey failed: 0x%08X\n", rv);
            SKF_DisConnectDev(dev);
            free(devices);
            return 1;
        }
        printf("  done\n");
    }

    int ok = 0;
    HAPPLICATION app = NULL;
    HCONTAINER con = NULL;
    char apps[256] = {0};
    size = sizeof apps;
    if (!check("SKF_EnumApplication", SKF_EnumApplication(dev, NULL, &size)) || size > sizeof apps ||
        !check("SKF_EnumApplication", SKF_EnumApplication(dev, apps, &size)))
        goto out;
    print_list("Applications:", apps, size);
    if (!check("SKF_OpenApplication", SKF_OpenApplication(dev, apps, &app))) goto out;

    ULONG retry = 0;
    char stars[33] = {0};
    size_t pinLen = strlen(pin);
    memset(stars, '*', pinLen < sizeof stars - 1 ? pinLen : sizeof stars - 1);
    printf("Verifying the user PIN %s ...\n", stars);
    ULONG rv = SKF_VerifyPIN(app, USER_TYPE, (LPSTR)pin, &retry);
    if (rv != SAR_OK) {
        if (rv == SAR_PIN_LOCKED)
            fprintf(stderr, "  The user PIN is locked.\n");
        else
            fprintf(stderr, "  The PIN was not accepted (0x%08X), %u tries left.\n", (unsigned)rv, (unsigned)retry);
        goto out;
    }
    printf("  verified (%u tries left)\n", (unsigned)retry);

    char cname[] = "demo-container";
    if (!check("SKF_CreateContainer", SKF_CreateContainer(app, cname, &con))) goto out;
    printf("Created container \"%s\".\n", cname);

    RSAPUBLICKEYBLOB pub;
    rv = SKF_GenRSAKeyPair(con, 2048, &pub);
    if (rv == SAR_OK)
        printf("Generated an RSA-%u key pair on the token.\n", (unsigned)pub.BitLen);
    else
        printf("Key generation on the token is not offered yet; the certificate's key is made on this computer.\n");

    int certLen = 0;
    unsigned char* cert = make_certificate("TOLVA demo", &certLen);
    if (!cert || certLen <= 0) {
        fprintf(stderr, "  cannot make a certificate\n");
        OPENSSL_free(cert);
        goto out;
    }
    rv = SKF_ImportCertificate(con, TRUE, cert, (ULONG)certLen);
    if (!check("SKF_ImportCertificate", rv)) {
        OPENSSL_free(cert);
        goto out;
    }
    /* A container without keys keeps the certificate in its first slot
     * (the exchange one); with a signing key it lands beside that key. */
    printf("Stored the certificate (%d bytes).\n", certLen);

    ULONG outLen = 0;
    unsigned char* back = NULL;
    if (check("SKF_ExportCertificate", SKF_ExportCertificate(con, TRUE, NULL, &outLen)) && outLen > 0 &&
        (back = malloc(outLen)) != NULL &&
        check("SKF_ExportCertificate", SKF_ExportCertificate(con, TRUE, back, &outLen))) {
        int same = outLen == (ULONG)certLen && memcmp(back, cert, outLen) == 0;
        printf("Certificate read back from the token:\n");
        describe_certificate(back, outLen);
        printf("  %s\n", same ? "identical to the stored one" : "DIFFERS from the stored one");
        if (!same) {
            free(back);
            OPENSSL_free(cert);
            goto out;
        }
    } else {
        free(back);
        OPENSSL_free(cert);
        goto out;
    }
    free(back);
    OPENSSL_free(cert);

    char names[1024] = {0};
    size = sizeof names;
    if (!check("SKF_EnumContainer", SKF_EnumContainer(app, names, &size))) goto out;
    print_list("Containers:", names, size);

    if (!sm2_sign_step(app, pin, outDir)) goto out;
    if (!sm4_step(dev)) goto out;
    ok = 1;

out:
    if (con) SKF_CloseContainer(con);
    if (app) SKF_CloseApplication(app);
    check("SKF_DisConnectDev", SKF_DisConnectDev(dev));
    printf("Disconnected.\n");
    free(devices);
    printf(ok ? "Demo finished.\n" : "Demo failed.\n");
    return ok ? 0 : 1;
}
