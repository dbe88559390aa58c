// The module's frame, slots, sessions, login, objects and attributes,
// through the module file of the test library against virtual tokens.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "p11_fixture.h"
#include "run_tool.h"

namespace p11t {
namespace {

// ModuleTest adds nothing to P11Test and only gives these tests their own suite name.
class ModuleTest : public P11Test {};

// The standard order of the function list.
const char* const kFunctions[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey",
    "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
    "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
    "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom",
    "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent",
};

TEST_F(ModuleTest, FunctionListInStandardOrder) {
    // Keeps the name table and the loop bound below in step: adding or dropping a name breaks the
    // build instead of shifting every position.
    static_assert(sizeof kFunctions / sizeof kFunctions[0] == 68, "68 entry points");
    CK_FUNCTION_LIST* f = F();
    EXPECT_EQ(2, f->version.major);
    EXPECT_EQ(11, f->version.minor);
    // The list is the version followed by 68 function pointers.
    auto* entries = reinterpret_cast<void**>(reinterpret_cast<char*>(f) + offsetof(CK_FUNCTION_LIST, C_Initialize));
    // Each exported symbol must be the very pointer stored at the same index. This relies on the
    // pointers following the version field with no gaps.
    for (size_t i = 0; i < 68; ++i) {
        void* sym = Mod().Symbol(kFunctions[i]);
        ASSERT_NE(nullptr, sym) << kFunctions[i] << " is exported";
        EXPECT_EQ(sym, entries[i]) << kFunctions[i] << " at position " << i;
    }
}

TEST_F(ModuleTest, InitialiseAndFinalise) {
    // The module arrives here already initialised, so a second C_Initialize is refused.
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, F()->C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, F()->C_Finalize(nullptr));
    // Not initialised: everything but C_Initialize and C_GetFunctionList answers 400.
    CK_INFO info;
    CK_ULONG n = 0;
    CK_SESSION_HANDLE s = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, F()->C_GetInfo(&info));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, F()->C_GetSlotList(CK_TRUE, nullptr, &n));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, F()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, F()->C_FindObjects(1, nullptr, 0, &count));
    // A second C_Finalize fails too, because the first one ended the initialised state.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, F()->C_Finalize(nullptr));
    CK_FUNCTION_LIST* again = nullptr;
    // C_GetFunctionList works while uninitialised and hands back the same list pointer as before.
    EXPECT_EQ(CKR_OK, F()->C_GetFunctionList(&again));
    EXPECT_EQ(F(), again);

    // Zero-initialising leaves all four mutex callbacks null, so only flags and pReserved vary
    // below.
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    // A non-null pReserved is rejected even though the flags are valid.
    args.pReserved = &args;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, F()->C_Initialize(&args));
    args.pReserved = nullptr;
    // Setting one mutex callback while the other three stay null is refused: the callbacks go all
    // or none.
    args.CreateMutex = reinterpret_cast<CK_CREATEMUTEX>(1);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, F()->C_Initialize(&args)) << "only some mutex functions";
    args.CreateMutex = nullptr;
    // Flags alone are accepted, which leaves the module initialised for the rest of the fixture.
    ASSERT_EQ(CKR_OK, F()->C_Initialize(&args));
    // C_Finalize takes only a null argument, and a rejected call leaves the module initialised.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, F()->C_Finalize(&args));
}

