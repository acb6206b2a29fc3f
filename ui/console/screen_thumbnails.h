#pragma once
// Miniatures of the screens of running native machines, for the machine
// cards and the detail banner. Views that show miniatures register here and
// are asked once a second which machines they show on screen now; only those
// machines' screens are read, each through a connection of its own to QEMU's
// VNC server (which serves the console beside it). A reader asks for one
// incremental update a second at most, and only once the last one has been
// answered: an idle screen costs nothing, since QEMU answers only when
// something changed. Raw rectangles arrive into a frame on the reader's
// thread, which also scales it down, so the window's thread only swaps in
// the finished miniature.
#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/uuid.h"

class QWidget;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class ScreenThumbnails : public QObject {
    Q_OBJECT

public:
    // A miniature fits in this many pixels, enough for the banner at a
    // scale of two.
    static constexpr QSize bound{320, 200};
    static constexpr std::chrono::milliseconds interval{1000};

    explicit ScreenThumbnails(VMLibrary& library, QObject* parent = nullptr);
    ~ScreenThumbnails() override;

    // The machines whose miniature a view shows on screen now.
    using Shown = std::function<std::vector<UUID>()>;
    // Asked once a second while the view exists.
    void addViewer(QObject* view, Shown shown);
    // Whether that part of the widget can be seen: the widget is shown, its
    // window is on screen and no scrolling ancestor hides the area.
    static bool onScreen(const QWidget& widget, const QRect& area);

    // The latest miniature of the machine's screen; null when there is none.
    QImage thumbnail(const UUID& id) const;
    // Whether the machine's screen is being read.
    bool isReading(const UUID& id) const;
    // Asks the views now rather than at the next second: starts reading the
    // screens they show, stops reading the others.
    void refresh();

signals:
    void thumbnailChanged(const kestrel::UUID& id);

private:
    class Reader;
    struct Screen {
        std::unique_ptr<Reader> reader;
        std::uint64_t serial = 0;  // of the reader, so that a late miniature of an earlier one is dropped
        QImage thumbnail;
    };

    std::filesystem::path displayOf(const UUID& id) const;
    void machineChanged(const UUID& id);
    void tickWhileRunning();
    void received(const UUID& id, std::uint64_t serial, QImage thumbnail);
    void readerEnded(const UUID& id, std::uint64_t serial);
    void forget(const UUID& id);

    VMLibrary& library_;
    std::vector<std::pair<QObject*, Shown>> viewers_;
    std::map<UUID, Screen> screens_;
    std::uint64_t serials_ = 0;
    QTimer timer_;
};

}  // namespace kestrel::ui
