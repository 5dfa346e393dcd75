#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tavrin/Mutex.h"
#include "tavrin/Singleton.h"

// Base of the records that query hooks park in the record store; deleting through this
// pointer destroys the whole record.
class QXVANNIC_API ISQLBaseData {
public:
    ISQLBaseData() = default;
    ISQLBaseData(const ISQLBaseData&) {}
    ISQLBaseData& operator=(const ISQLBaseData&) { return *this; }
    virtual ~ISQLBaseData();
};

// Process-wide store of record vectors under ids (CSingleton<CSQLDataCenter>). Database workers
// push, the main thread reads and pops. The store owns every stored vector and its records.
class QXVANNIC_API CSQLDataCenter {
public:
    using DataVector = std::vector<ISQLBaseData*>;

    CSQLDataCenter();
    ~CSQLDataCenter();
    CSQLDataCenter(const CSQLDataCenter&) = delete;
    CSQLDataCenter& operator=(const CSQLDataCenter&) = delete;

    // A fresh id with nothing stored under it.
    unsigned GenSqlDataId();
    // Takes ownership of the vector and its records; returns the id it is stored under.
    unsigned PushVecSqlData(DataVector* data);
    // The vector stored under the id, or null; valid until the id is popped.
    DataVector* GetVecSqlData(unsigned id);
    // Frees the vector stored under the id and its records; an unknown id changes nothing.
    void PopVecSqlData(unsigned id);

private:
    static void FreeVector(DataVector* data);
    // Steps the counter past 0 and past ids still stored (after a wrap); called under the lock.
    unsigned NextId();

    std::map<uint32_t, DataVector*> m_table;
    Mutex m_lock;
    uint32_t m_counter = 0;
};