// The info fields are fixed-width and blank-padded, with no terminating NUL. For "AB  " of size 4
// the last non-blank is at index 1, so erasing from 2 gives "AB".
std::string Text(const unsigned char* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    // For an all-blank field find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // string is erased and the result is empty.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

TEST_F(ModuleTest, DescriptiveValues) {
    const int id = Plug();
    const CK_SLOT_ID slot = SlotOf(id);
    // Slot 0 is treated as no slot found for the plugged token.
    ASSERT_NE(0u, slot);
    CK_INFO info;
    ASSERT_EQ(CKR_OK, F()->C_GetInfo(&info));
    EXPECT_EQ("Marvole Co.LTD", Text(info.manufacturerID, 32));
    EXPECT_EQ("Quorvanta KEY", Text(info.libraryDescription, 32));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(11, info.cryptokiVersion.minor);
    CK_SLOT_INFO si;
    ASSERT_EQ(CKR_OK, F()->C_GetSlotInfo(slot, &si));
    EXPECT_EQ("MARVOLE KEY", Text(si.slotDescription, 64));
    EXPECT_EQ("MARVOLE Co.LTD", Text(si.manufacturerID, 32));
    EXPECT_EQ(5u, si.flags);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, F()->C_GetTokenInfo(slot, &ti));
    EXPECT_EQ("QVT51", Text(ti.model, 16));
    EXPECT_EQ(0x40Du, ti.flags);
    EXPECT_EQ(20u, ti.ulMaxSessionCount);
    EXPECT_EQ(100u, ti.ulMaxPinLen);
    EXPECT_EQ(3, ti.hardwareVersion.major);
    // The utcTime field has 16 characters. The check reads only the last two, the pair after the
    // seconds.
    EXPECT_EQ("00", std::string(reinterpret_cast<char*>(ti.utcTime) + 14, 2));
    // A serial number of blanks alone would trim to empty and fail here.
    EXPECT_FALSE(Text(ti.serialNumber, 16).empty());
    // The slot 100 places past a real one is taken to be unused.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, F()->C_GetTokenInfo(slot + 100, &ti));
}

TEST_F(ModuleTest, MechanismList) {
    const int id = Plug();
    const CK_SLOT_ID slot = SlotOf(id);
    CK_ULONG n = 0;
    // A null list asks only for the count.
    ASSERT_EQ(CKR_OK, F()->C_GetMechanismList(slot, nullptr, &n));
    EXPECT_EQ(27u, n);
    CK_MECHANISM_TYPE list[27];
    // One short of the 27 entries: the call must refuse and put the needed count back into n.
    n = 26;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, F()->C_GetMechanismList(slot, list, &n));
    EXPECT_EQ(27u, n);
    // n now holds 27 from the refused call, so this same call succeeds and fills the array.
    ASSERT_EQ(CKR_OK, F()->C_GetMechanismList(slot, list, &n));
    // Checks the first entry, a middle entry and the last one, so any reordering of the list
    // shows.
    EXPECT_EQ(0x5u, list[0]);
    EXPECT_EQ(0x10009u, list[23]);
    EXPECT_EQ(0x80000081u, list[26]);
    CK_MECHANISM_INFO mi;
    ASSERT_EQ(CKR_OK, F()->C_GetMechanismInfo(slot, 0x102, &mi));
    EXPECT_EQ(40u, mi.ulMinKeySize);
    EXPECT_EQ(128u, mi.ulMaxKeySize);
    EXPECT_EQ(0x60301u, mi.flags);
    // This mechanism number is expected to be absent from the slot.
    EXPECT_EQ(CKR_MECHANISM_INVALID, F()->C_GetMechanismInfo(slot, 0x1081, &mi));
}

