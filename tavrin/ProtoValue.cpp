#include "tavrin/ProtoValue.h"

#include <cwchar>

#include "tavrin/CodeConversion.h"

const ProtoValue ProtoValue::null;

namespace {
const std::wstring kEmptyWide;
const std::string kEmptyBytes;
const ProtoValue::Array kEmptyArray;
const ProtoValue::Object kEmptyObject;
}  // namespace

ProtoValue ProtoValue::MakeArray() {
    ProtoValue v;
    v.m_type = TypeArray;
    v.m_array = std::make_unique<Array>();
    return v;
}

ProtoValue ProtoValue::MakeObject() {
    ProtoValue v;
    v.m_type = TypeObject;
    v.m_object = std::make_unique<Object>();
    return v;
}

ProtoValue::ProtoValue(const ProtoValue& other)
    : m_type(other.m_type), m_int(other.m_int), m_real(other.m_real), m_text(other.m_text),
      m_bytes(other.m_bytes),
      m_array(other.m_array ? std::make_unique<Array>(*other.m_array) : nullptr),
      m_object(other.m_object ? std::make_unique<Object>(*other.m_object) : nullptr) {}

ProtoValue::ProtoValue(ProtoValue&& other) noexcept
    : m_type(other.m_type), m_int(other.m_int), m_real(other.m_real), m_text(std::move(other.m_text)),
      m_bytes(std::move(other.m_bytes)), m_array(std::move(other.m_array)), m_object(std::move(other.m_object)) {
    other.reset();
}

ProtoValue& ProtoValue::operator=(const ProtoValue& other) {
    if (this != &other) {
        ProtoValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ProtoValue& ProtoValue::operator=(ProtoValue&& other) noexcept {
    if (this != &other) {
        // other may live inside this value (v = std::move(v["a"])): take it out first.
        ProtoValue taken;
        taken.m_type = other.m_type;
        taken.m_int = other.m_int;
        taken.m_real = other.m_real;
        taken.m_text = std::move(other.m_text);
        taken.m_bytes = std::move(other.m_bytes);
        taken.m_array = std::move(other.m_array);
        taken.m_object = std::move(other.m_object);
        other.reset();
        m_type = taken.m_type;
        m_int = taken.m_int;
        m_real = taken.m_real;
        m_text = std::move(taken.m_text);
        m_bytes = std::move(taken.m_bytes);
        m_array = std::move(taken.m_array);
        m_object = std::move(taken.m_object);
    }
    return *this;
}

ProtoValue::~ProtoValue() = default;

void ProtoValue::reset() {
    m_type = TypeNull;
    m_int = 0;
    m_real = 0;
    m_text.clear();
    m_bytes.clear();
    m_array.reset();
    m_object.reset();
}

void ProtoValue::clear() {
    ProtoValue old(std::move(*this));
}

int64_t ProtoValue::integer() const {
    switch (m_type) {
    case TypeInteger: return m_int;
    case TypeReal: return static_cast<int64_t>(m_real);
    case TypeString: return std::wcstoll(m_text.c_str(), nullptr, 10);
    case TypeBytes: return std::strtoll(m_bytes.c_str(), nullptr, 10);
    default: return 0;
    }
}

double ProtoValue::real() const {
    switch (m_type) {
    case TypeInteger: return static_cast<double>(m_int);
    case TypeReal: return m_real;
    case TypeString: return std::wcstod(m_text.c_str(), nullptr);
    case TypeBytes: return std::strtod(m_bytes.c_str(), nullptr);
    default: return 0;
    }
}

std::wstring ProtoValue::string() const {
    switch (m_type) {
    case TypeString: return m_text;
    case TypeBytes: return CodeConversion::utf82w(m_bytes);
    case TypeInteger: return std::to_wstring(m_int);
    case TypeReal: return std::to_wstring(m_real);
    default: return std::wstring();
    }
}

std::string ProtoValue::bytes() const {
    switch (m_type) {
    case TypeBytes: return m_bytes;
    case TypeString: return CodeConversion::w2utf8(m_text);
    case TypeInteger: return std::to_string(m_int);
    case TypeReal: return std::to_string(m_real);
    default: return std::string();
    }
}

const std::wstring& ProtoValue::wideRef() const { return m_type == TypeString ? m_text : kEmptyWide; }
const std::string& ProtoValue::bytesRef() const { return m_type == TypeBytes ? m_bytes : kEmptyBytes; }

size_t ProtoValue::size() const {
    if (m_type == TypeArray) return m_array->size();
    if (m_type == TypeObject) return m_object->size();
    return 0;
}

bool ProtoValue::has_member(const std::wstring& name) const {
    return m_type == TypeObject && m_object->count(name) != 0;
}

ProtoValue& ProtoValue::operator[](const std::wstring& name) {
    if (m_type != TypeObject) *this = MakeObject();
    return (*m_object)[name];
}

const ProtoValue& ProtoValue::operator[](const std::wstring& name) const {
    if (m_type != TypeObject) return null;
    const auto it = m_object->find(name);
    return it == m_object->end() ? null : it->second;
}

ProtoValue& ProtoValue::operator[](size_t index) {
    if (m_type != TypeArray) *this = MakeArray();
    if (index >= m_array->size()) m_array->resize(index + 1);
    return (*m_array)[index];
}

const ProtoValue& ProtoValue::operator[](size_t index) const {
    if (m_type != TypeArray || index >= m_array->size()) return null;
    return (*m_array)[index];
}

void ProtoValue::append(const ProtoValue& value) { append(ProtoValue(value)); }

void ProtoValue::append(ProtoValue&& value) {
    ProtoValue element(std::move(value));  // value may be an element of this array
    if (m_type != TypeArray) *this = MakeArray();
    m_array->push_back(std::move(element));
}

bool ProtoValue::remove_member(const std::wstring& name) {
    return m_type == TypeObject && m_object->erase(name) != 0;
}

const ProtoValue::Array& ProtoValue::elements() const { return m_type == TypeArray ? *m_array : kEmptyArray; }
const ProtoValue::Object& ProtoValue::members() const { return m_type == TypeObject ? *m_object : kEmptyObject; }

bool ProtoValue::operator==(const ProtoValue& other) const {
    if (m_type != other.m_type) return false;
    switch (m_type) {
    case TypeNull: return true;
    case TypeInteger: return m_int == other.m_int;
    case TypeReal: return m_real == other.m_real;
    case TypeBytes: return m_bytes == other.m_bytes;
    case TypeString: return m_text == other.m_text;
    case TypeArray: return *m_array == *other.m_array;
    case TypeObject: return *m_object == *other.m_object;
    }
    return false;
}
