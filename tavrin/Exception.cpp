/*
 * Builds an exception's display text, putting file and line first when known.
 */
#include "tavrin/Exception.h"

std::wstring IException::errorMessage() const {
    if (m_file.empty()) return m_message;
    return m_file + L"(" + std::to_wstring(m_line) + L"): " + m_message;
}
