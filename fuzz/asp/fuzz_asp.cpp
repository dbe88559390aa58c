// Feeds arbitrary token answers (response bytes and status words) to the
// command functions and the file service through the real message service.
// Every output buffer has exactly the size its function documents, so
// AddressSanitizer reports any write beyond it.
//
// Input: byte 0 picks the function, bytes 1..8 its parameters; the rest is a
// series of answers, each a 2-byte big-endian length and that many bytes
// (data then SW1 SW2). When the answers run out the transport fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ASP.h"
#include "FSPProvider.h"
#include "MSP.h"
#include "MSPProvider.h"
#include "TSPBase.h"

namespace {

// Device type that the fake transport reports.
constexpr unsigned kFuzzType = 77;

// Unread answer bytes of the current input. SendData takes no context argument, so they live in a
// global that each input resets.
struct Feed {
    const uint8_t* p = nullptr;
    size_t n = 0;
};
Feed g_feed;

class CFuzzTSP : public CTSPBase {
public:
    CFuzzTSP() { ADeviceType = kFuzzType; }
    bool Init() override { return true; }
    void DeInit() override {}
    int EnumDevices(char*) override { return 0; }
    void* OpenDevice(char*) override { return this; }
    void CloseDevice(void*) override {}
    // Each call takes a 2-byte big-endian length, reduced modulo TSP_FRAME_BUFFER + 1 so it never
    // exceeds the frame buffer, then clipped to what is left. Example: header 00 04 with 3 bytes
    // left copies 3 and returns 3. With fewer than 2 bytes left the call fails with -1.
    int SendData(void*, unsigned char*, unsigned long, unsigned char* pReturnData) override {
        if (g_feed.n < 2) return -1;
        size_t len = (size_t{g_feed.p[0]} << 8 | g_feed.p[1]) % (TSP_FRAME_BUFFER + 1);
        g_feed.p += 2;
        g_feed.n -= 2;
        if (len > g_feed.n) len = g_feed.n;
        std::memcpy(pReturnData, g_feed.p, len);
        g_feed.p += len;
        g_feed.n -= len;
        return static_cast<int>(len);
    }
};

// Opened once in LLVMFuzzerInitialize and shared by every input.
HTOKEN g_token = nullptr;

// Passed by address to the FSP functions in place of a device; only hToken is set.
struct FakeDevice {
    void* hToken;
};

// Zero-initialised in cases 18 and 19, where only the private key file IDs and the key lengths are
// filled in.
struct FakeContainer {
    void* hDevice;
    char szContainerName[65];
    uint8_t bSignPublicKeyFileID, bSignPrivateKeyFileID, bSignCertificateFileID;
    uint16_t wSignKeyLen;
    uint8_t bExchangePublicKeyFileID, bExchangePrivateKeyFileID, bExchangeCertificateFileID;
    uint16_t wExchangeKeyLen;
};

// Heap buffer of exactly n bytes (at least 1 so that the pointer is valid).
struct Buf {
    // size keeps the requested n even when it is 0 and the vector holds one byte, so a check
    // against size still allows nothing.
    explicit Buf(size_t n, uint8_t fill = 0xA5) : v(n ? n : 1, fill), size(n) {}
    unsigned char* p() { return v.data(); }
    std::vector<unsigned char> v;
    size_t size;
};

// The abort makes libFuzzer record the input as a crash.
void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Slot after the two real transports.
    for (int i = 0; i < MSP_TSP_SLOTS; ++i) {
        // The fake transport takes the first empty slot; the device is then opened through the
        // message service, and a failure aborts before any input runs.
        if (!msp.m_pTSPSet[i]) {
            msp.m_pTSPSet[i] = new CFuzzTSP();
            break;
        }
    }
    char dev[] = "fuzz77";
    g_token = MSP_OpenDevice(dev);
    if (!g_token) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs shorter than the selector and the 8 parameter bytes are ignored.
    if (size < 9) return 0;
    const uint8_t sel = data[0];
    const uint8_t* a = data + 1;  // 8 parameter bytes
    g_feed.p = data + 9;
    g_feed.n = size - 9;

    const HTOKEN h = g_token;
    Buf in(256);
    // Input pattern: byte i is (i * 7 + a[7]) mod 256.
    for (size_t i = 0; i < in.size; ++i) in.v[i] = static_cast<unsigned char>(i * 7 + a[7]);
    const size_t rsaLens[] = {64, 96, 128, 256};

