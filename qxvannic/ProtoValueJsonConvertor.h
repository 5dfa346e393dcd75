#pragma once

#include <string>

#include "tavrin/Export.h"
#include "tavrin/ProtoValue.h"

// Conversion between JSON text and ProtoValue. JSON booleans become the integers 1 and 0;
// integers above the signed 64-bit range become reals; strings become wide strings. Byte
// strings are written as JSON strings of one character per byte (U+0000 to U+00FF). Nothing
// throws.
namespace ProtoValueJsonConvertor {

// Parses the text (up to its first NUL) with comments allowed. A failure is logged and leaves
// out untouched.
QXVANNIC_API bool JsonStr2ProtoValue(const std::wstring& text, ProtoValue& out);
QXVANNIC_API bool JsonStr2ProtoValue(const std::string& utf8Text, ProtoValue& out);
// The value as styled JSON text; out is untouched on failure. Infinite and NaN reals and
// nesting deeper than 1000 levels fail, with a log line.
QXVANNIC_API bool ProtoValue2JsonStr(const ProtoValue& value, std::wstring& out);
QXVANNIC_API bool ProtoValue2JsonStr(const ProtoValue& value, std::string& out);

}  // namespace ProtoValueJsonConvertor

// A JSON file loaded whole when the reader is made; the root stays null when the file is
// missing, empty, unreadable or not JSON.
class QXVANNIC_API JsonConfigReader {
public:
    explicit JsonConfigReader(const std::wstring& path);

    // The root's member of that name, or null; never adds a member.
    const ProtoValue& GetValue(const std::wstring& name) const { return m_root[name]; }
    const ProtoValue& GetRootValue() const { return m_root; }

protected:
    // Replaces the root with the file's content; the file is read up to its first NUL byte.
    bool LoadJsonFile(const std::wstring& path);

private:
    ProtoValue m_root;
};
