// Signing on a token that asks the owner to press its key: the result of
// the owner's answer, the token held for the caller across the wait, and
// the base-layer poll that tells "still waiting" from "ready".
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "skf_asym_util.h"

namespace skft {
namespace {

using Clock = std::chrono::steady_clock;

class SkfPress : public SkfSignKeys {
protected:
    void SetUp() override {
        SkfSignKeys::SetUp();
        OpenWithKeys(Profile());
    }
    virtual std::string Profile() const { return "current"; }
};

TEST_F(SkfPress, OwnersAnswerDecidesTheResult) {
    struct Case {
        const char* what;
        vt::KeyPolicy policy;
        int delayMs;
        ULONG expect;
    } cases[] = {
        {"confirmed at once", vt::KeyPolicy::ConfirmAfter, 0, SAR_OK},
        {"confirmed after a while", vt::KeyPolicy::ConfirmAfter, 700, SAR_OK},
        {"cancelled", vt::KeyPolicy::Cancel, 0, SAR_CONDITIONS_NOT_SATISFIED},
        {"nobody pressed", vt::KeyPolicy::NeverAnswer, 0, SAR_TIMEOUTERR},
    };
    PKey rsaKey(tolva_test::RsaPublicKey(rsaPub_.Modulus + 128, 128));
    PKey sm2Key(tolva_test::Sm2PublicKey(XY(sm2Pub_)));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bed().SetKeyPolicy(id_, k.policy, k.delayMs);
        Bytes sig;
        auto t0 = Clock::now();
        ASSERT_EQ(k.expect, SignRsa(&sig));
        if (k.expect == SAR_OK) {
            EXPECT_TRUE(OsslRsaVerifySha256(rsaKey.p, Sha256(msg_), sig));
            EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(k.delayMs));
        }
        ECCSIGNATUREBLOB s;
        ASSERT_EQ(k.expect, SignSm2(&s));
        if (k.expect == SAR_OK) {
            EXPECT_TRUE(OsslSm2VerifyMsg(sm2Key.p, msg_, RS(s).data()));
        }
    }
    // After a refusal the token is usable again.
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 0);
    Bytes sig;
    EXPECT_EQ(SAR_OK, SignRsa(&sig));
}

// Plain APDUs on the wire, so that the trace shows every status word.
class SkfPressPlain : public SkfPress {
protected:
    std::string Profile() const override { return "current+nolink"; }
};

