/*
 * Reads and writes settings as bytes under one lock, syncing with the file before each read and
 * after each write.
 */
#include "app/qt_settings_store.h"

#include <QByteArray>
#include <QString>

namespace kestrel {

QtSettingsStore::QtSettingsStore()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, organization, application) {}

std::optional<std::string> QtSettingsStore::value(const std::string& key) const {
    const QString name = QString::fromStdString(key);
    const std::lock_guard hold(lock_);
    settings_.sync();  // another process (or the settings sheet) may have written meanwhile
    // Tells a missing key from one stored with an empty value.
    if (!settings_.contains(name)) return std::nullopt;
    return settings_.value(name).toByteArray().toStdString();
}

void QtSettingsStore::setValue(const std::string& key, const std::string& bytes) {
    const std::lock_guard hold(lock_);
    // Stored as QByteArray, bytes that are not valid UTF-8 survive.
    settings_.setValue(QString::fromStdString(key), QByteArray::fromStdString(bytes));
    settings_.sync();
}

}  // namespace kestrel
