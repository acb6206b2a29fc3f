#pragma once
// The per-user settings of the application in QSettings: an INI file in the
// XDG configuration folder ("Kestrel VM/Kestrel VM.conf"), each value stored
// as bytes.
#include <QSettings>
#include <mutex>

#include "core/settings_store.h"

namespace kestrel {

class QtSettingsStore : public SettingsStore {
public:
    static constexpr const char* organization = "Kestrel VM";
    static constexpr const char* application = "Kestrel VM";

    QtSettingsStore();

    std::optional<std::string> value(const std::string& key) const override;
    // Written through at once, so that another process sees it.
    void setValue(const std::string& key, const std::string& bytes) override;

private:
    // Tools are read from a worker thread too (a first start's firmware copy).
    mutable std::mutex lock_;
    mutable QSettings settings_;
};

}  // namespace kestrel
