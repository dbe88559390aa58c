/* SKF interface of the TOLVA token library (libQXSKF_TOLVA.so.5).
 *
 * Types, structures, result codes and functions of the GM/T 0016 smart
 * cryptographic key API, plus the library's own extensions and its three
 * auxiliary entry points. Plain C; a client may link the library or
 * dlopen() it and resolve every function by its name.
 */
#ifndef TOLVA_SKFAPI_H
#define TOLVA_SKFAPI_H

#include <stdint.h>

/* Calling convention: the platform's C convention on Linux. */
#ifndef DEVAPI
#define DEVAPI
#endif
/* The library marks its definitions for export; clients see nothing. */
#ifndef SKF_DECL
#define SKF_DECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- base types ---- */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* BOOL is a 32-bit signed integer, not the C++ bool, so BOOL parameters and the pbDefaultPin
   output take four bytes and a C++ bool needs a BOOL variable in between. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
/* CHAR is plain char, whose signedness the platform decides; the name arrays in DEVINFO and
   FILEATTRIBUTE and every LPSTR use it. */
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
/* ULONG is pinned to 32 bits through uint32_t, while the C type unsigned long is 64 bits on 64-bit
   Linux; a prototype written for dlopen() must use these typedefs or uint32_t for every length,
   identifier and result code. */
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef CHAR* LPSTR;
/* DEVHANDLE, HAPPLICATION and HCONTAINER are all aliases of void*, so the compiler accepts any
   handle, or any pointer, where another kind of handle is expected. */
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
/* Defined only when absent, so a TRUE or FALSE from an earlier header keeps its value. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- sizes ---- */
#define MAX_RSA_MODULUS_LEN 256
/* MAX_RSA_MODULUS_LEN counts bytes: 256 bytes hold a 2048-bit modulus, and the private blob uses
   half of that, 128 bytes, for each prime and CRT field. */
#define MAX_RSA_EXPONENT_LEN 4
/* These three count bits; every structure divides by 8, so each coordinate, private scalar, r and
   s field is 64 bytes. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
/* Sizes the IV array of BLOCKCIPHERPARAM at 32 bytes. */
#define MAX_IV_LEN 32

/* ---- algorithm identifiers ---- */
#define SGD_SM1_ECB 0x00000101
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_SMS4_CFB 0x00000404
#define SGD_SMS4_OFB 0x00000408
#define SGD_SMS4_MAC 0x00000410
/* The asymmetric identifiers sit in the third byte (0x01 for RSA, 0x02 for SM2); the three SM2
   values share 0x00020000 and differ in a single bit of the second byte. */
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100
#define SGD_SM2_2 0x00020200
#define SGD_SM2_3 0x00020400
/* Each hash identifier is a single bit, so several can be ORed into one value without colliding. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ---- device states and events ---- */
#define DEV_ABSENT_STATE 0x00000000
/* DEV_UNKNOW_STATE is spelled this way and must be used as written. */
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

/* ---- PIN types and access rights ---- */
#define ADMIN_TYPE 0
#define USER_TYPE 1
/* Access rights are bits: SECURE_ANYONE_ACCOUNT 0xFF includes both the admin bit 0x01 and the user
   bit 0x10, and SECURE_NEVER_ACCOUNT has neither, so a test such as rights & SECURE_USER_ACCOUNT
   is true for user and for anyone rights; these values go into the ReadRights, WriteRights and
   dwCreateFileRights arguments. */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* ---- structures (natural alignment) ---- */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* Under natural alignment the VERSION and CHAR members end at offset 198, two padding bytes put
   AlgSymCap at 200, the eight ULONGs end at 232, and Reserved brings sizeof to 296; a caller's
   copy of this structure must match that layout exactly. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 4 + 4 + 256 + 4 = 268 bytes, with no padding. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* 8 bytes of header, 516 bytes of modulus and exponents, and five 128-byte CRT fields give 1164
   bytes. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* 4 + 64 + 64 = 132 bytes. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* 4 + 64 = 68 bytes. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Cipher starts at offset 164 and sizeof is 168 because of tail padding; a blob carrying n cipher
   bytes needs offsetof(ECCCIPHERBLOB, Cipher) + n bytes, e.g. 196 for 32 bytes. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1]; /* CipherLen bytes follow */
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* r occupies bytes 0 to 63 and s bytes 64 to 127, 128 bytes in all. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* 32 + 4 + 4 + 4 = 44 bytes; SKF_EncryptInit and SKF_DecryptInit take this structure by value,
   SKF_MacInit by pointer. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* Version, ulSymmAlgID and ulBits fill offsets 0 to 11, cbEncryptedPriKey ends at 76, PubKey at
   208, and ECCCipherBlob fills 208 to 376; as the last member, its Cipher array at offset 372
   holds only one byte within sizeof, so a longer cipher needs memory beyond the end of the
   structure. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* 32 + 4 + 4 + 4 = 44 bytes; the rights fields take the SECURE_*_ACCOUNT bit values. */
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

