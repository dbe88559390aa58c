// Process-wide state of the PKCS#11 module: slots, sessions, objects and
// the operations in progress, all under one lock.
#pragma once

#include "p11api.h"
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "swcrypto.h"
#include "token_comm.h"

namespace p11 {

// tagPV_OBJECT: an object as a client sees it.
struct Object {
    CK_OBJECT_CLASS cls = CKO_DATA;
    bool bToken = false;
    KOBJ* tok = nullptr;           // backing token object (owned), null for session objects
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE owner = 0;   // session of a session object
    std::string identity;          // token objects: stable name within the slot
    std::string container;
    unsigned algId = 0;            // ALG_ID of the key
    CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
    Bytes value, iv;               // secret key value, data or certificate value
    bool valueLoaded = false;
    CK_ULONG keyLen = 0;           // bytes
    bool pressSign = false;
    int usage = 0;                 // 1 exchange, 2 signature
    Bytes label, id, application, objectId;
    Bytes publicKey;               // RSA modulus or SM2 X || Y
    // Private key of a session object: RSA modulus || p || q || dp || dq ||
    // qinv (host RSA blob), or the SM2 d. Wiped with the object.
    Bytes secret;
    bool bPrivate = true;
    bool bModifiable = true;
    // Booleans given by the creating template (session objects).
    std::map<CK_ATTRIBUTE_TYPE, bool> flags;

    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() {
        KFreeObj(tok);
        volatile uint8_t* p = secret.data();
        for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    }
};
using ObjectPtr = std::shared_ptr<Object>;

enum class OpKind { None, Sign, Verify, Encrypt, Decrypt };

// The current digest of a session (plain digest, or the one inside sign/verify).
struct DigestOp {
    bool active = false;
    std::unique_ptr<CDigest> sw;
    KHASH* token = nullptr;
    unsigned hashId = 0;
    ~DigestOp() { Reset(); }
    void Reset() {
        active = false;
        sw.reset();
        if (token) KReleaseHash(token);
        token = nullptr;
        hashId = 0;
    }
};

struct CryptOp {
    OpKind kind = OpKind::None;
    CK_MECHANISM_TYPE mech = 0;
    ObjectPtr key;
    bool withDigest = false;
    Bytes collected;                 // sign/verify without digest: the data so far
    std::unique_ptr<CSecretCipher> cipher;
    std::unique_ptr<CDigest> dig;    // sign/verify with a digest
    void Reset() {
        dig.reset();
        kind = OpKind::None;
        mech = 0;
        key.reset();
        withDigest = false;
        collected.clear();
        cipher.reset();
    }
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_STATE state = 0;
    CK_FLAGS flags = 0;
    CK_ULONG ulDeviceError = 1000;
    std::vector<CK_OBJECT_HANDLE> objects;  // session objects
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t cursor = 0;
    DigestOp digest;
    CryptOp op;
    Bytes seed;                             // C_SeedRandom bytes (up to 200)
};

struct Slot {
    CK_SLOT_ID id = 0;
    std::string device;
    HDEVICE hDevice = nullptr;  // shared by the slot's sessions
    std::vector<CK_SESSION_HANDLE> sessions;
    bool loggedIn = false;
    // What the last enumeration saw (containers' records, data numbers) and
    // the handles it gave; the same picture gives the same objects again.
    std::string tokenPicture;
    std::vector<CK_OBJECT_HANDLE> tokenObjects;
};

struct Module {
    bool initialised = false;
    bool withArgs = false;
    std::vector<std::string> slotNames;  // slot id = index + 1, stable for the process
    std::map<CK_SLOT_ID, Slot> slots;
    std::map<CK_SESSION_HANDLE, std::unique_ptr<Session>> sessions;
    std::map<CK_OBJECT_HANDLE, ObjectPtr> objects;
    CK_ULONG nextHandle = 1;
    std::vector<HDEVICE> inherited;  // devices of a parent process: never used or closed here
};

Module& M();
// The one lock around the module's state.
std::recursive_mutex& Lock();
// The process that initialised the module (0: none).
extern std::atomic<pid_t> g_initPid;
// After fork in the child: a fresh lock and state that forgets the parent's.
void ResetAfterFork();

Session* FindSession(CK_SESSION_HANDLE h);
Slot* FindSlot(CK_SLOT_ID id);
ObjectPtr FindObject(CK_OBJECT_HANDLE h);
CK_OBJECT_HANDLE AddObject(ObjectPtr obj);
void RemoveObject(CK_OBJECT_HANDLE h);
// Slot id of a device string, registering a new one.
CK_SLOT_ID SlotIdOf(const std::string& device);
// Closes one session and, with the slot's last session, the slot's device.
void CloseSession(Session* s);
void CloseSlot(CK_SLOT_ID id);
bool IsLoggedIn(const Session* s);

}  // namespace p11