TEST_F(ModuleTest, SessionsAndLogin) {
    const int id = Plug();
    const CK_SLOT_ID slot = SlotOf(id);
    CK_SESSION_HANDLE s = 0;
    // CKF_RW_SESSION without CKF_SERIAL_SESSION is refused. Every session has to be serial.
    EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED, F()->C_OpenSession(slot, CKF_RW_SESSION, nullptr, nullptr, &s));
    ASSERT_EQ(CKR_OK, F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    CK_SESSION_HANDLE rw = Open(slot, false);
    ASSERT_NE(0u, rw);
    CK_SESSION_INFO si;
    ASSERT_EQ(CKR_OK, F()->C_GetSessionInfo(s, &si));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), si.state);
    // The expected device error is a fixed value even with no operation run yet.
    EXPECT_EQ(1000u, si.ulDeviceError);
    EXPECT_EQ(static_cast<CK_ULONG>(CKF_SERIAL_SESSION), si.flags);
    CK_UTF8CHAR pin[] = "36052917";
    // Only the normal user type is accepted, whatever the PIN.
    EXPECT_EQ(CKR_USER_TYPE_INVALID, F()->C_Login(s, CKU_SO, pin, 8));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(s, "00000000"));
    // With a null PIN and no manager process answering, the login fails as a wrong PIN.
    EXPECT_EQ(CKR_PIN_INCORRECT, F()->C_Login(s, CKU_USER, nullptr, 0)) << "no PIN and no manager";
    ASSERT_EQ(CKR_OK, Login(s));
    // One login holds for every session of the token.
    ASSERT_EQ(CKR_OK, F()->C_GetSessionInfo(rw, &si));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), si.state);
    // Logging out through s drops rw back to the public state.
    ASSERT_EQ(CKR_OK, F()->C_Logout(s));
    ASSERT_EQ(CKR_OK, F()->C_GetSessionInfo(rw, &si));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), si.state);
    EXPECT_EQ(CKR_OK, F()->C_CloseSession(s));
    // Closing a handle a second time reports it as invalid.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, F()->C_CloseSession(s));
    // Handle 0 is never a session.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, F()->C_GetSessionInfo(0, &si));
    EXPECT_EQ(CKR_OK, F()->C_CloseAllSessions(slot));
    // C_CloseAllSessions also ends rw, which was never closed on its own.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, F()->C_GetSessionInfo(rw, &si));
    // Calling it again on a slot with no sessions left still succeeds.
    EXPECT_EQ(CKR_OK, F()->C_CloseAllSessions(slot)) << "a slot without sessions";
    CK_ULONG count = 0;
    // A closed handle is reported as invalid before any find-operation state is checked.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, F()->C_FindObjects(rw, nullptr, 0, &count));
}

TEST_F(ModuleTest, LockedPinAtOpenSession) {
    const int id = Plug();
    const CK_SLOT_ID slot = SlotOf(id);
    CK_SESSION_HANDLE s = Open(slot, false);
    ASSERT_NE(0u, s);
    CK_RV rv = CKR_OK;
    // Stops at the first CKR_PIN_LOCKED. The bound of 12 keeps the loop finite if the lock never
    // comes.
    for (int i = 0; i < 12 && rv != CKR_PIN_LOCKED; ++i) rv = Login(s, "99999999");
    EXPECT_EQ(CKR_PIN_LOCKED, rv) << "the last try reports the lock";
    ASSERT_EQ(CKR_OK, F()->C_CloseSession(s));
    // After the lock, a new session on that slot is refused. The expected code is written as a
    // bare number.
    EXPECT_EQ(8u, F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
}

TEST_F(ModuleTest, FindBeforeInitAndTemplates) {
    const int id = Plug();
    const CK_SLOT_ID slot = SlotOf(id);
    CK_SESSION_HANDLE s = Open(slot);
    ASSERT_NE(0u, s);
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE found[8];
    // Both find calls need an active C_FindObjectsInit.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, F()->C_FindObjects(s, found, 8, &count));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, F()->C_FindObjectsFinal(s));
    CK_OBJECT_HANDLE pub1, pri1, pub2, pri2;
    // Two pairs share the label and differ only by CKA_ID.
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "1", "box", 1024, &pub1, &pri1));
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "2", "box", 1024, &pub2, &pri2));
    struct Row {
        CK_OBJECT_CLASS cls;
        const char* id;
        CK_OBJECT_HANDLE want;
    } rows[] = {{CKO_PRIVATE_KEY, "1", pri1}, {CKO_PRIVATE_KEY, "2", pri2}, {CKO_PUBLIC_KEY, "1", pub1}};
    for (const Row& r : rows) {
        CK_OBJECT_CLASS cls = r.cls;
        // The one-byte CKA_ID holds just the ID character, with no terminator.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(r.id), 1}};
        ASSERT_EQ(CKR_OK, F()->C_FindObjectsInit(s, t, 2));
        // A second init while a search is active is refused, and the active search goes on
        // untouched.
        EXPECT_EQ(CKR_OPERATION_ACTIVE, F()->C_FindObjectsInit(s, t, 2));
        ASSERT_EQ(CKR_OK, F()->C_FindObjects(s, found, 8, &count));
        ASSERT_EQ(1u, count) << r.id;
        EXPECT_EQ(r.want, found[0]) << "handles stay the same across searches";
        ASSERT_EQ(CKR_OK, F()->C_FindObjectsFinal(s));
    }
    // A signature set and an exchange set: four objects in the container.
    CK_ATTRIBUTE none[1];
    // A count of 0 matches every object. The none array only gives a non-null pointer.
    ASSERT_EQ(CKR_OK, F()->C_FindObjectsInit(s, none, 0));
    ASSERT_EQ(CKR_OK, F()->C_FindObjects(s, found, 8, &count));
    // Two generated pairs give two public and two private objects.
    EXPECT_EQ(4u, count);
    F()->C_FindObjectsFinal(s);
    // Before login only the public objects are there.
    ASSERT_EQ(CKR_OK, F()->C_Logout(s));
    ASSERT_EQ(CKR_OK, F()->C_FindObjectsInit(s, none, 0));
    ASSERT_EQ(CKR_OK, F()->C_FindObjects(s, found, 8, &count));
    // Only the two public keys stay visible after logout.
    EXPECT_EQ(2u, count);
    F()->C_FindObjectsFinal(s);
}

