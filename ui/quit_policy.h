#pragma once
// Whether the application may end: never while a machine is active. The
// application does not stop machines itself; it explains and stays.
#include <QPointer>

class QMessageBox;
class QWidget;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class QuitPolicy {
public:
    static constexpr const char* message = "Your virtual machines are still active";
    static constexpr const char* information =
        "Shut down your VMs and wait for current operations to finish before quitting Kestrel VM. Closing a console "
        "window keeps its VM running.";
    static constexpr const char* button = "Return to machines";

    // Set when the main window is first shown; before that nothing is
    // active as far as quitting is concerned.
    void setLibrary(VMLibrary* library);

    // True when the application may end now; otherwise shows the alert over
    // the window (once) and answers false.
    bool shouldTerminate(QWidget* window);

private:
    QPointer<VMLibrary> library_;
    QPointer<QMessageBox> alert_;
};

}  // namespace kestrel::ui
