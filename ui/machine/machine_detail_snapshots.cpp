/*
 * Shows a machine's snapshots from a list that is read on a worker thread and turned into rows on
 * the window's thread. A call to show with a new revision starts a read; when it finishes, its
 * number is compared with the latest request, and only the latest answer reaches rebuild. Whether
 * the machine is inactive travels separately, since it can change without a new list: show applies
 * it to the buttons that exist, and rebuild to those it creates. Taking, restoring and deleting
 * are only requested here, through signals.
 */
#include "ui/machine/machine_detail_snapshots.h"

#include <QBoxLayout>
#include <QFutureWatcher>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>

#include "core/durable_file.h"
#include "core/machine_store.h"
#include "library/date_text.h"
#include "ui/machine/machine_detail_rows.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/layout_rows.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

// One snapshot on a rounded surface.
class SnapshotRow : public QWidget {
public:
    explicit SnapshotRow(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("snapshotRow")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::surface);
        painter.drawRoundedRect(QRectF(rect()), 11, 11);
    }
};

// On a worker thread, with copies: the store's list, and the blocks each copy
// holds (a sparse disk counts what it stores). An unreadable list reads as
// none.
std::vector<MachineSnapshotsTab::Listed> readSnapshots(MachineStore store, UUID machineID) {
    std::vector<MachineSnapshotsTab::Listed> listed;
    // Caught on the worker, because an exception that left this function would be kept in the
    // future and thrown again by result() in the finished handler.
    try {
        for (auto& snapshot : store.snapshots(machineID)) listed.push_back({std::move(snapshot), std::nullopt});
    } catch (const std::exception&) {
        return {};
    }
    for (auto& entry : listed) {
        // A try for each entry, so that one folder that cannot be measured loses only its own size
        // and the others are still counted.
        try {
            entry.size = DurableFiles::treeAllocatedBytes(store.snapshotFolder(entry.snapshot));
        } catch (const std::exception&) {
            // Shown as unknown.
        }
    }
    return listed;
}

}  // namespace

MachineSnapshotsTab::MachineSnapshotsTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("snapshotsTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->addWidget(textLabel(QStringLiteral("A way back."), Theme::font(22, QFont::Medium), Theme::text, this));
    header->addStretch();
    take_ = new QPushButton(QStringLiteral("Take snapshot"), this);
    take_->setObjectName(QStringLiteral("takeSnapshot"));
    take_->setIcon(Symbols::icon("camera", Theme::text));
    take_->setCursor(Qt::PointingHandCursor);
    connect(take_, &QPushButton::clicked, this, &MachineSnapshotsTab::snapshotRequested);
    header->addWidget(take_);
    column->addLayout(header);

    auto* caption = MachineForm::caption(
        QStringLiteral("Stopped-machine snapshots preserve the disk, firmware, settings, and any saved "
                       "session. RAM is included only when you explicitly save a session first. "
                       "Creating a snapshot may take time and disk space."),
        this);
    caption->setObjectName(QStringLiteral("snapshotsCaption"));
    column->addWidget(caption);

    empty_ = textLabel(QStringLiteral("Your first snapshot starts here."), Theme::font(12), Theme::muted, this);
    empty_->setObjectName(QStringLiteral("noSnapshots"));
    column->addWidget(empty_);
    list_ = new QVBoxLayout;
    list_->setSpacing(8);
    column->addLayout(list_);
    total_ = textLabel(QString(), Theme::font(12), Theme::muted, this);
    total_->setObjectName(QStringLiteral("snapshotsTotal"));
    column->addWidget(total_);
}

void MachineSnapshotsTab::show(const MachineStore& store, const UUID& machineID, std::int64_t revision, bool inactive) {
    // The shown revision starts out empty, so the first call reads the list whatever number it
    // brings, zero included. Later calls with the same number keep the rows and only switch their
    // buttons.
    if (shownRevision_ != revision) {
        shownRevision_ = revision;
        read(store, machineID);
    }
    // Stored as well as applied, because a read started above ends later and its new rows take
    // their state from here.
    inactive_ = inactive;
    take_->setEnabled(inactive);
    for (auto* button : rowButtons_) button->setEnabled(inactive);
}