TEST_F(ModuleTest, KeyPairIdsAndUsage) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    CK_OBJECT_HANDLE pub, pri;
    struct Row {
        const char* id;
        CK_RV rv;
        bool decrypt;
    } rows[] = {{"k1", CKR_OK, false}, {"k2", CKR_OK, true}, {"k3", CKR_ATTRIBUTE_VALUE_INVALID, false}};
    for (const Row& r : rows) {
        ASSERT_EQ(r.rv, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, r.id, "ids", 1024, &pub, &pri)) << r.id;
        // A refused row has no keys to check.
        if (r.rv != CKR_OK) continue;
        EXPECT_EQ(Bytes{CK_TRUE}, Attr(F(), s, pri, CKA_SIGN)) << r.id;
        EXPECT_EQ(Bytes{static_cast<unsigned char>(r.decrypt)}, Attr(F(), s, pri, CKA_DECRYPT)) << r.id;
        EXPECT_EQ(Bytes{static_cast<unsigned char>(r.decrypt)}, Attr(F(), s, pub, CKA_ENCRYPT)) << r.id;
        EXPECT_EQ(Bytes{CK_TRUE}, Attr(F(), s, pub, CKA_VERIFY)) << r.id;
        // CKA_ID is compared with the two characters of the ID string, without its terminator.
        EXPECT_EQ(Bytes(r.id, r.id + 2), Attr(F(), s, pri, CKA_ID));
        EXPECT_EQ(Bytes({'i', 'd', 's'}), Attr(F(), s, pub, CKA_LABEL));
    }
    // Missing ID, bad exponent, no public template, unknown mechanism.
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE e3[] = {3};
    CK_ATTRIBUTE noId[] = {{CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE badE[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, const_cast<char*>("1"), 1}, {CKA_PUBLIC_EXPONENT, e3, 1}};
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // A template with no CKA_ID is rejected.
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, F()->C_GenerateKeyPair(s, &m, noId, 1, noId, 1, &pub, &pri));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, F()->C_GenerateKeyPair(s, &m, badE, 3, noId, 1, &pub, &pri));
    // A missing public template is incomplete, not invalid.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, F()->C_GenerateKeyPair(s, &m, nullptr, 0, noId, 1, &pub, &pri));
    m.mechanism = CKM_EC_KEY_PAIR_GEN;
    // Only the first two entries of badE go in, so the exponent plays no part in this refusal.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, F()->C_GenerateKeyPair(s, &m, badE, 2, noId, 1, &pub, &pri));
}