/* ---- result codes ---- */
#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032
/* This library's own codes. */
#define SAR_CONDITIONS_NOT_SATISFIED 0x0A000F01 /* token answered 6985 */
#define SAR_USER_CANCELLED 0x0A000F02           /* PIN dialog cancelled */

/* ---- devices ---- */
SKF_DECL ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
/* Takes no handle or name, so it cannot single out one of several waits. */
SKF_DECL ULONG DEVAPI SKF_CancelWaitForDevEvent(void);
SKF_DECL ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
/* LPSTR is a non-const char*, so in C++ a string literal cannot be passed directly; a writable
   copy or a cast is needed, as for every LPSTR input here. */
SKF_DECL ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
SKF_DECL ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
SKF_DECL ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
SKF_DECL ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
/* The library writes a whole DEVINFO of 296 bytes through pDevInfo. */
SKF_DECL ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
SKF_DECL ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_DECL ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);
/* The command is passed as raw bytes with its length; the answer comes back through pbData with
   its length through pulDataLen. */
SKF_DECL ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                   ULONG* pulDataLen);

/* ---- access control ---- */
SKF_DECL ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
SKF_DECL ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
SKF_DECL ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                    ULONG* pulRetryCount);
SKF_DECL ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
/* The retry count comes back through a ULONG*, which must point to a 32-bit variable. */
SKF_DECL ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
SKF_DECL ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                     ULONG* pulRetryCount);
SKF_DECL ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- applications ---- */
SKF_DECL ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                            DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                            DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                            HAPPLICATION* phApplication);
/* The application list goes into the caller's szAppName buffer, whose size is passed through
   pulSize. */
SKF_DECL ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
SKF_DECL ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_DECL ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
SKF_DECL ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* ---- files ---- */
SKF_DECL ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                     ULONG ulReadRights, ULONG ulWriteRights);
SKF_DECL ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_DECL ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
SKF_DECL ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
SKF_DECL ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                   BYTE* pbOutData, ULONG* pulOutLen);
SKF_DECL ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                    ULONG ulSize);

/* ---- containers and certificates ---- */
SKF_DECL ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          HCONTAINER* phContainer);
SKF_DECL ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_DECL ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                        HCONTAINER* phContainer);
SKF_DECL ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
SKF_DECL ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
SKF_DECL ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
SKF_DECL ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
SKF_DECL ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                            ULONG* pulCertLen);

/* ---- RSA ---- */
SKF_DECL ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
/* The Ext functions take a DEVHANDLE and key blobs held in caller memory rather than a container;
   SKF_GenExtRSAKey writes a full private-key blob of 1164 bytes into caller memory. */
SKF_DECL ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
SKF_DECL ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
SKF_DECL ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                           ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                           ULONG ulEncryptedDataLen);
SKF_DECL ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                      ULONG* pulSignLen);
SKF_DECL ULONG DEVAPI SKF_RSASignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash, BYTE* pbSignature,
                                      ULONG* pulSignLen);
/* Unlike SKF_RSASignData, this variant takes the algorithm identifier as an argument. */
SKF_DECL ULONG DEVAPI SKF_RSASignDataEx(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData, ULONG ulDataLen,
                                        BYTE* pbSignature, ULONG* pulSignLen);
SKF_DECL ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                                    ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
SKF_DECL ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                              BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);
SKF_DECL ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
SKF_DECL ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);

/* ---- SM2 ---- */
SKF_DECL ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
/* This variant also writes the private key, as a 68-byte blob, into caller memory. */
SKF_DECL ULONG DEVAPI SKF_GenECCKeyPairEx(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKeyBlob,
                                          ECCPRIVATEKEYBLOB* pPrivKeyBlob);
