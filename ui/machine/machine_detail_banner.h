#pragma once
// The status banner of a machine's detail: an icon, a headline and a line
// that say where the machine is, and the one action that fits its state
// (start or resume, open the console) or the progress of the work under way
// (an installation, or a snapshot, restore or memory save). A running
// machine's icon gives way to a miniature of its screen once one is read.
#include <QWidget>
#include <optional>
#include <string_view>

#include "core/machine.h"
#include "library/run_state.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kestrel::ui {

class ScreenThumbnails;

class MachineDetailBanner : public QWidget {
    Q_OBJECT

public:
    static constexpr int bannerHeight = 275;

    explicit MachineDetailBanner(QWidget* parent = nullptr);

    // progress: the library's published fraction for the machine, if any;
    // qemuWindow: a running Windows guest is shown in QEMU's own window.
    // unanswered: a shut down has gone unanswered for long (see
    // VMLibrary::shutdownUnanswered); the subtitle says so.
    void show(const Machine& machine, RunState state, std::optional<double> progress, bool qemuWindow = false,
              bool unanswered = false);
    // The console button's title.
    static QString consoleTitle(const Machine& machine, bool qemuWindow);
    // Shows the running machine's screen from these miniatures while the
    // banner is in view.
    void setThumbnails(ScreenThumbnails& thumbnails);

    static QString headline(RunState state);
    static QString subtitle(const Machine& machine, RunState state, bool unanswered = false);
    // The start button's title; empty when the state offers no start.
    static QString startTitle(const Machine& machine, RunState state);

signals:
    void startRequested();
    void consoleRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showIcon(bool recoloured);

    ScreenThumbnails* thumbnails_ = nullptr;
    UUID machineID_;
    RunState state_ = RunState::stopped;
    GuestOS os_ = GuestOS::linux;
    std::string_view shownSymbol_;  // the icon for the machine and state
    std::string_view shownIcon_;    // the symbol drawn, empty while a miniature is shown
    qint64 shownMiniature_ = 0;     // the miniature drawn, by its cache key
    QLabel* icon_;
    QLabel* headline_;
    QLabel* subtitle_;
    QPushButton* start_;
    QPushButton* console_;
    QProgressBar* progress_;
};

}  // namespace kestrel::ui