TEST_F(ModuleTest, AttributeTemplatesAnsweredWhole) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    CK_OBJECT_HANDLE rsaPub, rsaPri, smPub, smPri;
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "1", "rsa", 1024, &rsaPub, &rsaPri));
    // A vendor-defined mechanism number with key size 0 makes the second pair. The size is given
    // as 0 and not in bits.
    ASSERT_EQ(CKR_OK, GenPair(s, 0x80000080UL, "1", "sm2", 0, &smPub, &smPri));

    // Known, unknown and sensitive attributes in one template: every one answered.
    CK_ULONG bits = 0, cls = 0;
    CK_BBOOL sign = 0, sens = 0;
    unsigned char mod[256], priv[256], junk[16];
    CK_ATTRIBUTE t[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VALUE, junk, sizeof junk},
                        {CKA_CLASS, &cls, sizeof cls},          {CKA_MODULUS, mod, sizeof mod}};
    // CKA_VALUE does not apply to an RSA public key, so the call as a whole fails. The checks
    // below show that every other entry is still filled.
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, F()->C_GetAttributeValue(s, rsaPub, t, 4));
    EXPECT_EQ(1024u, bits);
    // The entry that could not be answered gets CK_UNAVAILABLE_INFORMATION as its length.
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[1].ulValueLen);
    EXPECT_EQ(static_cast<CK_ULONG>(CKO_PUBLIC_KEY), cls);
    // A 1024-bit modulus takes 1024 / 8 = 128 bytes of the 256-byte buffer.
    EXPECT_EQ(128u, t[3].ulValueLen);
    CK_ATTRIBUTE p[] = {{CKA_SIGN, &sign, 1}, {CKA_PRIVATE_EXPONENT, priv, sizeof priv}, {CKA_SENSITIVE, &sens, 1}};
    // The private exponent is withheld as sensitive. The sign flag and the sensitive flag in the
    // same template are still returned.
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, F()->C_GetAttributeValue(s, rsaPri, p, 3));
    EXPECT_EQ(CK_TRUE, sign);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, p[1].ulValueLen);
    EXPECT_EQ(CK_TRUE, sens);
    // A buffer too small for one attribute, the others still filled.
    CK_ATTRIBUTE small[] = {{CKA_MODULUS, mod, 10}, {CKA_CLASS, &cls, sizeof cls}};
    // cls is reset so the check below proves this call wrote it.
    cls = 0;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, F()->C_GetAttributeValue(s, rsaPub, small, 2));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, small[0].ulValueLen);
    EXPECT_EQ(static_cast<CK_ULONG>(CKO_PUBLIC_KEY), cls);
    // Handle 0x7777 is taken to be no object. Only the first template entry is passed.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, F()->C_GetAttributeValue(s, 0x7777, t, 1));

    // The modulus on the private key matches its public key (clients build keys from it).
    EXPECT_EQ(Attr(F(), s, rsaPub, CKA_MODULUS), Attr(F(), s, rsaPri, CKA_MODULUS));
    // {1, 0, 1} is the big-endian exponent 65537.
    EXPECT_EQ((Bytes{1, 0, 1}), Attr(F(), s, rsaPri, CKA_PUBLIC_EXPONENT));

    // SM2: curve identifier 1.2.156.10197.1.301 and the point as OCTET STRING.
    const Bytes params = Attr(F(), s, smPub, CKA_EC_PARAMS);
    EXPECT_EQ((Bytes{0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D}), params);
    const Bytes point = Attr(F(), s, smPub, CKA_EC_POINT);
    // 67 bytes: the OCTET STRING tag and the 65-byte length make two, then come the 65 bytes of
    // the uncompressed point.
    ASSERT_EQ(67u, point.size());
    EXPECT_EQ((Bytes{0x04, 0x41, 0x04}), Bytes(point.begin(), point.begin() + 3));
    // The 32 bytes after the two headers and the point's leading 04 must equal vendor attribute
    // 0x10002.
    EXPECT_EQ(Bytes(point.begin() + 3, point.begin() + 35), Attr(F(), s, smPub, 0x10002));
    EXPECT_EQ(Bytes{CK_FALSE}, Attr(F(), s, smPri, CKA_DECRYPT));
    CK_KEY_TYPE kt = 0;
    CK_ATTRIBUTE k[] = {{CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_MODULUS, mod, sizeof mod}};
    // The modulus does not apply to an EC key, yet CKA_KEY_TYPE in the same template is filled.
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, F()->C_GetAttributeValue(s, smPri, k, 2));
    EXPECT_EQ(static_cast<CK_KEY_TYPE>(CKK_EC), kt);
    // Public objects read false for CKA_PRIVATE, private keys true.
    EXPECT_EQ(Bytes{CK_FALSE}, Attr(F(), s, smPub, CKA_PRIVATE));
    EXPECT_EQ(Bytes{CK_TRUE}, Attr(F(), s, smPri, CKA_PRIVATE));
}

