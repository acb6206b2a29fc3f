#include "ui/library_window/leftovers_notice.h"

#include <QEvent>
#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "library/cli/check_library.h"
#include "library/leftovers.h"
#include "library/vm_library.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

std::uintmax_t measure(const std::filesystem::path& root) { return totalBytes(findLeftovers(root)); }

}  // namespace

LeftoversNotice::LeftoversNotice(VMLibrary& library, QWidget* parent) : QLabel(parent), library_(&library) {
    setObjectName(QStringLiteral("leftoversNotice"));
    setFont(Theme::font(11));
    setTextColour(this, Theme::muted);
    setTextFormat(Qt::PlainText);
    setContentsMargins(24, 6, 24, 8);
    setVisible(false);
    // Measured once per revision, whichever change bumped it.
    connect(&library, &VMLibrary::listChanged, this, &LeftoversNotice::measureSoon);
    connect(&library, &VMLibrary::machineChanged, this, [this](const UUID&, MachineChange what) {
        if (what == MachineChange::state) measureSoon();
    });
    connect(&library, &VMLibrary::snapshotsChanged, this, &LeftoversNotice::measureSoon);
    // The first measurement reads every bundle's folder, which the window's
    // first frame does not need: it starts once that frame is painted.
    window()->installEventFilter(this);
}

bool LeftoversNotice::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && watched->isWidgetType()) {
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, &LeftoversNotice::measureSoon);
    }
    return QLabel::eventFilter(watched, event);
}

QString LeftoversNotice::sentence(std::uintmax_t bytes) {
    return QStringLiteral("Interrupted work left %1 in your machine library. Review it with kestrel-vm check-library.")
        .arg(QString::fromStdString(cli::sizeText(bytes)));
}

// Once per revision of the library: the staging folders change only with
// its operations (or a crash before the start).
void LeftoversNotice::measureSoon() {
    if (!library_ || measuring_ || library_->revision() == measuredRevision_) return;
    measuring_ = true;
    measuredRevision_ = library_->revision();
    auto* watcher = new QFutureWatcher<std::uintmax_t>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        measuring_ = false;
        show(watcher->result());
        measureSoon();  // the library may have changed meanwhile
    });
    watcher->setFuture(QtConcurrent::run(measure, library_->store().root()));
}

void LeftoversNotice::show(std::uintmax_t bytes) {
    const bool worthALine = bytes > leftoverNoticeBytes;
    if (worthALine) setText(sentence(bytes));
    setVisible(worthALine);
    measured_ = bytes;
}

}  // namespace kestrel::ui
