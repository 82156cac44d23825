#pragma once
// Switches the interface language for a scope and puts the earlier one back.

#include "core/localization/LocalizationManager.h"

namespace parlen::test {

class ScopedInterfaceLanguage {
public:
    explicit ScopedInterfaceLanguage(AppLanguage language)
        : m_before(LocalizationManager::shared().currentLanguage())
    {
        LocalizationManager::shared().setCurrentLanguage(language);
    }
    ~ScopedInterfaceLanguage() { LocalizationManager::shared().setCurrentLanguage(m_before); }
    ScopedInterfaceLanguage(const ScopedInterfaceLanguage&) = delete;
    ScopedInterfaceLanguage& operator=(const ScopedInterfaceLanguage&) = delete;

private:
    AppLanguage m_before;
};

} // namespace parlen::test
