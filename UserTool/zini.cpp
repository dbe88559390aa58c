/*
 * Reads and writes "key = value" entries under "[section]" headers in a text settings file,
 * comparing each line after all white space has been removed. A read scans the file once and falls
 * back to the caller's default. Numeric reads pass that default through as text and parse the
 * result with atoi or atof. A write rebuilds the whole file into a ".zbk" backup beside it, then
 * copies that backup line by line over the original; the backup is left in place.
 */
#include "zini.h"

#include <ctype.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace {

// An entry of the key: "key=value"; the writer also takes "key=" (an empty
// value reads as the default but is replaced by a write).
bool IsEntryOf(const std::string& line, const std::string& key, bool emptyValueToo = false) {
    // For key "port", "port=80" is an entry; "port=" is one only for the writer (min drops to 4,
    // and 5 > 4), and "portx=1" never is because the fifth character is not "=".
    const size_t min = emptyValueToo ? key.size() : key.size() + 1;
    return line.size() > min && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=';
}

// A line without its former line end (CRLF files are rewritten with LF).
std::string StripEnd(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Copies src over dst line by line (newline ends only).
bool CopyLines(const std::string& src, const std::string& dst) {
    std::ifstream in(src);
    if (!in) return false;
    std::ofstream out(dst, std::ios::trunc);
    if (!out) return false;
    std::string line;
    while (std::getline(in, line)) out << StripEnd(line) << '\n';
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

std::string ZIni::eatSpace(std::string& strInput) {
    std::string out;
    out.reserve(strInput.size());
    for (char c : strInput)
        if (!isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

std::string ZIni::readString(std::string strSectName, std::string strKeyName, std::string strDefault,
                             std::string strFileName) {
    std::ifstream in(strFileName);
    if (!in) return strDefault;
    const std::string head = "[" + strSectName + "]";
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        // Because all white space is removed before matching, the value loses its inner spaces
        // too: "name = a b" reads as "ab", and a key name containing spaces never matches.
        std::string l = eatSpace(line);
        if (!inSection) {
            inSection = (l == head);
            continue;
        }
        // Only the first section with the name is searched; the next header ends the search with
        // the default, even if a later section repeats the name.
        if (!l.empty() && l[0] == '[') return strDefault;
        if (IsEntryOf(l, strKeyName)) return l.substr(strKeyName.size() + 1);
    }
    return strDefault;
}

int ZIni::readInt(std::string strSectName, std::string strKeyName, int iDefault, std::string strFileName) {
    return atoi(readString(strSectName, strKeyName, std::to_string(iDefault), strFileName).c_str());
}

double ZIni::readDouble(std::string strSectName, std::string strKeyName, std::string strFileName,
                        double fDefault) {
    std::ostringstream def;
    def << fDefault;
    return atof(readString(strSectName, strKeyName, def.str(), strFileName).c_str());
}

bool ZIni::writeString(std::string strSectName, std::string strKeyName, std::string strValue,
                       std::string strFileName) {
    const std::string backup = strFileName + ".zbk";
    {
        std::ifstream in(strFileName);
        if (!in) return false;
        std::ofstream out(backup, std::ios::trunc);
        if (!out) return false;
        const std::string head = "[" + strSectName + "]";
        const std::string entry = strKeyName + " = " + strValue;
        std::string line;
        // Before means the section has not been seen yet, Inside means the reader is in the
        // section but the entry is not yet written, and Done means the entry is written and the
        // rest of the file is copied unchanged.
        enum { Before, Inside, Done } state = Before;
        while (std::getline(in, line)) {
            line = StripEnd(line);
            std::string l = eatSpace(line);
            if (state == Inside) {
                if (!l.empty() && l[0] == '[') {
                    // A missing key is inserted just before the next section header, so it lands
                    // after any blank lines that ended the section.
                    out << entry << '\n' << line << '\n';
                    state = Done;
                    continue;
                }
                if (IsEntryOf(l, strKeyName, true)) {
                    out << entry << '\n';
                    state = Done;
                    continue;
                }
            }
            out << line << '\n';
            if (state == Before && l == head) state = Inside;
        }
        // The section ran to the end of the file without the key. If the section was never found
        // at all, the next line appends a new section.
        if (state == Inside) out << entry << '\n';
        if (state == Before) out << head << '\n' << entry << '\n';
        out.flush();
        if (!out) return false;
    }
    // The original is truncated and rewritten from the backup; if this copy fails, the backup
    // still holds the complete new text.
    return CopyLines(backup, strFileName);
}

bool ZIni::writeInt(std::string strSectName, std::string strKeyName, int iValue, std::string strFileName) {
    std::ostringstream v;
    v << iValue;
    return writeString(strSectName, strKeyName, v.str(), strFileName);
}

bool ZIni::writeDouble(std::string strSectName, std::string strKeyName, double fValue,
                       std::string strFileName) {
    std::ostringstream v;
    // Formatted with the default stream precision of six significant digits, so 3.14159265 is
    // written as "3.14159".
    v << fValue;
    return writeString(strSectName, strKeyName, v.str(), strFileName);
}
