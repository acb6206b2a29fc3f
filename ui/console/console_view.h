#pragma once
// The content of a native machine's console window: a slim control bar (the
// machine, its live state, install progress, system-shortcut capture, pause or
// resume, shut down, full screen), the guest's display, and a one-line hint.
// It follows the library's state of the machine; the library closes the
// window when the machine stops, never the view. While paused the display is
// dimmed under "Paused"; in full screen the bar and hint give the guest the
// whole screen and the bar slides over it while the pointer is at the top.
#include <QPointer>
#include <QWidget>

#include "core/machine.h"
#include "library/run_state.h"

class QBoxLayout;
class QLabel;
class QProgressBar;
class QToolButton;

namespace kestrel {
class Session;
class VMLibrary;
}  // namespace kestrel

namespace kestrel::ui {

class VMDisplay;
class StatePill;
class ToggleSwitch;

class ConsoleView : public QWidget {
    Q_OBJECT

public:
    ConsoleView(Machine machine, Session& session, VMLibrary& library, QWidget* parent = nullptr);

    const Machine& machine() const { return machine_; }
    bool captureKeys() const { return captureKeys_; }
    void setCaptureKeys(bool capture);
    VMDisplay& display() const { return *display_; }
    // Connects the display again if its connection is gone while the
    // machine runs or is paused: an ended connection is not retried by
    // itself, so showing the console again is the user's way to retry.
    void reconnect();

    // The install progress as the bar shows it: "42%" for 0.4267.
    static QString percentage(double fraction);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    // Full screen: the bar leaves the layout and waits at the top edge.
    void followFullScreen();
    void placeFloatingBar();

    const Machine machine_;
    QPointer<Session> session_;
    VMLibrary& library_;
    bool captureKeys_ = false;

    StatePill* pill_;
    QProgressBar* progress_;
    QLabel* percent_;
    ToggleSwitch* shortcuts_;
    QToolButton* pauseResume_;
    QToolButton* power_;
    VMDisplay* display_;
    QWidget* bar_;
    QWidget* footer_;
    QWidget* topEdge_;
    QWidget* paused_;
    bool fullScreen_ = false;
    QPointer<QWidget> watchedWindow_;
};

}  // namespace kestrel::ui
