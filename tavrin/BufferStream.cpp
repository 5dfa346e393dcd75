#include "tavrin/BufferStream.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

OBufferStream::OBufferStream(size_t capacity) { reserve(capacity); }

long OBufferStream::write_raw(const void* data, size_t size) {
    if (m_closed || (!data && size) || size > static_cast<size_t>(std::numeric_limits<long>::max())) {
        m_error = -1;
        return -1;
    }
    try {
        m_buffer.append(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        m_error = -2;
        return -2;
    }
    return static_cast<long>(size);
}

void OBufferStream::clear() {
    m_buffer.clear();
    m_error = 0;
}

std::string OBufferStream::take() {
    std::string taken;
    taken.swap(m_buffer);
    return taken;
}

void OBufferStream::reserve(size_t size) {
    try {
        m_buffer.reserve(size);
    } catch (const std::bad_alloc&) {
        // Writes grow the buffer as they come.
    } catch (const std::length_error&) {
    }
}

IBufferStream::IBufferStream(const void* data, size_t size, bool copy)
    : m_data(static_cast<const char*>(data)), m_size(data ? size : 0) {
    if (copy && m_data) {
        m_copy.assign(m_data, m_size);
        m_data = m_copy.data();
    }
}

IBufferStream::IBufferStream(const IBufferStream& other)
    : IBaseStream(other), m_data(nullptr), m_size(0) {
    *this = other;
}

IBufferStream& IBufferStream::operator=(const IBufferStream& other) {
    if (this == &other) return *this;
    m_copy = other.m_copy;
    m_data = other.m_data == other.m_copy.data() ? m_copy.data() : other.m_data;
    m_size = other.m_size;
    m_pos = other.m_pos;
    m_closed = other.m_closed;
    return *this;
}

long IBufferStream::read_raw(void* buffer, size_t size) {
    if (m_closed || (!buffer && size)) return -1;
    size_t n = m_size - m_pos;
    if (n > size) n = size;
    if (n > static_cast<size_t>(std::numeric_limits<long>::max())) n = std::numeric_limits<long>::max();
    if (n) std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    return static_cast<long>(n);
}