SKF_DECL ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_DECL ULONG DEVAPI SKF_ImportECCKeyPair2(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_DECL ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                      PECCSIGNATUREBLOB pSignature);
SKF_DECL ULONG DEVAPI SKF_ECCSignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash,
                                      PECCSIGNATUREBLOB pblkSignature);
SKF_DECL ULONG DEVAPI SKF_SM2SignDataEx(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                        PECCSIGNATUREBLOB pSignature);
SKF_DECL ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                    ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_DECL ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                              PECCCIPHERBLOB pData, HANDLE* phSessionKey);
SKF_DECL ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                     ULONG* pulPlainTextLen);
SKF_DECL ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                        ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
SKF_DECL ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                        PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
SKF_DECL ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                                     ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_DECL ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                       ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* The handle written through phAgreementHandle is passed to SKF_GenerateKeyWithECC as
   hAgreementHandle. */
SKF_DECL ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                       ULONG ulIDLen, HANDLE* phAgreementHandle);
/* The container is typed HANDLE here rather than HCONTAINER; both are void*, so callers pass the
   same value. */
SKF_DECL ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
SKF_DECL ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                             HANDLE* phKeyHandle);
SKF_DECL ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
SKF_DECL ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                           ULONG ulWrapedLen, HANDLE* phKey);
SKF_DECL ULONG DEVAPI SKF_ECCMultAdd(HCONTAINER hContainer, ULONG ulSelector, ECCPRIVATEKEYBLOB* pK,
                                     ECCPUBLICKEYBLOB* pP1, ECCPUBLICKEYBLOB* pP2, ECCPUBLICKEYBLOB* pC);
SKF_DECL ULONG DEVAPI SKF_ECCModMultAdd(HCONTAINER hContainer, ECCPRIVATEKEYBLOB* pK, ECCPRIVATEKEYBLOB* pA,
                                        ECCPRIVATEKEYBLOB* pB, ECCPRIVATEKEYBLOB* pC);

/* ---- symmetric keys, MAC ---- */
SKF_DECL ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
/* The 44-byte parameter structure is copied onto the call, so a dlopen() function-pointer type
   must declare it by value as well. */
SKF_DECL ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_DECL ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                  ULONG* pulEncryptedLen);
SKF_DECL ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                        ULONG* pulEncryptedLen);
SKF_DECL ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
SKF_DECL ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_DECL ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                  ULONG* pulDataLen);
SKF_DECL ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                        ULONG* pulDataLen);
SKF_DECL ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
/* The handle written through phMac is the hMac taken by SKF_Mac, SKF_MacUpdate and SKF_MacFinal. */
SKF_DECL ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
SKF_DECL ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
SKF_DECL ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
SKF_DECL ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

/* ---- digests ---- */
SKF_DECL ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                     unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
SKF_DECL ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                 ULONG* pulHashLen);
SKF_DECL ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
SKF_DECL ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);

/* Typed as a plain HANDLE, so it accepts any of the handle kinds declared above. */
SKF_DECL ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

/* ---- auxiliary entry points (own result codes, not SAR codes) ---- */
#define USBKEY_INIT_NO_TOKEN 0x60000001
#define USBKEY_INIT_MANY_TOKENS 0x60000002
#define USBKEY_INIT_OPEN_FAILED 0x60000003
#define USBKEY_INIT_INFO_FAILED 0x60000004
#define USBKEY_INIT_FORMAT_FAILED 0x60000005
/* The low digits do not line up across the two groups: 1 means no token for InitUsbKey but several
   tokens for GetUsbkeySN, where no token is 4. */
#define USBKEY_SN_MANY_TOKENS 0x40000001
#define USBKEY_SN_OPEN_FAILED 0x40000002
#define USBKEY_SN_INFO_FAILED 0x40000003
#define USBKEY_SN_NO_TOKEN 0x40000004
#define USBKEY_SN_BUFFER_TOO_SMALL 0x40000005

/* Formats the single attached token; its user PIN becomes the default PIN. */
SKF_DECL unsigned int InitUsbKey(void);
/* Serial number of the single attached token; pSN null: length query. */
SKF_DECL unsigned int GetUsbkeySN(char* pSN, unsigned int* pulLen);
/* Number of attached tokens, or -1 when they cannot be listed. */
SKF_DECL int ListUsbKeyNumber(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_SKFAPI_H */
