/*
 * Builds cipher, padding and hash objects from their identifiers through one process-wide
 * instance, created on first use under a mutex. A cipher identifier must have an accepted mode in
 * its low byte and a known family in the higher bits. Hash objects run on the host or on the
 * token, depending on the COS version. Every allocation uses nothrow, so running out of memory
 * looks like an unknown identifier.
 */
#include "KeyFactory.h"

#include <mutex>
#include <new>

#include "SKFFrame.h"

namespace {
// Guards creating and deleting the singleton; the pointer returned is used outside the lock.
std::mutex g_factoryLock;
CKeyFactory* g_factory = nullptr;

bool ModeOk(unsigned int ulAlgID) {
    // Example: 0x402 has mode 2, which is accepted, and family 0x400, so it is SM4 with a 16-byte
    // key.
    unsigned int mode = ulAlgID & 0xFFu;
    return mode == 1 || mode == 2 || mode == 4 || mode == 8;
}
}  // namespace

CKeyFactory* CKeyFactory::GetInstance() {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    if (!g_factory) g_factory = new CKeyFactory();
    return g_factory;
}

void CKeyFactory::DeleteInstance() {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    delete g_factory;
    g_factory = nullptr;
}

unsigned int CKeyFactory::KeyLenOf(unsigned int ulAlgID) {
    if (!ModeOk(ulAlgID)) return 0;
    // Masking keeps every bit above the low byte, so 0x1801 gives 0x1800, which is not a known
    // family, and returns 0.
    switch (ulAlgID & ~0xFFu) {
        case 0x100:
        case 0x200:
        case 0x400:
            return 16;
        case 0x800:
            return 8;
        case 0x1000:
            return 24;
        default:
            return 0;
    }
}

CSymmKeyObj* CKeyFactory::CreateSymmKeyObj(unsigned int ulAlgID) {
    if (!ModeOk(ulAlgID)) return nullptr;
    switch (ulAlgID & ~0xFFu) {
        case 0x100:
            return new (std::nothrow) CSM1Obj();
        case 0x200:
            return new (std::nothrow) CSSF33Obj();
        case 0x400:
            return new (std::nothrow) CSM4Obj();
        case 0x800:
            return new (std::nothrow) CDesObj();
        case 0x1000:
            return new (std::nothrow) C3DesObj();
        default:
            return nullptr;
    }
}

CPadObj* CKeyFactory::CreatePadObj(unsigned int ulPadType) {
    // Padding types other than none and PKCS#5 give null.
    if (ulPadType == SYMM_PAD_NONE) return new (std::nothrow) CNoPadObj();
    if (ulPadType == SYMM_PAD_PKCS5) return new (std::nothrow) CPKCS5PadObj();
    return nullptr;
}

CHashObject* CKeyFactory::CreateHashObj(unsigned int ulAlgID, unsigned int ulCOSVersion, void* hDev) {
    // COS version 64 is the threshold: 63 and below hash on the host, 64 and above on the token.
    const bool onToken = ulCOSVersion >= 64;
    SkfLog(4, "CreateHashObj ulIsSoft is %d\n", onToken ? 1 : 0);
    if (!onToken) {
        switch (ulAlgID) {
            case HASH_ALG_SM3:
                return new (std::nothrow) CSM3Obj();
            case HASH_ALG_SHA1:
                return new (std::nothrow) CSHA1Obj();
            case HASH_ALG_SHA256:
                return new (std::nothrow) CSHA256Obj();
            default:
                return nullptr;
        }
    }
    unsigned char engine;
    // Maps the SKF hash identifier to the token's engine code, the same mapping as the CDevHashObj
    // constructor.
    switch (ulAlgID) {
        case HASH_ALG_SM3:
            engine = 4;
            break;
        case HASH_ALG_SHA1:
            engine = 0;
            break;
        case HASH_ALG_SHA256:
            engine = 1;
            break;
        default:
            return nullptr;
    }
    SkfLog(4, "new CDevHashObj...\n");
    return new (std::nothrow) CDevHashObj(static_cast<tagDEVICE*>(hDev), engine);
}
