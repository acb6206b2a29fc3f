#pragma once
// The library's console presenter on the desktop: one window per running
// native machine, titled with the machine's name, 1200 × 790 and centred when
// it opens, raised when asked again, and closed only when the library says so
// (the machine stopped). A window the user closes is only hidden: the
// machine keeps running and the next request shows the same window.
#include <QPointer>
#include <QWidget>
#include <map>
#include <optional>

#include "core/uuid.h"
#include "library/console_presenter.h"
#include "ui/shell/window_context.h"

namespace kestrel {
class SettingsStore;
class VMLibrary;
}  // namespace kestrel

namespace kestrel::ui {

class ConsoleView;

class ConsoleWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr QSize contentSize{1200, 790};

    ConsoleWindow(const Machine& machine, Session& session, VMLibrary& library, const WindowContext& context);
    ConsoleView& view() const { return *view_; }
    static QString title(const Machine& machine);

private:
    ConsoleView* view_;
};

class ConsoleWindows : public ConsolePresenter {
public:
    ConsoleWindows() = default;
    ~ConsoleWindows() override;
    ConsoleWindows(const ConsoleWindows&) = delete;
    ConsoleWindows& operator=(const ConsoleWindows&) = delete;

    // The library the consoles show; set once it exists (it is made with
    // this presenter).
    // Each window's size, position and state are kept per machine in
    // settings, when given.
    void attach(VMLibrary& library, SettingsStore* settings = nullptr) {
        library_ = &library;
        settings_ = settings;
    }
    // What the consoles' panels and questions use; no console opens before.
    void setContext(const WindowContext& context) { context_.emplace(context); }

    void open(const Machine& machine, Session& session) override;
    void bringToFront(const UUID& machine) override;
    void close(const UUID& machine) override;
    // Closes every console, before the library goes.
    void closeAll();

    ConsoleWindow* window(const UUID& machine) const;

private:
    VMLibrary* library_ = nullptr;
    SettingsStore* settings_ = nullptr;
    std::optional<WindowContext> context_;
    std::map<UUID, QPointer<ConsoleWindow>> windows_;
};

}  // namespace kestrel::ui
