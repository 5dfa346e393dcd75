#include "tavrin/ProtoValue.h"

#include <cwchar>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "tavrin/CodeConversion.h"

const ProtoValue ProtoValue::null;

namespace {
// Returned by the reference accessors when the type does not match, so a caller gets a lasting
// empty object rather than a dangling temporary.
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

// Values nest as deep as a host builds them, so copying, comparing and destroying walk the
// tree with a work list of their own instead of recursing.

ProtoValue::ProtoValue(const ProtoValue& other) : ProtoValue(other.ScalarCopy()) {
    // The delegated constructor has already copied the tag, numbers and texts, which is the whole
    // job for a value without a container.
    if (!other.m_array && !other.m_object) return;
    // Each pair: a source value and its copy, which has everything but its container yet.
    std::vector<std::pair<const ProtoValue*, ProtoValue*>> pending{{&other, this}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (from->m_array) {
            to->m_array = std::make_unique<Array>();
            to->m_array->reserve(from->m_array->size());  // element addresses stay put
            for (const ProtoValue& element : *from->m_array) {
                to->m_array->push_back(element.ScalarCopy());
                // Only nested containers need another round. The stored address stays valid
                // because the reserved capacity rules out reallocation.
                if (element.m_array || element.m_object) pending.emplace_back(&element, &to->m_array->back());
            }
        }
        if (from->m_object) {
            to->m_object = std::make_unique<Object>();
            for (const auto& [name, member] : *from->m_object) {
                // The source is walked in key order, so each new member belongs at the end and the
                // hint avoids a search. Map nodes don't move, so the address may be queued without
                // any reserve.
                ProtoValue& copy = to->m_object->emplace_hint(to->m_object->end(), name, member.ScalarCopy())->second;
                if (member.m_array || member.m_object) pending.emplace_back(&member, &copy);
            }
        }
    }
}

// The copy of an array or object carries its tag but a null container. The copy constructor must
// attach one before the value is read.
ProtoValue ProtoValue::ScalarCopy() const {
    ProtoValue copy;
    copy.m_type = m_type;
    copy.m_int = m_int;
    copy.m_real = m_real;
    copy.m_text = m_text;
    copy.m_bytes = m_bytes;
    return copy;
}

ProtoValue::ProtoValue(ProtoValue&& other) noexcept
    : m_type(other.m_type), m_int(other.m_int), m_real(other.m_real), m_text(std::move(other.m_text)),
      m_bytes(std::move(other.m_bytes)), m_array(std::move(other.m_array)), m_object(std::move(other.m_object)) {
    // Moving leaves the tag and numbers behind; without the reset, a moved-from array would still
    // claim to be one and size() would dereference null.
    other.reset();
}

ProtoValue& ProtoValue::operator=(const ProtoValue& other) {
    if (this != &other) {
        // Copying first leaves this value untouched if an allocation throws, and keeps other
        // readable even when it sits inside this value.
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
        // Must come before the container assignments below, which free this value's old tree and
        // possibly other with it.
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

ProtoValue::~ProtoValue() {
    if (!m_array && !m_object) return;
    // Every container below this value is detached onto a flat list and destroyed only after
    // the containers of its own elements have been detached, so no destructor recurses. A
    // value left without its container is destroyed right after, with the container it sat in.
    std::vector<std::unique_ptr<Array>> arrays;
    std::vector<std::unique_ptr<Object>> objects;
    const auto detach = [&arrays, &objects](ProtoValue& value) {
        if (value.m_array) arrays.push_back(std::move(value.m_array));
        if (value.m_object) objects.push_back(std::move(value.m_object));
    };
    detach(*this);
    while (!arrays.empty() || !objects.empty()) {
        if (!arrays.empty()) {
            // Held by a local, so the array dies at the end of this block, when its elements have
            // already given up their containers.
            const std::unique_ptr<Array> array = std::move(arrays.back());
            arrays.pop_back();
            for (ProtoValue& element : *array) detach(element);
        } else {
            const std::unique_ptr<Object> object = std::move(objects.back());
            objects.pop_back();
            for (auto& member : *object) detach(member.second);
        }
    }
}

void ProtoValue::reset() {
    m_type = TypeNull;
    m_int = 0;
    m_real = 0;
    m_text.clear();
    m_bytes.clear();
    m_array.reset();
    m_object.reset();
}

// The old content moves into a local and is destroyed on return, when this value is already null.
void ProtoValue::clear() {
    ProtoValue old(std::move(*this));
}

int64_t ProtoValue::integer() const {
    switch (m_type) {
    case TypeInteger: return m_int;
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    case TypeReal: return static_cast<int64_t>(m_real);
    // Parsing stops at the first character that doesn't fit, so "12ab" gives 12 and "ab" gives 0.
    // Numbers beyond the 64-bit range are clamped to its nearest end.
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
    // std::to_wstring writes six decimals, so 1.5 becomes "1.500000" and smaller fractions are
    // rounded away.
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

// No conversion happens here, unlike in string(): a byte string yields the empty text. The
// reference follows this value's lifetime and later changes.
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
    // Whatever the value held before, be it text, number or array, is discarded by the conversion.
    if (m_type != TypeObject) *this = MakeObject();
    return (*m_object)[name];
}

const ProtoValue& ProtoValue::operator[](const std::wstring& name) const {
    if (m_type != TypeObject) return null;
    const auto it = m_object->find(name);
    return it == m_object->end() ? null : it->second;
}

ProtoValue& ProtoValue::operator[](size_t index) {
    if (index >= Array().max_size()) throw std::out_of_range("ProtoValue: array index out of range");
    if (m_type != TypeArray) *this = MakeArray();
    if (index >= m_array->size()) m_array->resize(index + 1);
    return (*m_array)[index];
}

ProtoValue& ProtoValue::operator[](int index) {
    if (index < 0) throw std::out_of_range("ProtoValue: negative array index");
    return (*this)[static_cast<size_t>(index)];
}

const ProtoValue& ProtoValue::operator[](size_t index) const {
    if (m_type != TypeArray || index >= m_array->size()) return null;
    return (*m_array)[index];
}

const ProtoValue& ProtoValue::operator[](int index) const {
    return index < 0 ? null : (*this)[static_cast<size_t>(index)];
}

// The argument is copied before the array is touched, so appending an element of the array to
// itself works.
void ProtoValue::append(const ProtoValue& value) { append(ProtoValue(value)); }

void ProtoValue::append(ProtoValue&& value) {
    ProtoValue element(std::move(value));  // value may be an element of this array
    // Conversion and push_back can both destroy or move the old elements, which is why the value
    // was taken out beforehand.
    if (m_type != TypeArray) *this = MakeArray();
    m_array->push_back(std::move(element));
}

bool ProtoValue::remove_member(const std::wstring& name) {
    return m_type == TypeObject && m_object->erase(name) != 0;
}

const ProtoValue::Array& ProtoValue::elements() const { return m_type == TypeArray ? *m_array : kEmptyArray; }
const ProtoValue::Object& ProtoValue::members() const { return m_type == TypeObject ? *m_object : kEmptyObject; }

bool ProtoValue::SameOwnContent(const ProtoValue& other) const {
    // No conversion between types: integer 1 differs from real 1.0, and a byte string differs from
    // a wide string with the same characters.
    if (m_type != other.m_type) return false;
    switch (m_type) {
    case TypeNull: return true;
    case TypeInteger: return m_int == other.m_int;
    case TypeReal: return m_real == other.m_real;
    case TypeBytes: return m_bytes == other.m_bytes;
    case TypeString: return m_text == other.m_text;
    // Equal sizes are what let operator== index or step through both containers together without a
    // second bounds check.
    case TypeArray: return m_array->size() == other.m_array->size();
    case TypeObject: return m_object->size() == other.m_object->size();
    }
    return false;
}

// Compares node by node and stops at the first difference. Children are queued as pairs and taken
// from the back, so the order of visits differs from element order but the result doesn't.
bool ProtoValue::operator==(const ProtoValue& other) const {
    std::vector<std::pair<const ProtoValue*, const ProtoValue*>> pending;  // pairs still to compare
    const ProtoValue* a = this;
    const ProtoValue* b = &other;
    for (;;) {
        if (!a->SameOwnContent(*b)) return false;
        if (a->m_type == TypeArray) {
            for (size_t i = 0; i < a->m_array->size(); ++i) pending.emplace_back(&(*a->m_array)[i], &(*b->m_array)[i]);
        } else if (a->m_type == TypeObject) {
            // Both maps are sorted by key and equal in size, so equal objects must show the same
            // name at every step, and bm cannot run past its end.
            auto bm = b->m_object->begin();
            for (auto am = a->m_object->begin(); am != a->m_object->end(); ++am, ++bm) {
                if (am->first != bm->first) return false;
                pending.emplace_back(&am->second, &bm->second);
            }
        }
        // Reached only after the current pair has matched, so an empty list means that the whole
        // trees are equal.
        if (pending.empty()) return true;
        std::tie(a, b) = pending.back();
        pending.pop_back();
    }
}
