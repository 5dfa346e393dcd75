#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/Export.h"
#include "tavrin/RefPtr.h"

// The variant value of events, database requests, headers and JSON. Copies are deep, so a copy
// may be handed to another thread. Object members are kept in key order.
class QXVANNIC_API ProtoValue {
public:
    enum Type { TypeNull = 0, TypeInteger = 1, TypeReal = 2, TypeBytes = 3, TypeString = 4,
                TypeArray = 5, TypeObject = 6 };
    using Array = std::vector<ProtoValue>;
    using Object = std::map<std::wstring, ProtoValue>;

    static const ProtoValue null;

    ProtoValue() = default;
    ProtoValue(int v) : m_type(TypeInteger), m_int(v) {}
    ProtoValue(unsigned v) : m_type(TypeInteger), m_int(v) {}
    ProtoValue(long v) : m_type(TypeInteger), m_int(v) {}
    ProtoValue(unsigned long v) : m_type(TypeInteger), m_int(static_cast<int64_t>(v)) {}
    ProtoValue(long long v) : m_type(TypeInteger), m_int(v) {}
    ProtoValue(unsigned long long v) : m_type(TypeInteger), m_int(static_cast<int64_t>(v)) {}
    ProtoValue(bool v) : m_type(TypeInteger), m_int(v ? 1 : 0) {}
    ProtoValue(double v) : m_type(TypeReal), m_real(v) {}
    ProtoValue(const wchar_t* s) : m_type(TypeString), m_text(s ? s : L"") {}
    ProtoValue(const std::wstring& s) : m_type(TypeString), m_text(s) {}
    ProtoValue(std::wstring&& s) : m_type(TypeString), m_text(std::move(s)) {}
    // Narrow text is a byte string (type 3).
    ProtoValue(const char* s) : ProtoValue(std::string(s ? s : "")) {}
    ProtoValue(const std::string& bytes) : m_type(TypeBytes), m_bytes(bytes) {}
    static ProtoValue MakeArray();
    static ProtoValue MakeObject();

    ProtoValue(const ProtoValue& other);
    ProtoValue(ProtoValue&& other) noexcept;
    ProtoValue& operator=(const ProtoValue& other);
    ProtoValue& operator=(ProtoValue&& other) noexcept;
    ~ProtoValue();

    Type type() const { return m_type; }
    bool isNull() const { return m_type == TypeNull; }
    bool isInteger() const { return m_type == TypeInteger; }
    bool isReal() const { return m_type == TypeReal; }
    bool isBytes() const { return m_type == TypeBytes; }
    bool isString() const { return m_type == TypeString; }
    bool isArray() const { return m_type == TypeArray; }
    bool isObject() const { return m_type == TypeObject; }

    // Conversions never fail: integers and reals convert to each other, texts parse as decimal
    // numbers, anything else reads 0.
    int64_t integer() const;
    double real() const;
    operator int() const { return static_cast<int>(integer()); }
    // Text view: the wide string, or the byte string read as UTF-8; numbers in decimal; else "".
    std::wstring string() const;
    // Byte view: the byte string, or the wide string as UTF-8; numbers in decimal; else "".
    std::string bytes() const;
    // Direct access to a stored text (empty for other types).
    const std::wstring& wideRef() const;
    const std::string& bytesRef() const;

    // Elements of an array or members of an object; 0 for other types.
    size_t size() const;
    bool has_member(const std::wstring& name) const;
    // Creates the member (turning a non-object into an empty object first).
    ProtoValue& operator[](const std::wstring& name);
    ProtoValue& operator[](const wchar_t* name) { return (*this)[std::wstring(name)]; }
    // Never creates: a missing member reads as null.
    const ProtoValue& operator[](const std::wstring& name) const;
    const ProtoValue& operator[](const wchar_t* name) const { return (*this)[std::wstring(name)]; }
    // Array element; the non-const form grows the array (turning a non-array into one first).
    // An index no array can reach (a negative one included) reads null and is refused for
    // writing with std::out_of_range, the value left as it was.
    ProtoValue& operator[](size_t index);
    ProtoValue& operator[](int index);
    const ProtoValue& operator[](size_t index) const;
    const ProtoValue& operator[](int index) const;
    // Appends to an array (turning a non-array into an empty array first).
    void append(const ProtoValue& value);
    void append(ProtoValue&& value);
    bool remove_member(const std::wstring& name);
    // Back to null.
    void clear();

    const Array& elements() const;
    const Object& members() const;
    Object::const_iterator begin() const { return members().begin(); }
    Object::const_iterator end() const { return members().end(); }

    bool operator==(const ProtoValue& other) const;
    bool operator!=(const ProtoValue& other) const { return !(*this == other); }

private:
    void reset();
    // The value without its array or object.
    ProtoValue ScalarCopy() const;
    // Same type and own content; arrays and objects compare their sizes only.
    bool SameOwnContent(const ProtoValue& other) const;

    Type m_type = TypeNull;
    int64_t m_int = 0;
    double m_real = 0;
    std::wstring m_text;
    std::string m_bytes;
    std::unique_ptr<Array> m_array;
    std::unique_ptr<Object> m_object;
};

// Reference-counted holder of a ProtoValue, passed as CRefPtr<ProtoValueCount>.
class QXVANNIC_API ProtoValueCount : public CRefThreadSafeBase<ProtoValueCount> {
public:
    ProtoValueCount() = default;
    explicit ProtoValueCount(const ProtoValue& value) : m_value(value) {}
    ProtoValue& value() { return m_value; }
    const ProtoValue& value() const { return m_value; }

    ProtoValue m_value;
};