// Only the newest read is shown: an older answer that comes late is dropped.
void MachineSnapshotsTab::read(const MachineStore& store, const UUID& machineID) {
    // Requests are numbered from 1. If a second read starts before the first has answered, asked_
    // is 2: answer 1 is dropped, answer 2 is shown, and if 2 comes first, 1 is still dropped after
    // it. reading() stays true until answered_ has caught up with asked_.
    const int request = ++asked_;
    // A child of the tab: if the tab is destroyed during a read, the watcher and its connection go
    // with it, and the answer reaches nobody.
    auto* watcher = new QFutureWatcher<std::vector<Listed>>(this);
    // Connected before the future is set, so that even a read that ends at once is noticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, request] {
        // Comes before the early return so that a dropped answer frees its watcher too. Deletion
        // waits for the event loop, which keeps result() usable below.
        watcher->deleteLater();
        if (request != asked_) return;
        answered_ = request;
        rebuild(watcher->result());
    });
    // The store and the id are copied into the task, so the caller's references need not outlive
    // this call.
    watcher->setFuture(QtConcurrent::run(readSnapshots, store, machineID));
}

void MachineSnapshotsTab::rebuild(const std::vector<Listed>& snapshots) {
    removeRows(*list_);
    // Cleared together with the rows, or show would go on switching buttons that belong to rows
    // taken out of the list.
    rowButtons_.clear();
    empty_->setVisible(snapshots.empty());
    std::uint64_t total = 0;
    // Turns false as soon as one size is missing. Sizes of 3 GB, unknown and 2 GB add up to 5 GB,
    // and the line below then says "at least", since the unknown one added nothing.
    bool measured = true;
    for (const Listed& listed : snapshots) {
        const MachineSnapshot& snapshot = listed.snapshot;
        const std::optional<std::uint64_t>& size = listed.size;
        if (size)
            total += *size;
        else
            measured = false;
        auto* row = new SnapshotRow(this);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(14, 11, 14, 11);
        layout->setSpacing(12);
        auto* icon = new QLabel(row);
        // Drawn for the screen's pixel ratio, so that the icon stays sharp on a dense display.
        icon->setPixmap(Symbols::pixmap("clock.arrow.circlepath", 16, Theme::accent, devicePixelRatioF()));
        layout->addWidget(icon);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(2);
        auto* name = textLabel(toQString(snapshot.name), Theme::font(12, QFont::Medium), Theme::text, row);
        name->setObjectName(QStringLiteral("snapshotName"));
        lines->addWidget(name);
        auto* when = textLabel(dateTime(snapshot.createdAt), Theme::font(10), Theme::muted, row);
        when->setObjectName(QStringLiteral("snapshotDate"));
        lines->addWidget(when);
        // The stretch gives the spare width to the name and date, which pushes the size and the
        // buttons to the right edge.
        layout->addLayout(lines, 1);
        auto* sizeLabel = textLabel(size ? toQString(readableSize(*size)) : QStringLiteral("Size unknown"),
                                    Theme::font(11), Theme::muted, row);
        sizeLabel->setObjectName(QStringLiteral("snapshotSize"));
        sizeLabel->setToolTip(QStringLiteral("Space this snapshot takes on disk"));
        layout->addWidget(sizeLabel);
        auto* restore = new QPushButton(QStringLiteral("Restore\u2026"), row);
        // The id makes this name unique in the list, whereas the name, date and size labels are
        // called the same in each row.
        restore->setObjectName(QStringLiteral("restore-") + toQString(snapshot.id.text()));
        restore->setCursor(Qt::PointingHandCursor);
        // Captures a copy of the snapshot, because the list passed to rebuild is gone by the time
        // the button is pressed.
        connect(restore, &QPushButton::clicked, this, [this, snapshot] { emit restoreRequested(snapshot); });
        layout->addWidget(restore);
        auto* remove = new QPushButton(QStringLiteral("Delete\u2026"), row);
        remove->setObjectName(QStringLiteral("delete-") + toQString(snapshot.id.text()));
        // The visible text is the same in each row, so a screen reader needs the snapshot's name
        // to tell the buttons apart.
        remove->setAccessibleName(QStringLiteral("Delete snapshot ") + toQString(snapshot.name));
        remove->setCursor(Qt::PointingHandCursor);
        connect(remove, &QPushButton::clicked, this, [this, snapshot] { emit deleteRequested(snapshot); });
        layout->addWidget(remove);
        // Uses the state of the latest show, which may have changed while the list was being read.
        restore->setEnabled(inactive_);
        remove->setEnabled(inactive_);
        rowButtons_.push_back(restore);
        rowButtons_.push_back(remove);
        list_->addWidget(row);
        // At once, not when the layout gets round to it: the list is rebuilt
        // while the tab may be in front.
        row->setVisible(true);
    }
    total_->setVisible(!snapshots.empty());
    total_->setText(measured
                        ? QStringLiteral("Snapshots use %1 on disk.").arg(toQString(readableSize(total)))
                        : QStringLiteral("Snapshots use at least %1 on disk.").arg(toQString(readableSize(total))));
}

QString MachineSnapshotsTab::dateTime(Date date) { return toQString(abbreviatedDateTime(date)); }

}  // namespace kestrel::ui
