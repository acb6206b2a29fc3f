#pragma once
// The content of a console window: a menu bar, a control bar (the machine,
// its state, install progress, whether the keyboard goes to the guest, the
// system-shortcut switch, Send key, the machine's power actions and full
// screen), the guest's display and a one-line hint. The display is dimmed
// under "Paused"; in full screen the menu, bar and hint give the guest the
// whole screen, a hint says how to leave for a few seconds, and the bar
// slides over the guest while the pointer rests at the top edge.
//
// The power buttons show the machine's shared actions (MachineActions), so
// they read, enable and confirm exactly as the window's menus do. When a
// graceful shut down goes unanswered for long, a line under the bar says so
// beside Force stop.
//
// While the display connection is lost and the machine runs or is paused,
// the console connects again by itself every second. The clipboard is shared
// with the guest while the machine's switch allows it and the window is
// shown: text copied on the desktop goes to the guest, text the guest copies
// comes to the desktop.
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <memory>

#include "core/machine.h"
#include "library/run_state.h"
#include "ui/shell/window_context.h"

class QAction;
class QActionGroup;
class QBoxLayout;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressBar;
class QScrollArea;
class QToolButton;

namespace kestrel {
class Session;
class VMLibrary;
}  // namespace kestrel

namespace kestrel::ui {

class MachineActions;
class VMDisplay;
class StatePill;
class ToggleSwitch;

class ConsoleView : public QWidget {
    Q_OBJECT

public:
    // How long the full-screen hint stays, and how long the pointer rests at
    // the top edge before the bar comes.
    static constexpr std::chrono::milliseconds fullScreenHintTime{3000}, revealDelay{250};
    // Between attempts to connect a lost display again.
    static constexpr std::chrono::milliseconds reconnectInterval{1000};

    ConsoleView(Machine machine, Session& session, VMLibrary& library, const WindowContext& context,
                QWidget* parent = nullptr);
    ~ConsoleView() override;

    const Machine& machine() const { return machine_; }
    bool captureKeys() const { return captureKeys_; }
    void setCaptureKeys(bool capture);
    VMDisplay& display() const { return *display_; }
    MachineActions& actions() const { return *actions_; }
    QMenu& sendKeyMenu() const { return *sendKeys_; }
    // Connects the display unless it is connected, while the machine runs
    // or is paused.
    void reconnect();

    // Full screen of the console's window, on and off.
    void toggleFullScreen();
    // The window takes the guest's size at a scale of one, as far as the
    // screen allows.
    void resizeToGuest();
    // Asks where, then writes the guest's frame at its own resolution as PNG.
    void saveScreenshot();

    // The install progress as the bar shows it: "42%" for 0.4267.
    static QString percentage(double fraction);
    // A file name for a screenshot of the machine taken at that moment.
    static QString screenshotName(const Machine& machine, const QDateTime& taken);

signals:
    // A screenshot was written (or failed, with the reason).
    void screenshotSaved(QString file, QString failure);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    QToolButton* actionButton(const char* name, QAction* action, const char* symbol, QWidget* parent);
    void refresh();
    void showCapture(bool captured);
    void applyScaling();
    // Full screen: the menu, bar and hint leave the layout; the bar waits at
    // the top edge.
    void followFullScreen();
    void placeFloatingParts();
    void displayLost();
    bool sharesClipboard() const;
    void hostClipboardChanged();
    void guestClipboardChanged(const QString& text);

    const Machine machine_;
    QPointer<Session> session_;
    VMLibrary& library_;
    WindowContext context_;
    bool captureKeys_ = false;

    MachineActions* actions_;
    QMenuBar* menuBar_;
    QMenu* sendKeys_;
    QAction* fullScreenAction_;
    QAction* scaleToWindow_;
    QAction* actualSize_;
    QAction* resizeToGuest_;
    QAction* screenshot_;
    StatePill* pill_;
    QProgressBar* progress_;
    QLabel* percent_;
    QLabel* capture_;
    ToggleSwitch* shortcuts_;
    QToolButton* pauseResume_;
    VMDisplay* display_;
    QScrollArea* scroll_;
    QWidget* bar_;
    QWidget* notice_;
    QWidget* footer_;
    QWidget* topEdge_;
    QWidget* paused_;
    QLabel* hint_;
    QTimer hintTimer_;
    QTimer revealTimer_;
    QTimer reconnectTimer_;
    bool fullScreen_ = false;
    QPointer<QWidget> watchedWindow_;
    QString fromGuest_;  // the last text the guest copied, not sent back to it
};

}  // namespace kestrel::ui
