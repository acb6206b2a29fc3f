#pragma once
// A window that remembers where it was: its size, position and maximised or
// full-screen state are kept in the settings under one key, restored when
// the window is made and stored again when it is hidden or closed, and a
// second after it last moved (so that a crash keeps most of it).
#include <QObject>
#include <QTimer>
#include <string>

class QWidget;

namespace kestrel {
class SettingsStore;
}

namespace kestrel::ui {

class WindowMemory : public QObject {
    Q_OBJECT

public:
    // Restores what the settings hold under key, if anything, and watches
    // the window from here on. Owned by the window.
    WindowMemory(QWidget& window, SettingsStore& settings, std::string key);

    // Stores the window's geometry now.
    void store();
    bool restored() const { return restored_; }

    static std::string consoleKey(const std::string& machineID) { return "consoleWindow/" + machineID; }
    static constexpr const char* mainWindowKey = "mainWindow";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& window_;
    SettingsStore& settings_;
    std::string key_;
    QTimer later_;
    bool restored_ = false;
};

}  // namespace kestrel::ui
