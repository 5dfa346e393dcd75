#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "tavrin/Export.h"
#include "tavrin/ProtoValue.h"

// A handler of numbered events, implemented by the host. The bus stores and owns clones.
class QXVANNIC_API IQXSlotFunctor {
public:
    virtual ~IQXSlotFunctor() = default;
    // The event id is not passed.
    virtual void Invoke(unsigned wParam, long lParam, const ProtoValue& value) = 0;
    // A new heap copy; the bus owns it.
    virtual IQXSlotFunctor* Clone() const = 0;
    // True when both functors call the same handler.
    virtual bool Equals(const IQXSlotFunctor& other) const = 0;
    // True when the functor must no longer be called and may be removed.
    virtual bool IsInvalid() const = 0;
    // Called with false just before the bus deletes a functor it dropped as invalid.
    virtual void SetAttached(bool attached) = 0;
    // The delivery flag, kept set while the functor is being delivered to.
    virtual bool IsFiring() const = 0;
    virtual void SetFiring(bool firing) = 0;
};

// The bus: handlers per event id, called in registration order. Used on the main thread;
// FireQXEvent with post set may be called from any thread.
class QXVANNIC_API QXEventProcessorImpl {
public:
    QXEventProcessorImpl();
    virtual ~QXEventProcessorImpl();
    QXEventProcessorImpl(const QXEventProcessorImpl&) = delete;
    QXEventProcessorImpl& operator=(const QXEventProcessorImpl&) = delete;

    // post: the handlers run later on the main thread; else at once on this thread. Always true.
    bool FireQXEvent(int id, unsigned wParam, long lParam, const ProtoValue& value, bool post);
    // Stores a clone unless an Equals functor is already registered for id.
    void Register(int id, const IQXSlotFunctor& functor);
    // Drops every functor of id. During a delivery of id they are no longer called and are
    // deleted when the outermost delivery ends; a later Register starts a fresh entry.
    void UnRegister(int id);

    // The entry of every delivery: does nothing when processor is no longer a live bus, and
    // logs a delivery that takes more than 1000 ms.
    static void QXEventCallback(void* processor, int id, unsigned wParam, long lParam, const ProtoValue& value);
    // Calls the handlers of id; false when id has no entry.
    bool FireQXEventImpl(int id, unsigned wParam, long lParam, const ProtoValue& value);

private:
    // The functors of one id. Shared by the map and the deliveries walking it, so an entry
    // unregistered during a delivery lives until that delivery ends.
    struct Entry {
        ~Entry();
        std::list<IQXSlotFunctor*> functors;
        bool unregistered = false;
    };

    std::map<int, std::shared_ptr<Entry>> m_handlers;
    const uint64_t m_serial;  // tells this bus from one that lived at its address before
};

// The exported facade: forwards to its implementation.
class QXVANNIC_API QXEventProcessor {
public:
    bool FireQXEvent(int id, unsigned wParam, long lParam, const ProtoValue& value, bool post) {
        return m_impl.FireQXEvent(id, wParam, lParam, value, post);
    }
    void Register(int id, const IQXSlotFunctor& functor) { m_impl.Register(id, functor); }
    void UnRegister(int id) { m_impl.UnRegister(id); }

private:
    QXEventProcessorImpl m_impl;
};

// The two process-wide buses, for the host's use.
QXVANNIC_API extern QXEventProcessor qx_event_process_;
QXVANNIC_API extern QXEventProcessor wnd_event_process_;
