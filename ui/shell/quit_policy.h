#pragma once
// Whether the application may end: never while a machine is active. The
// application does not stop machines unasked; it explains and stays, or, when
// the user chooses so in its alert, saves every running machine with its
// memory first and then quits.
#include <QPointer>

class QMessageBox;
class QWidget;

namespace kestrel {
class SessionEnd;
class VMLibrary;
}  // namespace kestrel

namespace kestrel::ui {

class QuitPolicy {
public:
    static constexpr const char* message = "Your virtual machines are still active";
    static constexpr const char* information =
        "Shut down your VMs and wait for current operations to finish before quitting Kestrel VM. Closing a console "
        "window keeps its VM running.";
    static constexpr const char* button = "Return to machines";
    static constexpr const char* saveAllButton = "Save all and quit";

    // Set when the main window is first shown; before that nothing is
    // active as far as quitting is concerned.
    void setLibrary(VMLibrary* library);
    // What saves every running machine; without it the alert offers only
    // the way back.
    void setSessionEnd(SessionEnd* end);

    // True when the application may end now; otherwise shows the alert over
    // the window (once) and answers false.
    bool shouldTerminate(QWidget* window);

private:
    QPointer<VMLibrary> library_;
    QPointer<SessionEnd> sessionEnd_;
    QPointer<QMessageBox> alert_;
};

}  // namespace kestrel::ui
