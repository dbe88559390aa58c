// The link key inside a base-layer transaction: read from the record file at
// the first exchange of the transaction only, picked up again when this
// process writes the record, wiped at the end; other threads and exchanges
// outside a transaction read the file as before.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BSPProvider.h"
#include "MSPProvider.h"
#include "Testbed.h"
#include "TSPMsgEnc.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Unhex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// The link plaintext of a command frame under a key, as hex ("" if the frame
// is plain).
std::string LinkPlain(const std::string& keyHex, const std::string& frameHex) {
    Bytes frame = Unhex(frameHex), key = Unhex(keyHex);
    if (frame.size() < 9 || frame[0] != 0x01) return "";
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(frame.size() + 8);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, frame.data() + 1, static_cast<int>(frame.size() - 1));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n + m; ++i) {
        s += d[out[i] >> 4];
        s += d[out[i] & 15];
    }
    return s;
}

class HeldKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bed_.Ok()) GTEST_SKIP() << "not under umockdev-wrapper: " << bed_.Error();
        vt::TokenConfig cfg;
        cfg.name = "heldkey" + std::to_string(getpid());
        cfg.link = vt::Link::Bot;
        cfg.card.profile = "current";
        cfg.card.name = cfg.name;
        id_ = bed_.AddToken(cfg);
        ASSERT_GE(id_, 0);
        dev_ = bed_.DeviceString(id_);
        ASSERT_EQ(BSP_OpenDevice((dev_ + "01").c_str(), &h_), 0u);
        ASSERT_EQ(h_->ulEnTransStatus, static_cast<unsigned long>(ES_SUPPORT_AND_SET));
        key_ = StoredKey();
        ASSERT_EQ(key_.size(), 32u);
    }
    void TearDown() override {
        if (h_) BSP_CloseDevice(h_);
        if (!dev_.empty()) DeleteFileMapping(dev_.data());
    }
    std::string StoredKey() {
        char key[64] = {0};
        unsigned int len = sizeof key;
        return ReadFileMapping(dev_.data(), key, &len, FILEMAPPING_SESSIONKEY) ? std::string(key, len) : "";
    }
    // One GET CHALLENGE; returns the frame the card received.
    std::string Exchange(int* sw = nullptr) {
        char reply[MSP_APDU_TEXT + 1];
        int s = 0;
        MSP_XSendAPDU(static_cast<HTOKEN>(h_->hToken), const_cast<char*>("0084000008"), reply, &s);
        if (sw) *sw = s;
        auto t = bed_.Trace(id_);
        return t.empty() ? "" : t.back().command;
    }
    // Takes the record file away behind the process's back (as another
    // process would), keeping a copy to put back.
    void HideRecord() {
        char path[320];
        ASSERT_TRUE(RecordFilePath(dev_.c_str(), path, sizeof path));
        record_ = path;
        ASSERT_EQ(0, rename(path, (record_ + ".aside").c_str()));
    }
    void RestoreRecord() { rename((record_ + ".aside").c_str(), record_.c_str()); }

    vt::Testbed bed_;
    int id_ = -1;
    std::string dev_, key_, record_;
    HDEVICE h_ = nullptr;
};

TEST_F(HeldKeyTest, ReadOnceWithinTheTransaction) {
    const std::string plain = "0005008400000880";
    {
        CBSPTransaction tx(h_);
        ASSERT_TRUE(tx.ok());
        EXPECT_EQ(LinkPlain(key_, Exchange()), plain);
        HideRecord();
        int sw = 0;
        EXPECT_EQ(LinkPlain(key_, Exchange(&sw)), plain) << "the key was read again";
        EXPECT_EQ(sw, 0x9000);

        // Another thread of the process is not the holder: it reads the file.
        std::string other;
        std::thread([&] { other = Exchange(); }).join();
        EXPECT_EQ(other, "0084000008");
    }
    // After the transaction the record decides again: none, so plain.
    EXPECT_EQ(Exchange(), "0084000008");
    RestoreRecord();
    EXPECT_EQ(LinkPlain(key_, Exchange()), plain);
}

TEST_F(HeldKeyTest, RecordWrittenInTheProcessIsPickedUp) {
    CBSPTransaction tx(h_);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(LinkPlain(key_, Exchange()), "0005008400000880");
    std::string other = "00112233445566778899AABBCCDDEEFF";
    ASSERT_TRUE(WriteFileMapping(dev_.data(), reinterpret_cast<unsigned char*>(&other[0]), 32, FILEMAPPING_SESSIONKEY));
    EXPECT_EQ(LinkPlain(other, Exchange()), "0005008400000880") << "the old key was kept";
}

}  // namespace