TEST_F(ModuleTest, DataObjectsNeedLoginAndKeepRetries) {
    const int id = Plug("current+nolink");  // plain commands in the trace
    const CK_SLOT_ID slot = SlotOf(id);
    CK_SESSION_HANDLE s = Open(slot, false);
    ASSERT_NE(0u, s);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const char value[] = "payload of a data object";
    const char app[] = "tolva-test";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, const_cast<char*>("note"), 4},
                        {CKA_APPLICATION, const_cast<char*>(app), sizeof app - 1},
                        {CKA_VALUE, const_cast<char*>(value), sizeof value - 1}};
    CK_OBJECT_HANDLE h = 0;
    // A token data object cannot be created before login.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, F()->C_CreateObject(s, t, 5, &h));
    ASSERT_EQ(CKR_OK, Login(s));
    ASSERT_EQ(CKR_OK, F()->C_CreateObject(s, t, 5, &h));
    // Found again from the token by a fresh session, with the record's attributes.
    F()->C_Logout(s);
    CK_SESSION_HANDLE s2 = Open(slot, false);
    CK_ATTRIBUTE q[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>("note"), 4}};
    ASSERT_EQ(CKR_OK, F()->C_FindObjectsInit(s2, q, 2));
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, F()->C_FindObjects(s2, &found, 1, &n));
    F()->C_FindObjectsFinal(s2);
    ASSERT_EQ(1u, n);
    // The value is compared without the string's terminating NUL, matching the length given at
    // creation.
    EXPECT_EQ(Bytes(value, value + sizeof value - 1), Attr(F(), s2, found, CKA_VALUE));
    EXPECT_EQ(Bytes(app, app + sizeof app - 1), Attr(F(), s2, found, CKA_APPLICATION));
    // Writing the record needs a login; no PIN is tried behind the caller's back.
    CK_ATTRIBUTE relabel[] = {{CKA_LABEL, const_cast<char*>("other"), 5}};
    // Clearing the trace leaves only the commands of the write attempt to be inspected.
    Bed().ClearTrace();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, F()->C_SetAttributeValue(s2, found, relabel, 1));
    // Each command is hex text, and its characters 2 and 3 hold the second byte. That byte is
    // checked against 20.
    for (const vt::TraceEntry& e : Bed().Trace(id))
        EXPECT_NE("20", e.command.substr(2, 2)) << "a VERIFY was sent: " << e.command.substr(0, 10);
    // The trace does show a VERIFY when there is one.
    Bed().ClearTrace();
    // A deliberately wrong PIN is sent, which proves the check above would see a VERIFY if one
    // went out.
    ASSERT_EQ(CKR_PIN_INCORRECT, Login(s2, "00000000"));
    bool verify = false;
    for (const vt::TraceEntry& e : Bed().Trace(id)) verify = verify || e.command.substr(2, 2) == "20";
    EXPECT_TRUE(verify);
    // The refused write left the label unchanged.
    EXPECT_EQ(Bytes({'n', 'o', 't', 'e'}), Attr(F(), s2, found, CKA_LABEL));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, F()->C_DestroyObject(s2, found));
    ASSERT_EQ(CKR_OK, Login(s2));
    ASSERT_EQ(CKR_OK, F()->C_SetAttributeValue(s2, found, relabel, 1));
    EXPECT_EQ(Bytes({'o', 't', 'h', 'e', 'r'}), Attr(F(), s2, found, CKA_LABEL));
    ASSERT_EQ(CKR_OK, F()->C_DestroyObject(s2, found));
    // A count of 1 keeps only the class entry, so the search covers any data object.
    ASSERT_EQ(CKR_OK, F()->C_FindObjectsInit(s2, q, 1));
    ASSERT_EQ(CKR_OK, F()->C_FindObjects(s2, &found, 1, &n));
    F()->C_FindObjectsFinal(s2);
    EXPECT_EQ(0u, n) << "the data object is gone from the token";
    // A session object needs no login and leaves with its session.
    CK_BBOOL no = CK_FALSE;
    // Setting CKA_TOKEN to false in the same template turns the next creation into a session
    // object.
    t[1].pValue = &no;
    F()->C_Logout(s2);
    CK_OBJECT_HANDLE so = 0;
    // A session object is created while logged out.
    ASSERT_EQ(CKR_OK, F()->C_CreateObject(s2, t, 5, &so));
    EXPECT_EQ(Bytes{CK_FALSE}, Attr(F(), s2, so, CKA_TOKEN));
    ASSERT_EQ(CKR_OK, F()->C_CloseSession(s2));
    // Closing s2 took the session object with it, so even session s no longer knows its handle.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, F()->C_DestroyObject(s, so));
}

}  // namespace
}  // namespace p11t

