#include "tavrin/BufferStream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

// A block of its own pages, so that unmapping it returns them to the system (a freed heap block
// may stay resident).
char* MapBlock() {
    void* block = mmap(nullptr, OBufferStream::kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(block);
}

}  // namespace

void OBufferStream::Unmap::operator()(char* block) const { munmap(block, kBlockBytes); }

OBufferStream::OBufferStream(size_t capacity) { reserve(capacity); }

long OBufferStream::write_raw(const void* data, size_t size) {
    if (m_closed || (!data && size) || size > static_cast<size_t>(std::numeric_limits<long>::max())) {
        m_error = -1;
        return -1;
    }
    const char* bytes = static_cast<const char*>(data);
    try {
        if (m_blocks.empty() && m_head.size() + size <= std::max(kHeadBytes, m_head.capacity())) {
            m_head.append(bytes, size);
        } else {
            appendToBlocks(bytes, size);
        }
    } catch (const std::bad_alloc&) {
        m_error = -2;
        return -2;
    }
    return static_cast<long>(size);
}

// Maps every block the bytes need before copying any, so that a failure stores nothing.
void OBufferStream::appendToBlocks(const char* bytes, size_t size) {
    const size_t needed = (m_blockBytes + size + kBlockBytes - 1) / kBlockBytes;
    while (m_blocks.size() < needed) {
        Block block(MapBlock());
        m_blocks.push_back(std::move(block));
    }
    while (size) {
        const size_t offset = m_blockBytes % kBlockBytes;
        const size_t part = std::min(size, kBlockBytes - offset);
        std::memcpy(m_blocks[m_blockBytes / kBlockBytes].get() + offset, bytes, part);
        bytes += part;
        size -= part;
        m_blockBytes += part;
    }
}

// Reserves the whole body once (pages are taken only as they are written), then moves each block
// behind the head and unmaps it.
void OBufferStream::gather() const {
    if (m_blocks.empty()) return;
    m_head.reserve(m_head.size() + m_blockBytes);
    for (Block& block : m_blocks) {
        const size_t part = std::min(m_blockBytes, kBlockBytes);
        m_head.append(block.get(), part);
        m_blockBytes -= part;
        block.reset();
    }
    m_blocks.clear();
}

const std::string& OBufferStream::buffer() const {
    gather();
    return m_head;
}

void OBufferStream::clear() {
    std::string().swap(m_head);
    m_blocks.clear();
    m_blockBytes = 0;
    m_error = 0;
}

std::string OBufferStream::take() {
    gather();
    std::string taken;
    taken.swap(m_head);
    return taken;
}

void OBufferStream::reserve(size_t size) {
    try {
        m_head.reserve(size);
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
    // A source with its own bytes must point into the new m_copy, since the other stream may die
    // first; a borrowed pointer is simply shared.
    m_data = other.m_data == other.m_copy.data() ? m_copy.data() : other.m_data;
    m_size = other.m_size;
    m_pos = other.m_pos;
    m_closed = other.m_closed;
    return *this;
}

long IBufferStream::read_raw(void* buffer, size_t size) {
    if (m_closed || (!buffer && size)) return -1;
    // m_pos never passes m_size, so this cannot wrap; at the end n is 0.
    size_t n = m_size - m_pos;
    if (n > size) n = size;
    if (n > static_cast<size_t>(std::numeric_limits<long>::max())) n = std::numeric_limits<long>::max();
    if (n) std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    return static_cast<long>(n);
}
