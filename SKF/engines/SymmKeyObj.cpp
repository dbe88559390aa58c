// Host key objects (SM4, DES, triple DES) and the shared mode engine.
#include "SymmKeyObj.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "KeyFactory.h"
#include "SKFFrame.h"

// Key and block lengths are fixed by each subclass: SM4 uses 16 and 16, DES 8 and 8, triple DES 24
// and 8, and the token objects 16 and 16.
CSymmKeyObj::CSymmKeyObj(unsigned int ulKeyLen, unsigned int ulBlockLen)
    : m_ulKeyLen(ulKeyLen), m_ulBlockLen(ulBlockLen) {}

// The destructor frees the padding object and wipes the key and IV, so neither stays in freed
// memory.
CSymmKeyObj::~CSymmKeyObj() {
    delete m_pPad;
    memset(m_bKey, 0, sizeof m_bKey);
    memset(m_bIV, 0, sizeof m_bIV);
}

namespace {
// Session keys come from the kernel's generator.
bool SymmRandomBytes(unsigned char* pb, unsigned int n) {
    // getrandom may return fewer bytes than asked, so the loop continues from the offset reached.
    // A zero or negative return ends it as a failure.
    unsigned int done = 0;
    while (done < n) {
        ssize_t r = getrandom(pb + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<unsigned int>(r);
    }
    return true;
}
}  // namespace

unsigned int CSymmKeyObj::GenKey(unsigned char* pbKey, unsigned int* pulKeyLen) {
    // A null pointer or a capacity below the key length is refused before any random bytes are
    // drawn. On success the length is set to exactly m_ulKeyLen.
    if (!pbKey || !pulKeyLen || *pulKeyLen < m_ulKeyLen) return SYMM_ERR_BUFFER;
    if (!SymmRandomBytes(m_bKey, m_ulKeyLen)) return SYMM_ERR_KEY;
    memcpy(pbKey, m_bKey, m_ulKeyLen);
    *pulKeyLen = m_ulKeyLen;
    return SYMM_OK;
}

// This returns 0 until Init has created a padding object.
unsigned int CSymmKeyObj::GetOutLen(unsigned int ulInLen) { return m_pPad ? m_pPad->GetOutputLen(ulInLen) : 0; }

unsigned int CSymmKeyObj::GetFinalMaxLenAfter(unsigned int ulInLen) const {
    if (!m_pPad) return 0;
    // For encryption with pad type 1, the bound is one whole block. Otherwise it is whatever the
    // padding object would still hold after ulInLen more bytes.
    if (m_ulDirection == SYMM_ENCRYPT && m_ulPadType == 1) return m_ulBlockLen;
    return m_pPad->BufferedAfter(ulInLen);
}

void CSymmKeyObj::SetKeyValue(unsigned char* pbKey, unsigned int) {
    // Exactly m_ulKeyLen bytes are copied and the length argument is ignored, so pbKey must hold
    // at least the object's key length.
    if (pbKey) memcpy(m_bKey, pbKey, m_ulKeyLen);
}

bool CSymmKeyObj::ModeAccepted(unsigned char bMode) const {
    // The base class accepts ECB, CBC and CFB. OFB, like any other value, makes Init fail with
    // SYMM_ERR_MODE.
    return bMode == SYMM_MODE_ECB || bMode == SYMM_MODE_CBC || bMode == SYMM_MODE_CFB;
}

unsigned int CSymmKeyObj::Init(void*, unsigned int ulDirection, unsigned int ulPadType, unsigned char bMode,
                               unsigned char* pbIV) {
    SkfLog(4, "%s::Init start...\n", m_szName);
    // Mode, direction and IV are stored before the mode check, so even a refused mode overwrites
    // them. Any nonzero ulDirection counts as decryption.
    m_bMode = bMode;
    m_ulDirection = ulDirection ? SYMM_DECRYPT : SYMM_ENCRYPT;
    memset(m_bIV, 0, sizeof m_bIV);
    // pbIV must hold m_ulBlockLen bytes. Without an IV the register stays cleared by the memset
    // above.
    if (pbIV) memcpy(m_bIV, pbIV, m_ulBlockLen);
    if (!ModeAccepted(bMode)) return SYMM_ERR_MODE;
    // Any padding object from an earlier Init is replaced, so a key object can be initialised
    // again for a new message.
    delete m_pPad;
    m_pPad = CKeyFactory::GetInstance()->CreatePadObj(ulPadType);
    if (!m_pPad) {
        // Only the SM4 object (key type 17) logs this failure.
        if (GetKeyType() == 17) SkfLog(4, "new pad obj err\n");
        return SYMM_ERR_NOPAD;
    }
    m_ulPadType = ulPadType;
    unsigned int rv = m_pPad->Init(m_ulDirection, m_ulBlockLen);
    if (rv) return rv;
    // The schedule is built last because SM4's schedule reads the mode, direction and IV stored
    // above.
    rv = Schedule();
    if (rv) return rv;
    SkfLog(4, "%s::Init end...\n", m_szName);
    return SYMM_OK;
}

// Only whole blocks are processed; a trailing partial block in ulLen is ignored. In CBC the IV
// register carries the chaining from call to call, so successive Update calls continue one stream.
unsigned int CSymmKeyObj::Blocks(const unsigned char* pbIn, unsigned int ulLen, unsigned char* pbOut) {
    const unsigned int b = m_ulBlockLen;
    const bool enc = m_ulDirection == SYMM_ENCRYPT;
    unsigned char x[SYMM_MAX_BLOCK], k[SYMM_MAX_BLOCK];
    for (unsigned int off = 0; off + b <= ulLen; off += b) {
        const unsigned char* in = pbIn + off;
        unsigned char* out = pbOut + off;
        unsigned int rv = SYMM_OK;
        switch (m_bMode) {
            case SYMM_MODE_ECB:
                rv = Block(enc, in, out);
                break;
            case SYMM_MODE_CBC:
                if (enc) {
                    for (unsigned int i = 0; i < b; ++i) x[i] = in[i] ^ m_bIV[i];
                    rv = Block(true, x, out);
                    if (!rv) memcpy(m_bIV, out, b);
                } else {
                    // The ciphertext is saved before deciphering because out may alias in. The
                    // saved copy becomes the next register.
                    memcpy(x, in, b);
                    rv = Block(false, in, k);
                    if (!rv) {
                        for (unsigned int i = 0; i < b; ++i) out[i] = k[i] ^ m_bIV[i];
                        memcpy(m_bIV, x, b);
                    }
                }
                break;
            case SYMM_MODE_CFB:
                // Full-block feedback: the register is always enciphered and
                // the ciphertext feeds back, so decryption inverts encryption.
                memcpy(x, in, b);
                rv = Block(true, m_bIV, k);
                if (!rv) {
                    for (unsigned int i = 0; i < b; ++i) out[i] = x[i] ^ k[i];
                    // The next register is always ciphertext: the output when encrypting, and the
                    // saved input when decrypting.
                    memcpy(m_bIV, enc ? out : x, b);
                }
                break;
            default:
                rv = SYMM_ERR_BUFFER;
        }
        // The scratch blocks are wiped on every exit because they held plaintext or keystream.
        if (rv) {
            memset(x, 0, sizeof x);
            memset(k, 0, sizeof k);
            return rv;
        }
    }
    memset(x, 0, sizeof x);
    memset(k, 0, sizeof k);
    return SYMM_OK;
}

unsigned int CSymmKeyObj::Update(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                                 unsigned int* pulOutLen) {
    if (!pulOutLen) return SYMM_ERR_BUFFER;
    if (!m_pPad) return SYMM_ERR_NOPAD;
    // A null pbOut is a length query answered by GetOutLen. Capacity is checked before the padding
    // object is touched, so a refused call leaves the buffered bytes as they were.
    if (!pbOut) {
        *pulOutLen = GetOutLen(ulInLen);
        return SYMM_OK;
    }
    if (ulInLen && !pbIn) return SYMM_ERR_BUFFER;
    const unsigned int need = GetOutLen(ulInLen);
    if (*pulOutLen < need) return SYMM_ERR_BUFFER;
    // The work buffer holds the new input plus 20 spare bytes, room for a 16-byte block the
    // padding object may still hold.
    std::vector<unsigned char> work(static_cast<size_t>(ulInLen) + 20);
    unsigned int workLen = static_cast<unsigned int>(work.size());
    unsigned int rv = m_pPad->Update(pbIn, ulInLen, work.data(), &workLen);
    // The padding object releases only whole blocks into work, and these are enciphered straight
    // into pbOut. The rest stays buffered for later calls.
    if (rv == SYMM_OK && workLen) rv = Blocks(work.data(), workLen, pbOut);
    if (workLen) memset(work.data(), 0, workLen);
    if (rv) return rv;
    *pulOutLen = workLen;
    SkfLog(4, "%s::Update end...\n", m_szName);
    return SYMM_OK;
}

unsigned int CSymmKeyObj::Final(unsigned char* pbOut, unsigned int* pulOutLen) {
    if (!pulOutLen) return SYMM_ERR_BUFFER;
    if (!m_pPad) return SYMM_ERR_NOPAD;
    const bool enc = m_ulDirection == SYMM_ENCRYPT;
    // The padding object's final bytes land in blk, which has room for two maximum-size blocks.
    unsigned char blk[2 * SYMM_MAX_BLOCK] = {0};
    unsigned int len = sizeof blk;
    unsigned int rv = m_pPad->Final(blk, &len);
    if (rv) return rv;
    // When nothing is left, the result is success with length 0 and pbOut is not touched.
    if (len == 0) {
        *pulOutLen = 0;
        return SYMM_OK;
    }
    unsigned int outLen = len;
    // Leftover bytes that are not whole blocks fail. For example, 5 bytes left on DES with no
    // padding give SYMM_ERR_BUFFER when encrypting and SYMM_ERR_NOPAD when decrypting.
    if (len % m_ulBlockLen) {
        // A remainder without padding cannot be processed.
        rv = enc ? SYMM_ERR_BUFFER : SYMM_ERR_NOPAD;
    } else {
        rv = Blocks(blk, len, blk);
        // A decryption failure takes m_ulFinalDecryptErr: SYMM_ERR_NOPAD for SM4, SYMM_ERR_BUFFER
        // for the others.
        if (rv) rv = enc ? SYMM_ERR_BUFFER : m_ulFinalDecryptErr;
        // Padding is stripped in place and outLen shrinks. With PKCS#5, a 16-byte block ending in
        // four 0x04 bytes leaves 12 bytes.
        if (!rv && !enc && m_pPad->RemovePad(blk, len, blk, &outLen)) rv = SYMM_ERR_KEY;
    }
    if (!rv) {
        // A null or short buffer gets the needed length and SYMM_ERR_BUFFER.
        if (!pbOut || *pulOutLen < outLen) {
            *pulOutLen = outLen;
            rv = SYMM_ERR_BUFFER;
        } else {
            memcpy(pbOut, blk, outLen);
            *pulOutLen = outLen;
        }
    }
    // blk is wiped on every path, success or failure.
    memset(blk, 0, sizeof blk);
    return rv;
}

// ---- SM4 ----

CSM4Obj::CSM4Obj() : CSymmKeyObj(16, 16) {
    m_szName = "CSM4Obj";
    // An SM4 block failure in Final while decrypting is reported as SYMM_ERR_NOPAD.
    m_ulFinalDecryptErr = SYMM_ERR_NOPAD;
}

CSM4Obj::~CSM4Obj() { memset(&m_ctx, 0, sizeof m_ctx); }

bool CSM4Obj::ModeAccepted(unsigned char bMode) const {
    // SM4 accepts only ECB and CBC; CFB is refused here even though the base class accepts it.
    if (bMode == SYMM_MODE_ECB || bMode == SYMM_MODE_CBC) return true;
    SkfLog(4, "do not support mode[%d]\n", bMode);
    return false;
}

unsigned int CSM4Obj::Schedule() {
    // The mode and IV go into the sm4 context, so chaining happens inside it rather than in m_bIV.
    int rv = sm4_key(&m_ctx, m_ulDirection == SYMM_DECRYPT ? SM4_DECRYPT : SM4_ENCRYPT, m_bKey, m_bMode, m_bIV);
    if (rv) {
        SkfLog(4, "sm4_key err[%#x]\n", static_cast<unsigned>(rv));
        return SYMM_ERR_KEY;
    }
    return SYMM_OK;
}

// This is never reached through the overridden Blocks, which hands the whole run to sm4_enc or
// sm4_dec.
unsigned int CSM4Obj::Block(bool, const unsigned char*, unsigned char*) { return SYMM_ERR_BUFFER; }

unsigned int CSM4Obj::Blocks(const unsigned char* pbIn, unsigned int ulLen, unsigned char* pbOut) {
    // The whole run is processed in one call, which returns SYMM_ERR_SM4UPDATE on failure.
    int rv = m_ulDirection == SYMM_DECRYPT ? sm4_dec(&m_ctx, pbIn, ulLen, pbOut) : sm4_enc(&m_ctx, pbIn, ulLen, pbOut);
    return rv ? SYMM_ERR_SM4UPDATE : SYMM_OK;
}

// ---- DES and triple DES (libtomcrypt) ----

CDesObj::CDesObj() : CSymmKeyObj(8, 8) { m_szName = "CDesObj"; }
CDesObj::~CDesObj() {
    // The schedule is released through libtomcrypt before its memory is wiped.
    des_done(&m_sk);
    memset(&m_sk, 0, sizeof m_sk);
}

// The DES schedule is built from the 8-byte key; 0 asks libtomcrypt for its default number of
// rounds.
unsigned int CDesObj::Schedule() { return des_setup(m_bKey, 8, 0, &m_sk) == CRYPT_OK ? SYMM_OK : SYMM_ERR_KEY; }

unsigned int CDesObj::Block(bool bEncrypt, const unsigned char* pbIn, unsigned char* pbOut) {
    int rv = bEncrypt ? des_ecb_encrypt(pbIn, pbOut, &m_sk) : des_ecb_decrypt(pbIn, pbOut, &m_sk);
    return rv == CRYPT_OK ? SYMM_OK : SYMM_ERR_BUFFER;
}

C3DesObj::C3DesObj() : CSymmKeyObj(24, 8) { m_szName = "C3DesObj"; }
C3DesObj::~C3DesObj() {
    des3_done(&m_sk);
    memset(&m_sk, 0, sizeof m_sk);
}

// The triple DES schedule is built from the full 24-byte key with libtomcrypt's default rounds.
unsigned int C3DesObj::Schedule() { return des3_setup(m_bKey, 24, 0, &m_sk) == CRYPT_OK ? SYMM_OK : SYMM_ERR_KEY; }

unsigned int C3DesObj::Block(bool bEncrypt, const unsigned char* pbIn, unsigned char* pbOut) {
    int rv = bEncrypt ? des3_ecb_encrypt(pbIn, pbOut, &m_sk) : des3_ecb_decrypt(pbIn, pbOut, &m_sk);
    return rv == CRYPT_OK ? SYMM_OK : SYMM_ERR_BUFFER;
}
