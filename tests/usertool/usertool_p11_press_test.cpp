// The PKCS#11 module and the manager's window together: a signature on a
// token that waits for its key is handed to the running manager, whose
// countdown polls the token in its own transaction (the module lets go of
// its own meanwhile) and sends the signature back; a cancel on the token
// ends in the manager's "签名取消！" notice and CKR_FUNCTION_CANCELED.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <QDialog>
#include <QTest>

#include "p11_fixture.h"
#include "usertool_fixture.h"
#include "lock_holder.h"

using namespace uttest;

namespace {

using tolva_test::LockHolder;

class ManagerP11 : public WindowTest {
protected:
    static void SetUpTestSuite() {
        if (system("mkdir -p '" SKF_MANAGER_DIR "'") != 0) return;
        holder_ = new LockHolder(SKF_MANAGER_DIR "/qxtolvalockfile");  // before the library loads
    }
    static void TearDownTestSuite() {
        delete holder_;
        holder_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(holder_ && holder_->Held());
        ASSERT_NE(nullptr, p11t::Mod().get()) << p11t::Mod().Error();
        WindowTest::SetUp();
        ASSERT_EQ(CKR_OK, F()->C_Initialize(nullptr));
    }
    void TearDown() override {
        F()->C_Finalize(nullptr);
        WindowTest::TearDown();
    }
    CK_FUNCTION_LIST* F() const { return p11t::Mod().get(); }
    CK_RV GenPair(CK_SESSION_HANDLE s, bool sm2, const std::string& id, CK_OBJECT_HANDLE* pub,
                  CK_OBJECT_HANDLE* pri) {
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_ID, const_cast<char*>(id.data()), id.size()},
                               {CKA_MODULUS_BITS, &bits, sizeof bits}};
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_MECHANISM m = {sm2 ? 0x80000080UL : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        return Client([&] { return F()->C_GenerateKeyPair(s, &m, pubT, sm2 ? 2 : 3, priT, 2, pub, pri); });
    }
    CK_RV Sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const p11t::Bytes& data,
               p11t::Bytes* sig) {
        CK_MECHANISM m = {mech, nullptr, 0};
        CK_RV rv = F()->C_SignInit(s, &m, key);
        if (rv != CKR_OK) return rv;
        sig->assign(512, 0);
        CK_ULONG n = sig->size();
        rv = Client([&] {
            return F()->C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), sig->data(), &n);
        });
        sig->resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    static LockHolder* holder_;
};
LockHolder* ManagerP11::holder_ = nullptr;

TEST_F(ManagerP11, ManagersCountdownCollectsTheSignature) {
    int id = PlugToken({"utpk", ""});
    ASSERT_GE(id, 0);
    Bed().SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 0);
    MainWindow* w = Make();
    QTest::qWait(100);  // the reader thread opens the request pipe
    ASSERT_EQ(0, w->ChosenDevice());
    CK_SLOT_ID slotIds[4];
    CK_ULONG n = 4;
    ASSERT_EQ(CKR_OK, F()->C_GetSlotList(CK_TRUE, slotIds, &n));
    ASSERT_EQ(1u, n);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(CKR_OK, F()->C_OpenSession(slotIds[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    CK_UTF8CHAR pin[] = "36052917";
    ASSERT_EQ(CKR_OK, F()->C_Login(s, CKU_USER, pin, 8));
    CK_OBJECT_HANDLE rsaPub, rsaPri, sm2Pub, sm2Pri;
    ASSERT_EQ(CKR_OK, GenPair(s, false, "2", &rsaPub, &rsaPri));  // exchange set
    ASSERT_EQ(CKR_OK, GenPair(s, true, "1", &sm2Pub, &sm2Pri));   // signature set
    const p11t::Bytes mod = p11t::Attr(F(), s, rsaPub, CKA_MODULUS);
    const p11t::Bytes point = p11t::Attr(F(), s, sm2Pub, CKA_EC_POINT);
    const p11t::Bytes data(80, 0x61);

    std::string clear = std::string("rm -f '") + g_szUserToolLogDir + "'*.log";
    ASSERT_EQ(0, system(clear.c_str()));
    for (bool sm2 : {false, true}) {
        SCOPED_TRACE(sm2 ? "SM2" : "RSA");
        // The owner presses the key while the manager's countdown runs.
        Bed().SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 400);
        ModalAnswer quiet([](QWidget* box) { static_cast<QDialog*>(box)->reject(); }, 20000);
        p11t::Bytes sig;
        ASSERT_EQ(CKR_OK, Sign(s, sm2 ? 0x80000081UL : CKM_SHA256_RSA_PKCS, sm2 ? sm2Pri : rsaPri, data, &sig));
        EXPECT_TRUE(sm2 ? p11t::Sm2Verify(point, data, sig) : p11t::RsaVerify(mod, "SHA256", data, sig));
        EXPECT_FALSE(quiet.Answered()) << "no notice: " << quiet.Title(0).toStdString();
        EXPECT_EQ(QStringList{QString::fromUtf8("请先确认USBKey显示的交易数据")}, quiet.Prompts());

        // The owner cancels on the token: the manager says so.
        Bed().SetKeyPolicy(id, vt::KeyPolicy::Cancel);
        ModalAnswer notice([](QWidget* box) { static_cast<QDialog*>(box)->accept(); }, 20000);
        EXPECT_EQ(CKR_FUNCTION_CANCELED,
                  Sign(s, sm2 ? 0x80000081UL : CKM_SHA256_RSA_PKCS, sm2 ? sm2Pri : rsaPri, data, &sig));
        EXPECT_TRUE(notice.Answered());
        EXPECT_EQ(QString::fromUtf8("签名取消！"), notice.Text(0));
        const QStringList prompts = notice.Prompts();
        EXPECT_TRUE(prompts.contains(QString::fromUtf8("请先确认USBKey显示的交易数据")))
            << prompts.join(QStringLiteral(" | ")).toStdString();
    }
    // The window's bridge took the container and then collected the signature.
    for (const char* line : {"SendSetTipParamToFIFO in", "SendSignTipToFIFO in", "SendSignTipToFIFO out"}) {
        std::string cmd = std::string("grep -q '") + line + "' '" + g_szUserToolLogDir + "'*.log";
        EXPECT_EQ(0, system(cmd.c_str())) << line;
    }
    F()->C_CloseSession(s);
}

}  // namespace
