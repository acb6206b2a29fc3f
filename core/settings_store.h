#pragma once
// A narrow per-user settings store: named byte values. The application backs
// it with QSettings; tests use the in-memory one.
#include <map>
#include <optional>
#include <string>

namespace kestrel {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<std::string> value(const std::string& key) const = 0;
    virtual void setValue(const std::string& key, const std::string& bytes) = 0;
};

class InMemorySettings : public SettingsStore {
public:
    std::optional<std::string> value(const std::string& key) const override {
        const auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    void setValue(const std::string& key, const std::string& bytes) override { values_[key] = bytes; }

private:
    std::map<std::string, std::string> values_;
};

}  // namespace kestrel
