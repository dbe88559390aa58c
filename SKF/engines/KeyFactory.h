// The process-wide factory of key, padding and hash objects. Every object
// it returns is new and belongs to the caller (delete through the base).
#pragma once

#include "HashObj.h"
#include "PadObj.h"
#include "SymmKeyObj.h"

// Padding types of the SKF block-cipher parameter.
#define SYMM_PAD_NONE 0u
#define SYMM_PAD_PKCS5 1u

class CKeyFactory {
public:
    static CKeyFactory* GetInstance();
    // Deletes the singleton (library unload); a later GetInstance makes a new one.
    static void DeleteInstance();

    // Families 0x100 SM1, 0x200 SSF33, 0x400 SM4, 0x800 DES, 0x1000 triple
    // DES with the mode 1, 2, 4 or 8 in the low byte; anything else: null.
    CSymmKeyObj* CreateSymmKeyObj(unsigned int ulAlgID);
    CPadObj* CreatePadObj(unsigned int ulPadType);
    // 1 SM3, 2 SHA-1, 4 SHA-256: on the host below COS version 64, on the
    // token's digest engine from 64 on; else null.
    CHashObject* CreateHashObj(unsigned int ulAlgID, unsigned int ulCOSVersion, void* hDev);

    // Key length of the identifier's family (16, 8 or 24), 0 when the
    // identifier is not one the factory accepts.
    static unsigned int KeyLenOf(unsigned int ulAlgID);

private:
    CKeyFactory() = default;
};