// While the owner has not pressed the key, other callers of the token wait
// for the signing call: nothing of theirs reaches the token in between.
TEST_F(SkfPressPlain, TokenStaysWithTheSignerDuringTheWait) {
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::Manual);
    for (int family = 0; family < 2; ++family) {
        SCOPED_TRACE(family ? "SM2" : "RSA");
        Bed().ClearTrace();
        std::atomic<bool> signedDone{false}, otherDone{false};
        ULONG signRv = 0xFFFF, otherRv = 0xFFFF;
        std::thread signer([&] {
            if (family) {
                ECCSIGNATUREBLOB s;
                signRv = SignSm2(&s);
            } else {
                Bytes sig;
                signRv = SignRsa(&sig);
            }
            signedDone = true;
        });
        // Wait until the token waits for its key.
        auto until = Clock::now() + std::chrono::seconds(10);
        auto waiting = [&] {
            for (const vt::TraceEntry& t : Bed().Trace(id_))
                if (t.response.size() >= 4 && t.response.compare(t.response.size() - 4, 2, "6C") == 0) return true;
            return false;
        };
        while (!waiting() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(waiting());
        std::thread other([&] {
            ECCPUBLICKEYBLOB pub;
            ULONG len = sizeof pub;
            otherRv = SKF_ExportPublicKey(sm2_, TRUE, reinterpret_cast<BYTE*>(&pub), &len);
            otherDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_FALSE(signedDone.load());
        EXPECT_FALSE(otherDone.load());
        const size_t before = Bed().Trace(id_).size();
        Bed().Press(id_);
        signer.join();
        other.join();
        EXPECT_EQ(SAR_OK, signRv);
        EXPECT_EQ(SAR_OK, otherRv);
        // Up to the press the trace holds only the signer's polls.
        auto trace = Bed().Trace(id_);
        ASSERT_GE(trace.size(), before);
        for (size_t i = 0; i < before; ++i) {
            const std::string& c = trace[i].command;
            EXPECT_TRUE(c.rfind("80C2", 0) == 0 || c.rfind("80CA", 0) == 0 || c.rfind("00C0", 0) == 0 ||
                        c.rfind("00A4", 0) == 0 || c.rfind("80C001", 0) == 0)
                << i << ": " << c;
        }
    }
}

// The base-layer poll of a pending private-key operation: 6Cxx while the
// token waits, the result itself once it is ready.
TEST_F(SkfPressPlain, PollTellsWaitingFromReady) {
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::Manual);
    BSP_HCONTAINER con = BspContainer(rsa_);
    HDEVICE dev = BspDevice(dev_);
    Bytes digest = Sha256(msg_);
    Bytes block = tolva_test::Pkcs1Sha256Block(digest.data(), 128);
    Bytes out(256);
    unsigned int len = 256;
    CBSPTransaction tx(dev);
    ASSERT_TRUE(tx.ok());
    unsigned int s = FSP_RSAPriKeyOperate(con, 2, block.data(), 128, out.data(), &len, nullptr);
    ASSERT_EQ(0x6C00u, s & 0xFF00u) << std::hex << s;
    unsigned char none = 0;
    len = 256;
    s = FSP_RSAPriKeyOperate(con, 2, &none, 0, out.data(), &len, nullptr);
    EXPECT_EQ(0x6C00u, s & 0xFF00u) << std::hex << s;
    Bed().Press(id_);
    len = 256;
    ASSERT_EQ(0u, FSP_RSAPriKeyOperate(con, 2, &none, 0, out.data(), &len, nullptr));
    ASSERT_EQ(128u, len);
    out.resize(len);
    PKey key(tolva_test::RsaPublicKey(rsaPub_.Modulus + 128, 128));
    EXPECT_TRUE(OsslRsaVerifySha256(key.p, digest, out));
    // A result that does not fit the caller's buffer is not written past it.
    ASSERT_EQ(0x6C00u, FSP_RSAPriKeyOperate(con, 2, block.data(), 128, out.data(), &len, nullptr) & 0xFF00u);
    Bed().Press(id_);
    Bytes small(130, 0xEE);
    len = 64;
    EXPECT_EQ(0x8000000Eu, FSP_RSAPriKeyOperate(con, 2, &none, 0, small.data(), &len, nullptr));
    EXPECT_EQ(Bytes(130, 0xEE), small);
}

}  // namespace
}  // namespace skft

namespace skft {
namespace {

// The combined hash-and-sign calls hash on the token and wait for the key
// like the others.
TEST_F(SkfPress, CombinedCallsWaitForTheKey) {
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 300);
    Bytes sig(128);
    ULONG len = 128;
    ASSERT_EQ(SAR_OK, SKF_RSASignDataEx(rsa_, SGD_SHA256, msg_.data(), ULONG(msg_.size()), sig.data(), &len));
    PKey rsaKey(tolva_test::RsaPublicKey(rsaPub_.Modulus + 128, 128));
    EXPECT_TRUE(OsslRsaVerifySha256(rsaKey.p, Sha256(msg_), sig));
    ECCSIGNATUREBLOB s;
    ASSERT_EQ(SAR_OK, SKF_SM2SignDataEx(sm2_, msg_.data(), ULONG(msg_.size()), &s));
    PKey sm2Key(tolva_test::Sm2PublicKey(XY(sm2Pub_)));
    EXPECT_TRUE(OsslSm2VerifyMsg(sm2Key.p, msg_, RS(s).data()));
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::Cancel);
    EXPECT_EQ(SAR_CONDITIONS_NOT_SATISFIED,
              SKF_RSASignDataEx(rsa_, SGD_SHA256, msg_.data(), ULONG(msg_.size()), sig.data(), &len));
}

}  // namespace
}  // namespace skft
