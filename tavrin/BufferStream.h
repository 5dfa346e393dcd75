#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// Byte sink: write_raw returns the count written or a negative value on failure.
class QXVANNIC_API OBaseStream {
public:
    virtual ~OBaseStream() = default;
    virtual long write_raw(const void* data, size_t size) = 0;
    virtual void close() {}
    // Drops what was written (a sink that cannot does nothing).
    virtual void clear() {}
};

// Byte source: read_raw returns the count read, 0 at the end, negative on failure.
class QXVANNIC_API IBaseStream {
public:
    virtual ~IBaseStream() = default;
    virtual long read_raw(void* buffer, size_t size) = 0;
    virtual size_t size() const = 0;
    virtual void close() {}
};

// Growing memory sink; the capacity is only a hint for the initial reservation (see reserve).
// The first bytes, up to kHeadBytes or the capacity reserved, are one string; further bytes go
// to blocks mapped apart, so growing copies nothing already held. buffer, data and take first
// gather the blocks behind the head, freeing each once copied: a large body costs its size plus
// one block, not the twice its size a doubling string needs. Gathering needs the whole body in
// one allocation: buffer, data and take throw std::bad_alloc when it fails, leaving the bytes.
class QXVANNIC_API OBufferStream : public OBaseStream {
public:
    static constexpr size_t kHeadBytes = 256 << 10;
    static constexpr size_t kBlockBytes = 256 << 10;

    explicit OBufferStream(size_t capacity = 0);
    long write_raw(const void* data, size_t size) override;
    // Drops the bytes and releases their memory.
    void clear() override;
    void close() override { m_closed = true; }
    int error() const { return m_error; }
    const std::string& buffer() const;
    // Moves the bytes out, leaving the sink empty and its memory released.
    std::string take();
    // Makes room for size bytes in one allocation (a hint; failure is ignored).
    void reserve(size_t size);
    const char* data() const { return buffer().data(); }
    size_t size() const { return m_head.size() + m_blockBytes; }

private:
    struct Unmap {
        void operator()(char* block) const;
    };
    using Block = std::unique_ptr<char, Unmap>;

    void appendToBlocks(const char* bytes, size_t size);
    void gather() const;

    mutable std::string m_head;
    mutable std::vector<Block> m_blocks;  // may hold mapped blocks not yet written
    mutable size_t m_blockBytes = 0;
    int m_error = 0;
    bool m_closed = false;
};

// Memory source over bytes; with copy true it keeps its own copy, else it reads the caller's
// bytes, which must outlive it.
class QXVANNIC_API IBufferStream : public IBaseStream {
public:
    IBufferStream(const void* data, size_t size, bool copy);
    // A copy of a stream with its own bytes reads its own copy of them.
    IBufferStream(const IBufferStream& other);
    IBufferStream& operator=(const IBufferStream& other);
    long read_raw(void* buffer, size_t size) override;
    size_t size() const override { return m_size; }
    void close() override { m_closed = true; }

private:
    std::string m_copy;
    const char* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_closed = false;
};
