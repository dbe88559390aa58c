// Object store: token objects found per container and data file, their
// attribute records, the attribute answers, search templates and the
// creators behind C_CreateObject and C_SetAttributeValue.
#pragma once

#include "p11state.h"

namespace p11 {

// Stored attribute record: entries of tag (F1 CKA_ID, F2 CKA_LABEL,
// F3 CKA_APPLICATION, F4 CKA_OBJECT_ID), two-byte little-endian length, value.
struct AttrRecord {
    Bytes id, label, application, objectId;
};
constexpr size_t kAttrRecordMax = 1064;
constexpr size_t kAttrValueMax = 256;
// Stops at the first entry that runs past the end; values cut to 256 bytes.
AttrRecord ParseAttrRecord(const uint8_t* p, size_t len);
Bytes BuildAttrRecord(const AttrRecord& r);

// The token's objects on the slot (handles stay the same across calls). When
// the containers' records and the data objects are as the last call saw
// them, the objects of that call are given again without reading them.
CK_RV EnumTokenObj(Slot& slot, std::vector<CK_OBJECT_HANDLE>* out);
// Our own writes make the next enumeration read everything again.
void ForgetTokenPicture(CK_SLOT_ID id);

enum class AttrState { Ok, Missing, Sensitive };
// One attribute of an object, as its bytes.
AttrState AttrValue(Object& o, CK_ATTRIBUTE_TYPE type, Bytes* out);
// Fills the template; every attribute is processed.
CK_RV GetObjAttributeValue(Object& o, CK_ATTRIBUTE* tmpl, CK_ULONG count);
bool IsValidObj(Object& o, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
void PVSearchObject(const std::vector<CK_OBJECT_HANDLE>& all, std::vector<CK_OBJECT_HANDLE>* matches,
                    const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Template helpers.
const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type);
bool AttrBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool def, CK_RV* rv);
bool AttrUlong(const CK_ATTRIBUTE* a, CK_ULONG* v);
Bytes AttrBytes(const CK_ATTRIBUTE* a);

// The attributes every class maps from a template onto the record.
CK_RV SetObjectCommAttr(Object& o, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

CK_RV CreateObject(Session& s, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* ph);
CK_RV SetAttributeValue(Session& s, Object& o, CK_ATTRIBUTE* tmpl, CK_ULONG count);
CK_RV DestroyObject(Session& s, CK_OBJECT_HANDLE h);
// Writes the object's record to its token object (the user must be logged in).
CK_RV WriteObjAttr(Session& s, Object& o);
// The name a container's token object keeps within its slot.
std::string IdentityOf(const KOBJ* tok, const std::string& container);

// Private keys from outside. The key material comes from the template, or
// from der (a key pair decrypted by C_UnwrapKey); proto holds the template's
// common attributes. A token key lands in the container named by
// ContainerNameFor, its public half beside it.
// C_CreateObject of a private key (CreateObject takes the other classes).
CK_RV CreatePrivateKey(Session& s, const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* ph);
CK_RV CreatePrivateKeyObject(Session& s, const Object& proto, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                             const Bytes* der, CK_OBJECT_HANDLE* ph);
CK_RV UnwrapPrivateKey(Session& s, CK_MECHANISM_PTR pMech, CK_OBJECT_HANDLE hUnwrapping, const uint8_t* wrapped,
                       CK_ULONG wrappedLen, const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* ph);
// Container of a key pair: CKA_LABEL (at most 64 characters), else "p11-"
// and the hex of CKA_ID; empty when there is neither.
std::string ContainerNameFor(const Bytes& label, const Bytes& id);
// A key set just written to a container: its record (ID, label) on both
// halves, then the module's handles of the halves from the slot's objects
// (phPub may be null). Frees both token objects.
CK_RV RecordKeySet(Slot& slot, KOBJ* tPub, KOBJ* tPri, const std::string& container, const Bytes& id,
                   const Bytes& label, CK_OBJECT_HANDLE* phPub, CK_OBJECT_HANDLE* phPri);

// DER of the SM2 curve's object identifier, and an EC point as OCTET STRING.
Bytes Sm2EcParams();
Bytes EcPointOf(const Bytes& xy);

}  // namespace p11
