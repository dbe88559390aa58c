// Small PKCS#11 client for the real-client tests: what pkcs11-tool cannot ask
// for (SM2 key pairs by the vendor mechanism, an SM2 key made elsewhere
// brought in with C_CreateObject, SM2 signatures, the SM2 public key as PEM) and storing a certificate through the SKF exports of the same
// library. The module comes from $P11_MODULE, the PIN from $P11_PIN.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "p11_module.h"
#include "skfapi.h"

using p11t::Bytes;

namespace {

// Vendor mechanism number passed to C_GenerateKeyPair in Sm2KeyGen; the next one is passed to
// C_SignInit in Sm2Sign.
constexpr CK_MECHANISM_TYPE kSm2KeyGen = 0x80000080UL;
constexpr CK_MECHANISM_TYPE kSm2Sign = 0x80000081UL;

// Returns 1 so that callers can return it straight out of main as the exit status; rv defaults to
// 0 for failures that are not PKCS#11 calls, such as file or OpenSSL errors.
int Fail(const char* what, CK_RV rv = 0) {
    std::fprintf(stderr, "p11client: %s failed (rv=%#lx)\n", what, rv);
    return 1;
}

// Reads the whole file as raw bytes; it fails only when the file cannot be opened, so an empty
// file yields an empty buffer and true.
bool ReadFile(const char* path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Reports success only if the stream is still good after the write, which covers both a failed
// open and a short write.
bool WriteFile(const char* path, const Bytes& b) {
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(o);
}

// The string's bytes without the terminating NUL become CKA_ID, so the same ID argument given to
// sm2-keygen and sm2-sign matches the same objects.
Bytes IdOf(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Each command builds its own Session, so the module is initialized and finalized once per
// command; rv holds the first failing call, and callers must check it before using h.
struct Session {
    CK_FUNCTION_LIST* f;
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = CKR_OK;
    explicit Session(CK_FUNCTION_LIST* fl) : f(fl) {
        CK_SLOT_ID slot = 0;
        // Room for a single slot, so the session opens on the first slot that has a token present.
        CK_ULONG n = 1;
        if ((rv = f->C_Initialize(nullptr)) != CKR_OK) return;
        if ((rv = f->C_GetSlotList(CK_TRUE, &slot, &n)) != CKR_OK || n == 0) {
            // A successful call that finds no slot is turned into a failure so the caller does not
            // open a session on slot 0.
            if (rv == CKR_OK) rv = CKR_SLOT_ID_INVALID;
            return;
        }
        if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h)) != CKR_OK) return;
        // Without P11_PIN no login is attempted and rv stays CKR_OK.
        const char* pin = std::getenv("P11_PIN");
        if (pin)
            rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
    }
    // h is nonzero only if C_OpenSession succeeded, so only an opened session is closed.
    ~Session() {
        if (h) f->C_CloseSession(h);
        f->C_Finalize(nullptr);
    }
};

// The public template has three attributes and the private one has two; the counts passed to
// C_GenerateKeyPair must match. The new handles are dropped because later commands find the keys
// again by CKA_ID.
int Sm2KeyGen(CK_FUNCTION_LIST* f, const char* id, const char* label) {
    Session s(f);
    if (s.rv != CKR_OK) return Fail("session", s.rv);
    CK_BBOOL yes = CK_TRUE;
    Bytes idb = IdOf(id);
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                          {CKA_ID, idb.data(), idb.size()},
                          {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, idb.data(), idb.size()}};
    CK_MECHANISM m = {kSm2KeyGen, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hk = 0;
    const CK_RV rv = f->C_GenerateKeyPair(s.h, &m, pub, 3, pri, 2, &hp, &hk);
    return rv == CKR_OK ? 0 : Fail("C_GenerateKeyPair", rv);
}

