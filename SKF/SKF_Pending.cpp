// SKF exports whose engines are not offered by this build yet. Each keeps
// the common frame (start and end lines) and answers SAR_NOTSUPPORTYETERR;
// an engine that lands replaces its entries here.
#include <cstring>

#include "SKFFrame.h"

ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*) { return skf::NotSupported("SKF_GenExtRSAKey"); }
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*) { return skf::NotSupported("SKF_GenRSAKeyPair"); }
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG) { return skf::NotSupported("SKF_ImportRSAKeyPair"); }
ULONG DEVAPI SKF_RSASignData(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_RSASignData"); }
ULONG DEVAPI SKF_RSASignHash(HCONTAINER, BOOL, HANDLE, BYTE*, ULONG*) { return skf::NotSupported("SKF_RSASignHash"); }
ULONG DEVAPI SKF_RSASignDataEx(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_RSASignDataEx"); }
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG) { return skf::NotSupported("SKF_RSAVerify"); }
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*) { return skf::NotSupported("SKF_RSAExportSessionKey"); }
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_ExtRSAPubKeyOperation"); }
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_ExtRSAPriKeyOperation"); }
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*) { return skf::NotSupported("SKF_GenECCKeyPair"); }
ULONG DEVAPI SKF_GenECCKeyPairEx(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, ECCPRIVATEKEYBLOB*) { return skf::NotSupported("SKF_GenECCKeyPairEx"); }
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER, PENVELOPEDKEYBLOB) { return skf::NotSupported("SKF_ImportECCKeyPair"); }
ULONG DEVAPI SKF_ImportECCKeyPair2(HCONTAINER, PENVELOPEDKEYBLOB) { return skf::NotSupported("SKF_ImportECCKeyPair2"); }
ULONG DEVAPI SKF_ECCSignData(HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ECCSignData"); }
ULONG DEVAPI SKF_ECCSignHash(HCONTAINER, BOOL, HANDLE, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ECCSignHash"); }
ULONG DEVAPI SKF_SM2SignDataEx(HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_SM2SignDataEx"); }
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ECCVerify"); }
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB, HANDLE*) { return skf::NotSupported("SKF_ECCExportSessionKey"); }
ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER, PECCCIPHERBLOB, BYTE*, ULONG*) { return skf::NotSupported("SKF_ECCDecrypt"); }
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCCIPHERBLOB) { return skf::NotSupported("SKF_ExtECCEncrypt"); }
ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE, ECCPRIVATEKEYBLOB*, PECCCIPHERBLOB, BYTE*, ULONG*) { return skf::NotSupported("SKF_ExtECCDecrypt"); }
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ExtECCSign"); }
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ExtECCVerify"); }
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_GenerateAgreementDataWithECC"); }
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_GenerateAgreementDataAndKeyWithECC"); }
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_GenerateKeyWithECC"); }
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER, BOOL, BYTE*, ULONG*) { return skf::NotSupported("SKF_ExportPublicKey"); }
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER, ULONG, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_ImportSessionKey"); }
ULONG DEVAPI SKF_ECCMultAdd(HCONTAINER, ULONG, ECCPRIVATEKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*) { return skf::NotSupported("SKF_ECCMultAdd"); }
ULONG DEVAPI SKF_ECCModMultAdd(HCONTAINER, ECCPRIVATEKEYBLOB*, ECCPRIVATEKEYBLOB*, ECCPRIVATEKEYBLOB*, ECCPRIVATEKEYBLOB*) { return skf::NotSupported("SKF_ECCModMultAdd"); }
