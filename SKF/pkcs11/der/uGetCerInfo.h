// X.509 certificate fields by fixed paths (version 3 certificates, explicit
// version present). Each getter returns the length of the whole element with
// its header (and copies it to out when given), or the negative parse code.
#pragma once

#include <cstdint>

int GetCerVersion(const uint8_t* cert, uint32_t len, uint8_t* out, uint32_t* pOutLen);
int GetCerSerialNumber(const uint8_t* cert, uint32_t len, uint8_t* out, uint32_t* pOutLen);
int GetCerSignature(const uint8_t* cert, uint32_t len, uint8_t* out, uint32_t* pOutLen);
int GetCerIsUser(const uint8_t* cert, uint32_t len, uint8_t* out, uint32_t* pOutLen);
int GetCerValidity(const uint8_t* cert, uint32_t len, uint8_t* out, uint32_t* pOutLen);
int GetCerSubject(const uint8_t* cert, uint32_t len, uint8_t* out, uint32_t* pOutLen);
int GetCerSubjectPublicKeyInfo(const uint8_t* cert, uint32_t len, uint8_t* out, uint32_t* pOutLen);
// Modulus of the certificate's RSA key (content of the first INTEGER, any
// leading 00 included); its length or -1. out holds at least 520 bytes.
int GetPublicModuleFromCert(const uint8_t* cert, uint32_t len, uint8_t* out);
