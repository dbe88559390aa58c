// The few certificate fields the manager shows (subject, issuer, serial,
// validity), read by a small DER walker instead of a certificate library.
// Every walk is bounded by the length of the caller's buffer: a malformed
// certificate gives empty texts, never a read outside it.
#pragma once

#include <stddef.h>

// Pointers into the caller's DER buffer, each at an element's tag
// (null when the element is absent, e.g. the version of a v1 certificate).
typedef struct _X509 {
    unsigned char* pHeader_Ctx;
    unsigned char* pInfo_Seq;
    unsigned char* pVerSion_ctx;
    unsigned char* pSerial_integer;
    unsigned char* pHashAlg_Seq;
    unsigned char* pIssuer_Seq;
    unsigned char* pValidity_Seq;
    unsigned char* pSubject_Seq;
    unsigned char* pPubKey_Seq;
    unsigned char* pSigAlg_Seq;
    unsigned char* pSig_BitString;
} _X509;

typedef struct _CertInfo {
    char DN[256];             // issuer
    char SerialNo[256];
    char CertDateBegin[256];
    char CertDateEnd[256];
    char OwnerDN[256];        // subject
} _CertInfo;

typedef struct _CERTSUBJECT {
    char szObjTag[32];
    char szObj[32];
} _CERTSUBJECT;

// Content length of the element at pASN1Code; *pulIndex = offset of its content.
unsigned long PraseASN1(unsigned long* pulIndex, unsigned char* pASN1Code);
unsigned long ArraytoUL(unsigned char* pData, int nLen);
unsigned char* GetNodeData(unsigned char* pInput, unsigned short nNodeID);

// Bounded forms used by the manager. ParseX509Ex and praseCertInforEx
// return 1 when the certificate's structure was walked, 0 otherwise.
int ParseX509Ex(unsigned char* pbInBuff, size_t ulLen, _X509* pbX509);
int praseCertInforEx(const unsigned char* pbCert, size_t ulLen, _CertInfo* pInfo);

// Unbounded forms: the length is taken from the certificate's own header.
// Only for DER the caller already trusts.
void ParseX509(unsigned char* pbInBuff, _X509* pbX509);
void praseCertInfor(unsigned char* pszFile, _CertInfo* pInfo);
// The serial number's content and the whole issuer Name (DER). *isslength
// and *serlength give the buffers' sizes and return the lengths; 0 (nothing
// copied) when either does not fit.
int praseGetIssuerData(unsigned char* pszFile, unsigned char* issuerData, int* isslength,
                       unsigned char* serialData, int* serlength);

// Time value (UTCTime or GeneralizedTime element content, tag given) as
// "YYYYMMDDhhmmss" with the hour shifted by 8 for China time, no carry into
// the date. Returns 1, or 0 when the text is not a time (output empty).
int GetTimeText(unsigned char bTag, const unsigned char* pValue, size_t ulLen, char* pbFormatTime);
// UTCTime content (at least 12 digits) as above.
int GetUTCTime(const unsigned char* utcTime, char* pbFormatTime);
// Appends "C = ", "O = ", "OU = " or "CN = " and the value of the attribute
// SET to pszFormat (256 bytes). 1 when recognised, else 0.
int GetCertSubFormat(unsigned char* pbSubject, char* pszFormat);

int AscToHex(char* pDst, char* pSrc, int SrcLen);
int AscToHex_(char* pDst, char* pSrc, int SrcLen);