// An SM2 private key (DER, as OpenSSL writes it) as a token object.
int Sm2Import(CK_FUNCTION_LIST* f, const char* id, const char* label, const char* keyPath) {
    Bytes der;
    if (!ReadFile(keyPath, &der)) return Fail("reading the key");
    const unsigned char* p = der.data();
    // OpenSSL detects the key type from the DER; p is advanced past the parsed bytes.
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    BIGNUM* bn = nullptr;
    Bytes d(32);
    // The private scalar is written big-endian and left-padded to exactly 32 bytes; BN_bn2binpad
    // returns -1 if it needs more, which makes ok false. For example, a 31-byte scalar gets one
    // leading zero byte.
    const bool ok = k && EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1 &&
                    BN_bn2binpad(bn, d.data(), 32) == 32;
    // Both frees run on success and failure alike; BN_clear_free also wipes the scalar's memory.
    BN_clear_free(bn);
    EVP_PKEY_free(k);
    if (!ok) return Fail("decoding the key");
    // The session is opened only after the key decodes, so a bad key file never touches the token.
    Session s(f);
    if (s.rv != CKR_OK) return Fail("session", s.rv);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    // These bytes are passed unchanged as CKA_EC_PARAMS.
    unsigned char params[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    Bytes idb = IdOf(id);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_ID, idb.data(), idb.size()},
                        {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                        {CKA_EC_PARAMS, params, sizeof params},
                        {CKA_VALUE, d.data(), d.size()}};
    CK_OBJECT_HANDLE h = 0;
    // 7 is the number of entries in t.
    const CK_RV rv = f->C_CreateObject(s.h, t, 7, &h);
    // The copied private scalar is wiped whatever C_CreateObject returned.
    OPENSSL_cleanse(d.data(), d.size());
    return rv == CKR_OK ? 0 : Fail("C_CreateObject", rv);
}

int Sm2Sign(CK_FUNCTION_LIST* f, const char* id, const char* in, const char* out) {
    Bytes data;
    if (!ReadFile(in, &data)) return Fail("reading the data");
    Session s(f);
    if (s.rv != CKR_OK) return Fail("session", s.rv);
    // Looks up the private key by class and CKA_ID; 0 means no match.
    const CK_OBJECT_HANDLE key = p11t::FindOne(f, s.h, CKO_PRIVATE_KEY, IdOf(id));
    if (!key) return Fail("finding the key");
    CK_MECHANISM m = {kSm2Sign, nullptr, 0};
    CK_RV rv = f->C_SignInit(s.h, &m, key);
    if (rv != CKR_OK) return Fail("C_SignInit", rv);
    // 128 bytes is the room offered; C_Sign stores the real signature length in n, and the resize
    // trims the buffer to it.
    Bytes sig(128);
    CK_ULONG n = sig.size();
    rv = f->C_Sign(s.h, data.data(), data.size(), sig.data(), &n);
    if (rv != CKR_OK) return Fail("C_Sign", rv);
    sig.resize(n);
    return WriteFile(out, sig) ? 0 : Fail("writing the signature");
}

int PublicPem(CK_FUNCTION_LIST* f, const char* id, const char* out) {
    Session s(f);
    if (s.rv != CKR_OK) return Fail("session", s.rv);
    const CK_OBJECT_HANDLE key = p11t::FindOne(f, s.h, CKO_PUBLIC_KEY, IdOf(id));
    if (!key) return Fail("finding the key");
    const Bytes point = p11t::Attr(f, s.h, key, CKA_EC_POINT);
    // DER OCTET STRING 04 41 around the uncompressed point.
    if (point.size() != 67 || point[0] != 0x04 || point[1] != 0x41) return Fail("reading CKA_EC_POINT");
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // Skipping the two header bytes leaves the 65-byte uncompressed point that OpenSSL expects as
    // the public key.
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data() + 2, 65);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* pkey = nullptr;
    // ok is set only when the context exists and both fromdata steps succeed.
    int ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
    if (ok) {
        // The output file is created only after the key was built, so a decoding failure leaves no
        // empty file behind.
        FILE* fp = std::fopen(out, "w");
        ok = fp && PEM_write_PUBKEY(fp, pkey) == 1;
        if (fp) std::fclose(fp);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return ok ? 0 : Fail("writing the public key");
}

