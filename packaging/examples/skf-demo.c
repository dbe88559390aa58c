/* skf-demo: a small SKF client of the TOLVA token library.
 *
 * Lists the tokens, shows the first one, initialises it (InitUsbKey), opens
 * its application, verifies the user PIN, creates a container, stores a
 * certificate in it, reads the certificate back, lists the containers.
 *
 *   skf-demo [--no-init] [PIN]
 *
 * PIN defaults to the user PIN that an initialised token starts with.
 * Written against skfapi.h only; the certificate is made with OpenSSL. */
#include <openssl/evp.h>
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

int main(int argc, char** argv) {
    int doInit = 1;
    const char* pin = INITIAL_USER_PIN;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-init") == 0)
            doInit = 0;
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
