// The manager's settings file: "[section]" lines and "key = value" entries.
// Lines are compared with every white-space character removed.
#pragma once

#include <string>

class ZIni {
public:
    virtual ~ZIni() {}
    static std::string readString(std::string strSectName, std::string strKeyName, std::string strDefault,
                                  std::string strFileName);
    static int readInt(std::string strSectName, std::string strKeyName, int iDefault, std::string strFileName);
    static double readDouble(std::string strSectName, std::string strKeyName, std::string strFileName,
                             double fDefault);
    // False when the file (or its ".zbk" backup beside it) cannot be opened:
    // a value is only written into an existing file.
    static bool writeString(std::string strSectName, std::string strKeyName, std::string strValue,
                            std::string strFileName);
    static bool writeInt(std::string strSectName, std::string strKeyName, int iValue, std::string strFileName);
    static bool writeDouble(std::string strSectName, std::string strKeyName, double fValue,
                            std::string strFileName);
    static std::string eatSpace(std::string& strInput);
};