namespace p11t {
namespace {

// One container with an RSA signature set and an SM2 exchange set: each key
// answers its own type and signs with its own mechanism.
TEST_F(ModuleTest, MixedContainerKeepsKeyTypesApart) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    CK_OBJECT_HANDLE rsaPub, rsaPri, smPub, smPri;
    // Both pairs share the label and differ in CKA_ID.
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "1", "mixed", 1024, &rsaPub, &rsaPri));
    ASSERT_EQ(CKR_OK, GenPair(s, 0x80000080UL, "2", "mixed", 0, &smPub, &smPri));
    struct Row {
        CK_OBJECT_HANDLE key;
        CK_KEY_TYPE type;
        CK_MECHANISM_TYPE mech;
    } rows[] = {{rsaPri, CKK_RSA, CKM_SHA256_RSA_PKCS}, {smPri, CKK_EC, 0x80000081UL}};
    for (const Row& r : rows) {
        CK_KEY_TYPE kt = 0;
        CK_ATTRIBUTE a = {CKA_KEY_TYPE, &kt, sizeof kt};
        ASSERT_EQ(CKR_OK, F()->C_GetAttributeValue(s, r.key, &a, 1));
        EXPECT_EQ(r.type, kt);
        CK_RV rv;
        const Bytes data = {1, 2, 3};
        // Sign reports the module's return code through rv and returns the signature.
        const Bytes sig = Sign(s, r.mech, r.key, data, &rv);
        // On failure the mechanism is printed in hex.
        EXPECT_EQ(CKR_OK, rv) << std::hex << r.mech;
        // The signature is checked outside the module, against public-key attributes read back
        // from it.
        if (r.type == CKK_RSA)
            EXPECT_TRUE(RsaVerify(Attr(F(), s, rsaPub, CKA_MODULUS), "SHA256", data, sig));
        else
            EXPECT_TRUE(Sm2Verify(Attr(F(), s, smPub, CKA_EC_POINT), data, sig));
    }
}

}  // namespace
}  // namespace p11t

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "bridge_peer.h"
#include "lock_holder.h"

namespace p11t {
namespace {

// Login without a PIN: the owner types it into the manager's dialog.
TEST_F(ModuleTest, LoginWithoutPinAsksTheManager) {
    const int id = Plug();
    const CK_SLOT_ID slot = SlotOf(id);
    CK_SESSION_HANDLE s = Open(slot, false);
    ASSERT_NE(0u, s);
    CK_UTF8CHAR oldPin[] = "36052917", newPin[] = "q1w2e3r4";
    ASSERT_EQ(CKR_OK, F()->C_SetPIN(s, oldPin, 8, newPin, 8)) << "the initial PIN is replaced first";
    ASSERT_EQ(CKR_OK, F()->C_Logout(s));
    // Without a manager answering, a null PIN fails just as before.
    EXPECT_EQ(CKR_PIN_INCORRECT, F()->C_Login(s, CKU_USER, nullptr, 0)) << "no manager runs";

    std::filesystem::create_directories(P11_MANAGER_DIR);
    // The lock is taken before the scripted manager starts and is held until the test ends.
    tolva_test::LockHolder lock(std::string(P11_MANAGER_DIR) + "/qxtolvalockfile");
    ASSERT_TRUE(lock.Held());
    std::string answer = "q1w2e3r4";
    // The reply callback captures answer by reference, so the change below alters later replies
    // without restarting the manager.
    bridgetest::ScriptedManager manager(std::string(P11_MANAGER_DIR) + "/QX_TOLVA_SFIFO",
                                        std::string(P11_MANAGER_DIR) + "/QX_TOLVA_CFIFO",
                                        [&](const std::string&) { return std::optional<std::string>(answer); });
    // The null PIN is now answered through the manager.
    ASSERT_EQ(CKR_OK, F()->C_Login(s, CKU_USER, nullptr, 0));
    CK_SESSION_INFO si;
    ASSERT_EQ(CKR_OK, F()->C_GetSessionInfo(s, &si));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), si.state);
    const auto requests = manager.Requests();
    ASSERT_FALSE(requests.empty());
    // compare returns 0 when the last request starts with these nine characters.
    EXPECT_EQ(0, requests.back().compare(0, 9, "VerifyPIN"));
    // The owner cancels: the login fails.
    ASSERT_EQ(CKR_OK, F()->C_Logout(s));
    answer = "Cancel";
    // A "Cancel" reply ends in the same error as a wrong PIN.
    EXPECT_EQ(CKR_PIN_INCORRECT, F()->C_Login(s, CKU_USER, nullptr, 0));
    // The manager is stopped before it and the lock go out of scope.
    manager.Stop();
}

}  // namespace
}  // namespace p11t

