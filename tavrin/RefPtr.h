#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "tavrin/Export.h"

// Thread-safe 32-bit counter; Increment and Decrement return the new value.
class CAtomic32 {
public:
    explicit CAtomic32(int32_t value = 0) : m_value(value) {}
    int32_t Increment() { return m_value.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The thread that reaches 0 must see the other owners' writes before it deletes, hence acquire
    // and release; Increment publishes nothing and can be relaxed.
    int32_t Decrement() { return m_value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int32_t Value() const { return m_value.load(std::memory_order_acquire); }
    void Set(int32_t value) { m_value.store(value, std::memory_order_release); }

private:
    std::atomic<int32_t> m_value;
};

// Intrusive thread-safe reference count. Starts at 0; the release that reaches 0 deletes the
// object through its virtual destructor, on whichever thread that happens.
template <class T>
class CRefThreadSafeBase {
public:
    CRefThreadSafeBase() = default;
    // The count belongs to the object, not to its value: a copy starts with no references, and
    // assignment keeps the target's own count.
    CRefThreadSafeBase(const CRefThreadSafeBase&) : m_refs(0) {}
    CRefThreadSafeBase& operator=(const CRefThreadSafeBase&) { return *this; }
    virtual ~CRefThreadSafeBase() = default;

    int32_t AddRef() const { return m_refs.Increment(); }
    int32_t Release() const {
        // Held in a local because m_refs is gone once delete has run.
        const int32_t left = m_refs.Decrement();
        if (left == 0) delete this;
        return left;
    }
    int32_t RefCount() const { return m_refs.Value(); }

private:
    mutable CAtomic32 m_refs{0};
};

// Smart pointer over an intrusive count (AddRef/Release).
template <class T>
class CRefPtr {
public:
    CRefPtr() = default;
    CRefPtr(T* p) : m_p(p) { if (m_p) m_p->AddRef(); }
    CRefPtr(const CRefPtr& other) : m_p(other.m_p) { if (m_p) m_p->AddRef(); }
    CRefPtr(CRefPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    // Takes over a reference the caller holds already (one taken with AddRef).
    static CRefPtr Adopt(T* p) {
        CRefPtr adopted;
        adopted.m_p = p;
        return adopted;
    }
    template <class U>
    CRefPtr(const CRefPtr<U>& other) : m_p(other.get()) { if (m_p) m_p->AddRef(); }
    ~CRefPtr() { if (m_p) m_p->Release(); }

    // The new reference is taken before the old one is dropped, so self-assignment cannot bring
    // the count to 0 on the way.
    CRefPtr& operator=(const CRefPtr& other) { CRefPtr(other).swap(*this); return *this; }
    CRefPtr& operator=(CRefPtr&& other) noexcept { CRefPtr(std::move(other)).swap(*this); return *this; }
    CRefPtr& operator=(T* p) { CRefPtr(p).swap(*this); return *this; }

    void swap(CRefPtr& other) noexcept { std::swap(m_p, other.m_p); }
    void reset() { CRefPtr().swap(*this); }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const CRefPtr& other) const { return m_p == other.m_p; }
    bool operator!=(const CRefPtr& other) const { return m_p != other.m_p; }
    bool operator==(const T* p) const { return m_p == p; }
    bool operator!=(const T* p) const { return m_p != p; }

private:
    T* m_p = nullptr;
};