// Through the SKF exports: the first token, application QXKEY, the container, the certificate.
int StoreCert(p11t::Module& mod, const char* container, int signFlag, const char* certPath) {
    Bytes cert;
    if (!ReadFile(certPath, &cert)) return Fail("reading the certificate");
    // The SKF functions are looked up in the same loaded library at run time rather than linked
    // in.
    auto enumDev = reinterpret_cast<decltype(&SKF_EnumDev)>(mod.Symbol("SKF_EnumDev"));
    auto connect = reinterpret_cast<decltype(&SKF_ConnectDev)>(mod.Symbol("SKF_ConnectDev"));
    auto disconnect = reinterpret_cast<decltype(&SKF_DisConnectDev)>(mod.Symbol("SKF_DisConnectDev"));
    auto openApp = reinterpret_cast<decltype(&SKF_OpenApplication)>(mod.Symbol("SKF_OpenApplication"));
    auto closeApp = reinterpret_cast<decltype(&SKF_CloseApplication)>(mod.Symbol("SKF_CloseApplication"));
    auto verify = reinterpret_cast<decltype(&SKF_VerifyPIN)>(mod.Symbol("SKF_VerifyPIN"));
    auto openCont = reinterpret_cast<decltype(&SKF_OpenContainer)>(mod.Symbol("SKF_OpenContainer"));
    auto closeCont = reinterpret_cast<decltype(&SKF_CloseContainer)>(mod.Symbol("SKF_CloseContainer"));
    auto import = reinterpret_cast<decltype(&SKF_ImportCertificate)>(mod.Symbol("SKF_ImportCertificate"));
    // Returns before touching the device if any of these exports is missing.
    if (!enumDev || !connect || !openApp || !verify || !openCont || !import) return Fail("finding the SKF exports");
    // SKF_EnumDev fills a list of device names; passing names itself connects to the first one.
    char names[1024] = {0};
    ULONG size = sizeof names;
    // An empty list counts as failure, just like an error code.
    if (enumDev(TRUE, names, &size) != SAR_OK || !names[0]) return Fail("SKF_EnumDev");
    DEVHANDLE dev = nullptr;
    if (connect(names, &dev) != SAR_OK) return Fail("SKF_ConnectDev");
    char app[] = "QXKEY";
    HAPPLICATION hApp = nullptr;
    HCONTAINER hCont = nullptr;
    int rc = 0;
    ULONG retry = 0;
    const char* pin = std::getenv("P11_PIN");
    // Copied into a writable string because the SKF calls take char*; an unset P11_PIN gives an
    // empty PIN.
    std::string pinText = pin ? pin : "";
    std::string name = container;
    // Each step runs only if the previous one succeeded; rc keeps the first failure, and the
    // cleanup below closes whatever was opened, in reverse order.
    if (openApp(dev, app, &hApp) != SAR_OK) {
        rc = Fail("SKF_OpenApplication");
    } else if (verify(hApp, 1, &pinText[0], &retry) != SAR_OK) {
        rc = Fail("SKF_VerifyPIN");
    } else if (openCont(hApp, &name[0], &hCont) != SAR_OK) {
        rc = Fail("SKF_OpenContainer");
    } else if (import(hCont, signFlag ? TRUE : FALSE, cert.data(), static_cast<ULONG>(cert.size())) != SAR_OK) {
        rc = Fail("SKF_ImportCertificate");
    }
    if (hCont) closeCont(hCont);
    if (hApp) closeApp(hApp);
    disconnect(dev);
    return rc;
}

}  // namespace

// Exit status is 2 for usage errors, 1 for failures and 0 for success; each command also requires
// its exact argument count.
int main(int argc, char** argv) {
    const char* path = std::getenv("P11_MODULE");
    if (!path || argc < 2) {
        std::fprintf(stderr,
                     "usage: P11_MODULE=lib P11_PIN=pin p11client sm2-keygen ID LABEL | sm2-import ID LABEL KEY.der |"
                     " sm2-sign ID IN SIG |"
                     " pubkey-pem ID OUT | store-cert CONTAINER SIGN(1|0) CERT.der\n");
        return 2;
    }
    p11t::Module mod(path);
    if (!mod.get()) {
        std::fprintf(stderr, "p11client: cannot load the module: %s\n", mod.Error().c_str());
        return 1;
    }
    const std::string cmd = argv[1];
    if (cmd == "sm2-keygen" && argc == 4) return Sm2KeyGen(mod.get(), argv[2], argv[3]);
    if (cmd == "sm2-import" && argc == 5) return Sm2Import(mod.get(), argv[2], argv[3], argv[4]);
    if (cmd == "sm2-sign" && argc == 5) return Sm2Sign(mod.get(), argv[2], argv[3], argv[4]);
    if (cmd == "pubkey-pem" && argc == 4) return PublicPem(mod.get(), argv[2], argv[3]);
    // StoreCert gets the Module itself rather than its function list because it needs other
    // exported symbols.
    if (cmd == "store-cert" && argc == 5) return StoreCert(mod, argv[2], std::atoi(argv[3]), argv[4]);
    std::fprintf(stderr, "p11client: bad arguments\n");
    return 2;
}
