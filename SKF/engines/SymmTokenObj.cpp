// SM1 and SSF33: the token computes each block; the chaining stays here.
#include <cstdio>
#include <cstring>

#include "SKFFrame.h"
#include "SymmKeyObj.h"

namespace {
// This is the capacity of the APDU text buffers; each array adds one byte for the terminator.
constexpr unsigned int kApduText = 2048;

// The function writes 2n uppercase hex digits and a terminator, so sz needs 2n + 1 bytes.
void ToHex(const unsigned char* pb, unsigned int n, char* sz) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < n; ++i) {
        sz[2 * i] = digits[pb[i] >> 4];
        sz[2 * i + 1] = digits[pb[i] & 15];
    }
    sz[2 * n] = '\0';
}

// Any character that is not a hex digit gives -1, which lets the caller reject a malformed reply.
int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

unsigned int CTokenSymmObj::Init(void* hDev, unsigned int ulDirection, unsigned int ulPadType, unsigned char bMode,
                                 unsigned char* pbIV) {
    // The device is kept so that Block can reach the token; it is stored before the base Init
    // runs.
    m_hDev = static_cast<tagDEVICE*>(hDev);
    return CSymmKeyObj::Init(hDev, ulDirection, ulPadType, bMode, pbIV);
}

// Each block takes two exchanges. The command must end with 61xx, meaning xx bytes are waiting,
// and GET RESPONSE must then end with 9000. For example, status 0x6111 leads to "00C0000011",
// which fetches 17 bytes: a length byte and a 16-byte block.
unsigned int CTokenSymmObj::Block(bool bEncrypt, const unsigned char* pbIn, unsigned char* pbOut) {
    if (!m_hDev) return SYMM_ERR_SM4UPDATE;
    char cmd[kApduText + 1];
    char reply[kApduText + 1];
    Command(bEncrypt, pbIn, cmd, sizeof cmd);
    unsigned int sw = 0;
    // The transaction is held across both APDUs, so no other exchange runs between the command and
    // its GET RESPONSE.
    CBSPTransaction tx(m_hDev, 300000);
    if (!tx.ok()) return SYMM_ERR_SM4UPDATE;
    int n = FSP_XSendAPDU(m_hDev, cmd, reply, &sw);
    memset(cmd, 0, sizeof cmd);  // held the key
    if (n < 0 || (sw & 0xFF00u) != 0x6100u) return SYMM_ERR_SM4UPDATE;
    snprintf(cmd, sizeof cmd, "00C00000%02X", sw & 0xFFu);
    n = FSP_XSendAPDU(m_hDev, cmd, reply, &sw);
    if (n < 0 || sw != 0x9000u) {
        if (GetKeyType() == 7)
            SkfLog(1, "get sm1 calc result err[%#x] ulSW=[%#x]", static_cast<unsigned>(n < 0 ? -n : 0), sw);
        return SYMM_ERR_TOKEN_SW;
    }
    // A length byte, then the block.
    if (static_cast<unsigned int>(n) != m_ulBlockLen + 1 || strlen(reply) < 2 * (m_ulBlockLen + 1u))
        return SYMM_ERR_TOKEN_LEN;
    // The first reply byte must equal the block length; only then are the following hex pairs
    // decoded into pbOut.
    int len = HexVal(reply[0]) * 16 + HexVal(reply[1]);
    if (len != static_cast<int>(m_ulBlockLen)) return SYMM_ERR_TOKEN_LEN;
    for (unsigned int i = 0; i < m_ulBlockLen; ++i) {
        int hi = HexVal(reply[2 + 2 * i]), lo = HexVal(reply[3 + 2 * i]);
        if (hi < 0 || lo < 0) return SYMM_ERR_TOKEN_LEN;
        pbOut[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    // The reply is wiped only after a successful decode, since it held the computed block.
    memset(reply, 0, sizeof reply);
    return SYMM_OK;
}

void CSM1Obj::Command(bool bEncrypt, const unsigned char* pbBlock, char* szCmd, unsigned int cap) {
    char key[2 * 16 + 1], auth[2 * 16 + 1], data[2 * SYMM_MAX_BLOCK + 1];
    const unsigned char zero[16] = {0};
    ToHex(m_bKey, 16, key);
    ToHex(zero, 16, auth);
    ToHex(pbBlock, m_ulBlockLen, data);
    // The command is E0A0 with P1 set to 0 to encrypt or 1 to decrypt. Lc is the block length plus
    // 33: 16 key bytes, 16 bytes of zeros in the auth field, one length byte, then the data. For a
    // 16-byte block, Lc is 0x31.
    snprintf(szCmd, cap, "E0A0%02X00%02X%s%s%02X%s", bEncrypt ? 0 : 1, m_ulBlockLen + 33, key, auth, m_ulBlockLen,
             data);
    memset(key, 0, sizeof key);
}

void CSSF33Obj::Command(bool bEncrypt, const unsigned char* pbBlock, char* szCmd, unsigned int cap) {
    char key[2 * 16 + 1], data[2 * SYMM_MAX_BLOCK + 1];
    ToHex(m_bKey, 16, key);
    ToHex(pbBlock, m_ulBlockLen, data);
    // The command is E088 with P1 set to 0 to encrypt or 1 to decrypt. Lc is the block length plus
    // 17: 16 key bytes and one length byte before the data. For a 16-byte block, Lc is 0x21.
    snprintf(szCmd, cap, "E088%02X00%02X%s%02X%s", bEncrypt ? 0 : 1, m_ulBlockLen + 17, key, m_ulBlockLen, data);
    memset(key, 0, sizeof key);
}