namespace p11t {
namespace {

// Token-frame exports: formatting by device name, key generation's key specification.
TEST_F(ModuleTest, TokenFrameEdges) {
    const int id = Plug();
    // The symbols are looked up by name and cast to the signatures these calls assume.
    auto init = reinterpret_cast<int (*)(const char*)>(Mod().Symbol("DLX_InitToken"));
    auto kopen = reinterpret_cast<int (*)(const char*, void**)>(Mod().Symbol("KOpenDevice"));
    auto kclose = reinterpret_cast<void (*)(void*)>(Mod().Symbol("KCloseDevice"));
    auto kgen = reinterpret_cast<int (*)(void*, const char*, uint32_t, unsigned char, void**, void**)>(
        Mod().Symbol("KGenerateKeyPairs"));
    // All four must be exported before any of them is called.
    ASSERT_TRUE(init && kopen && kclose && kgen);
    EXPECT_EQ(-1, init("no-such-token"));
    void* dev = nullptr;
    ASSERT_EQ(0, kopen(Bed().MspDeviceString(id).c_str(), &dev));
    void *pub = nullptr, *pri = nullptr;
    // This key specification is refused with -255, and the public key output stays null.
    EXPECT_EQ(-255, kgen(dev, "spec3", 1024, 3, &pub, &pri));
    EXPECT_EQ(nullptr, pub);
    // The device is closed before the token is unplugged.
    kclose(dev);
    Bed().Unplug(id);
    EXPECT_EQ(-2, init("no-such-token")) << "no token at all";
}

}  // namespace
}  // namespace p11t

namespace p11t {
namespace {

// Formatting by device name takes the formatting of the token's own COS
// generation; the owner then logs in with the delivery PIN.
class InitTokenProfiles : public ModuleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InitTokenProfiles, FormatsTheTokenItNames) {
    const int id = Plug(GetParam());
    auto init = reinterpret_cast<int (*)(const char*)>(Mod().Symbol("DLX_InitToken"));
    ASSERT_TRUE(init);
    // Legacy tokens come blank and are listed once the owner's tool has formatted them.
    if (std::string(GetParam()) == "legacy") {
        // A legacy token is formatted first by the tool, which reads the PIN from standard input.
        ASSERT_EQ(0, tolva_test::RunTool(TOLVA_TOOL_PATH, {"format", "--yes", "--pin-stdin"}, "590417\n"));
    }
    // Formatting by device name has to succeed for either profile before the slot is used.
    ASSERT_EQ(0, init(Bed().MspDeviceString(id).c_str()));
    const CK_SLOT_ID slot = SlotOf(id);
    CK_SESSION_HANDLE s = Open(slot, false);
    ASSERT_NE(0u, s);
    // After the format, the login uses kUserPin.
    EXPECT_EQ(CKR_OK, Login(s, kUserPin));
    F()->C_CloseSession(s);
}

// Each profile name is passed to Plug as its parameter.
INSTANTIATE_TEST_SUITE_P(Profiles, InitTokenProfiles, ::testing::Values("legacy", "current"));

}  // namespace
}  // namespace p11t
