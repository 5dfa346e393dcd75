/*
 * Keeps record vectors under numeric ids, so that threads can hand rows over as a plain number;
 * one mutex guards both the map and the counter.
 */
#include "qxvannic/db/SQLDataCenter.h"

ISQLBaseData::~ISQLBaseData() = default;

CSQLDataCenter::CSQLDataCenter() = default;

CSQLDataCenter::~CSQLDataCenter() {
    MutexLock guard(m_lock);
    for (auto& entry : m_table) FreeVector(entry.second);
    m_table.clear();
}

unsigned CSQLDataCenter::GenSqlDataId() {
    MutexLock guard(m_lock);
    return NextId();
}

unsigned CSQLDataCenter::PushVecSqlData(DataVector* data) {
    MutexLock guard(m_lock);
    const uint32_t id = NextId();
    m_table[id] = data;
    return id;
}

CSQLDataCenter::DataVector* CSQLDataCenter::GetVecSqlData(unsigned id) {
    MutexLock guard(m_lock);
    const auto found = m_table.find(id);
    return found == m_table.end() ? nullptr : found->second;
}

void CSQLDataCenter::PopVecSqlData(unsigned id) {
    MutexLock guard(m_lock);
    const auto found = m_table.find(id);
    if (found == m_table.end()) return;
    DataVector* data = found->second;
    // The entry leaves the map before its vector is freed, so the map never holds a freed pointer.
    m_table.erase(found);
    FreeVector(data);
}

void CSQLDataCenter::FreeVector(DataVector* data) {
    if (!data) return;
    for (ISQLBaseData* record : *data) delete record;
    delete data;
}

unsigned CSQLDataCenter::NextId() {
    // SQLCallback reads id 0 as no data, so 0 is never given out: after 4294967295 the counter
    // wraps to 0 and moves on to 1.
    do {
        ++m_counter;
    } while (m_counter == 0 || m_table.count(m_counter) != 0);
    return m_counter;
}