    // Selectors 0..22 have their own cases (6/7 and 18/19 share one), and 23 falls to default.
    switch (sel % 24) {
    case 0: {
        Buf out(256);
        // The sentinel shows whether the function wrote a length at all; only a written length is
        // checked.
        ULONG len = 0x12345;
        // The OR with 1 keeps the file ID from being zero.
        ASP_SelectApp(h, static_cast<unsigned short>(a[0] << 8 | a[1] | 1), out.p(), &len);
        if (len != 0x12345) Check(len <= out.size);
        break;
    }
    case 1: {
        // A zero parameter becomes 1, so capacities run from 1 to 255.
        ULONG cap = a[0] ? a[0] : 1;
        Buf out(cap);
        ULONG len = cap;
        if (ASP_GetFileInfo(h, a[1] & 1, out.p(), &len) == 0x9000) Check(len <= cap);
        break;
    }
    case 2: {
        ULONG cap = a[0] ? a[0] : 1;
        Buf out(cap);
        ULONG len = cap;
        // The mask keeps the offset below 0x8000.
        if (ASP_ReadBinary(h, static_cast<unsigned short>(a[1] << 8 | a[2]) & 0x7FFF, out.p(),
                           &len) == 0x9000)
            Check(len <= cap);
        break;
    }
    case 3: {
        ULONG cap = a[0] ? a[0] : 1;
        Buf out(cap);
        ULONG len = cap;
        switch (a[1] % 7) {
        case 0: ASP_GetDeviceInfo(h, out.p(), &len); break;
        case 1: ASP_GetChipSN(h, out.p(), &len); break;
        case 2: ASP_GetDefaultPin(h, a[2] & 1, out.p(), &len); break;
        case 3: ASP_GetPinInfo(h, a[2] & 1, out.p(), &len); break;
        case 4: ASP_GetPicture(h, a[3], out.p(), &len); break;
        case 5: ASP_GenerateRandom(h, out.p(), &len); break;
        default: ASP_ReadRecord(h, a[3], a[4], out.p(), &len); break;
        }
        break;
    }
    case 4: {
        Buf out(a[0] ? a[0] : 1);
        ULONG len = static_cast<ULONG>(out.size);
        if (len <= 256) ASP_GetResponse(h, out.p(), &len);
        break;
    }
    case 5: {
        Buf out(512);
        ULONG len = 0;
        const ULONG bits[] = {15, 2048, 1024, 512};
        ASP_GenerateKeyPair(h, bits[a[0] & 3], 0x10, 0x11, out.p(), &len);
        break;
    }
    case 6: case 7: {
        // Input and output both have one of four sizes, chosen by a[0] & 3.
        const size_t n = rsaLens[a[0] & 3];
        Buf out(n);
        ULONG len = 0;
        const ULONG sw = sel % 24 == 6 ? ASP_RSAPriKeyOperate(h, 0x10, in.p(), n, out.p(), &len)
                                       : ASP_RSAPubKeyOperate(h, 0x11, in.p(), n, out.p(), &len);
        if (sw == 0x9000) Check(len <= n);
        break;
    }
    case 8: {
        Buf key(64);
        // Example: a[0] = 255 and a[1] = 1 give 511 % 400 = 111 message bytes and a capacity of
        // 207 to 210.
        const size_t n = (size_t{a[0]} << 1 | (a[1] & 1)) % 400;
        Buf msg(n);
        const ULONG cap = static_cast<ULONG>(n + 96 + (a[2] & 3));
        Buf out(cap);
        ULONG len = cap;
        if (ASP_ECC_AsyEncrypt(h, key.p(), 64, msg.p(), n, out.p(), &len) == 0x9000)
            Check(len <= cap);
        break;
    }
    case 9: {
        // The ciphertext runs from 96 to 495 bytes, and the output holds exactly 96 fewer.
        const size_t n = 96 + (size_t{a[0]} << 1 | (a[1] & 1)) % 400;
        Buf ct(n);
        Buf out(n - 96);
        ULONG len = 0;
        if (ASP_ECC_AsyDencrypt(h, 0x10, ct.p(), n, out.p(), &len) == 0x9000)
            Check(len <= n - 96);
        break;
    }
    case 10: {
        Buf out(64);
        ULONG len = 0;
        // An odd a[0] passes 32 input bytes; otherwise a null pointer with length 0.
        ASP_ECC_Sign(h, 0x10, (a[0] & 1) ? in.p() : nullptr, (a[0] & 1) ? 32 : 0, out.p(), &len);
        break;
    }
    case 11: {
        Buf z(32);
        ULONG len = 0;
        // The input length runs from 1 to 32.
        ASP_ECC_GetZ(h, 0x11, in.p(), 1 + a[0] % 32, z.p(), &len);
        unsigned char alg = 0;
        ASP_GetAlgIDByKeyID(h, 0x30 | (a[1] & 0x0F), &alg);
        unsigned char st = 0;
        ASP_GetCurrentSafeState(h, &st);
        break;
    }
    case 12: {
        const size_t n = 1 + a[0] % 200;
        Buf out(n);
        ULONG len = 0;
        Buf key(32);
        Buf iv(16);
        ASP_ECC_SM1Encrypt(h, a[1] % 5, key.p(), 32, in.p(), n, out.p(), &len, iv.p(), 16);
        break;
    }
    case 13: {
        Buf out(64);
        ULONG len = 0;
        // The final step is called before any update, with 0 to 63 input bytes; the update then
        // takes 0, 64, 128 or 192 bytes.
        ASP_DigestFinal(h, a[0], in.p(), a[1] % 64, out.p(), &len);
        ASP_DigestUpdate(h, a[0], in.p(), (a[2] % 4) * 64);
        break;
    }
    case 14: {
        const size_t n = 1 + a[0] % 222;
        Buf out(n);
        ULONG len = 0;
        Buf key(32);
        const ALGO_TYPE alg = static_cast<ALGO_TYPE>(a[1] % 6);
        const ULONG keyLens[] = {0, 16, 32, 8};
        // The key length may be 0, 8, 16 or 32 while the key buffer holds 32 bytes.
        ASP_SymmetricEncrypt(h, alg, 0x31, key.p(), keyLens[a[2] & 3], in.p(), n, out.p(), &len);
        break;
    }
    case 15: {
        char name[] = "A00000000301";
        Buf out(256);
        ULONG len = 0;
        ASP_SelectApp(h, name, out.p(), &len);
        break;
    }
    case 16: {
        FakeDevice dev{h};
        // A total of 0 is possible here, and the length must still be at most total afterwards
        // whatever the result.
        const unsigned int total = (size_t{a[0]} << 8 | a[1]) % 1200;
        Buf out(total);
        unsigned int len = total;
        FSP_ReadBinary(&dev, 0x0002, static_cast<unsigned short>(a[2] << 8 | a[3]) & 0x7FFF,
                       out.p(), &len);
        Check(len <= total);
        break;
    }
    case 17: {
        FakeDevice dev{h};
        // Unlike the read case, the write length runs from 1 to 600.
        const unsigned int total = 1 + (size_t{a[0]} << 8 | a[1]) % 600;
        Buf src(total);
        unsigned int len = total;
        FSP_WriteBinary(&dev, 0x0002, static_cast<unsigned short>(a[2] << 8 | a[3]) & 0x7FFF,
                        src.p(), &len);
        Check(len <= total);
        break;
    }
    case 18: case 19: {
        FakeDevice dev{h};
        FakeContainer c{};
        c.hDevice = &dev;
        c.bSignPrivateKeyFileID = 0x10;
        c.bExchangePrivateKeyFileID = 0x12;
        const uint16_t lens[] = {0, 15, 1024, 2048, 512, 256};
        // a[0] and a[1] pick key lengths for the sign and exchange keys independently.
        c.wSignKeyLen = lens[a[0] % 6];
        c.wExchangeKeyLen = lens[a[1] % 6];
        Buf out(256);
        unsigned int len = 256;
        if (sel % 24 == 18) {
            FSP_WaitForKeyPress(&c, 1 + (a[2] & 1), out.p(), &len);
        } else {
            // Bit 2 of a[3] gives an empty input; otherwise one of the four RSA lengths.
            const size_t n = (a[3] & 4) ? 0 : rsaLens[a[3] & 3];
            FSP_RSAPriKeyOperate(&c, 1 + (a[2] & 1), in.p(), static_cast<unsigned int>(n), out.p(),
                                 &len, nullptr);
        }
        Check(len <= 256);
        break;
    }
    case 20: {
        FakeDevice dev{h};
        _FILE_INFO info;
        FSP_GetFileInfo(&dev, a[0] & 1, &info);
        Buf pin(2);
        unsigned int len = 2;
        FSP_GetPinInfo(&dev, 0, pin.p(), &len);
        break;
    }
    case 21: {
        FakeDevice dev{h};
        FSP_DigestUpdate(&dev, a[0], in.p(), (a[1] & 1) ? 256 : 128);
        Buf out(64);
        unsigned int len = 0;
        FSP_DigestFinal(&dev, a[0], in.p(), a[2] % 64, out.p(), &len);
        break;
    }
    case 22: {
        char pin[] = "3132333435363738";
        // Only the first 8 bytes of the string are passed, as both the old and the new PIN.
        ASP_VerifyPIN(h, a[0] & 1, a[1] & 1, reinterpret_cast<unsigned char*>(pin), 8);
        ASP_ChangePIN(h, a[0] & 1, a[1] & 1, reinterpret_cast<unsigned char*>(pin), 8,
                      reinterpret_cast<unsigned char*>(pin), 8);
        FILE_ATTR attr{};
        // File types 0..11 come from a[2].
        attr.enumFileType = static_cast<FILE_CLASS>(a[2] % 12);
        attr.ulFileSize = 0x100;
        ASP_CreateFile(h, 0x0010, attr);
        break;
    }
    default: {
        // The output holds 1 to 255 bytes; the second call takes at most 222 of them.
        Buf out(1 + a[0] % 255);
        ULONG len = 0;
        ASPPri_SSF33Operate(h, a[1] & 1, in.p(), 16, in.p(), out.size, out.p(), &len);
        ASPPri_SCB2Operate(h, a[1] & 1, in.p(), 16, nullptr, 0, in.p(),
                           out.size > 222 ? 222 : out.size, out.p(), &len);
        break;
    }
    }
    return 0;
}
