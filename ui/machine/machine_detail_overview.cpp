/*
 * Creates the tab's widgets once, in the constructor, and refills them in place each time show
 * receives a machine, so moving to another machine needs no new widgets. The constructor and show
 * are tied together by the row keys: a key that show fills must have been added in the constructor
 * first. The tab keeps no copy of the machine, so a later change to it appears only after another
 * call to show. Pressing the connect button just emits connectRequested, and the listener has to
 * know which machine is meant.
 */
#include "ui/machine/machine_detail_overview.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "library/date_text.h"
#include "ui/machine/machine_detail_rows.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/stat_view.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

MachineOverviewTab::MachineOverviewTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("overviewTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);

    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(14);
    processors_ = new StatView(QStringLiteral("PROCESSORS"), QStringLiteral("cpu"), this);
    processors_->setObjectName(QStringLiteral("detailProcessors"));
    memory_ = new StatView(QStringLiteral("MEMORY"), QStringLiteral("memorychip"), this);
    memory_->setObjectName(QStringLiteral("detailMemory"));
    disk_ = new StatView(QStringLiteral("DISK CAPACITY"), QStringLiteral("internaldrive"), this);
    disk_->setObjectName(QStringLiteral("detailDisk"));
    // The same stretch of 1 for each tile lets the three share the width equally, whatever the
    // length of their values.
    for (auto* tile : {processors_, memory_, disk_}) tiles->addWidget(tile, 1);
    column->addLayout(tiles);

    rows_ = new InfoRows(this);
    rows_->add(QStringLiteral("Installed"), QStringLiteral("Installed"));
    rows_->add(QStringLiteral("LastOpened"), QStringLiteral("Last opened"));
    rows_->add(QStringLiteral("Installer"), QStringLiteral("Installer"));
    column->addWidget(rows_);

    connect_ = new QPushButton(QStringLiteral("Connect through Kestrel \u2197"), this);
    connect_->setObjectName(QStringLiteral("connectKestrel"));
    connect_->setIcon(Symbols::icon("display", Theme::text));
    connect_->setCursor(Qt::PointingHandCursor);
    connect(connect_, &QPushButton::clicked, this, &MachineOverviewTab::connectRequested);
    column->addWidget(connect_, 0, Qt::AlignLeft);

    notes_ = selectableText(QString(), Theme::muted, this);
    notes_->setObjectName(QStringLiteral("machineNotes"));
    column->addWidget(notes_);
}

// Hides QWidget::show() for callers that hold this type, so making the tab itself visible goes
// through setVisible.
void MachineOverviewTab::show(const Machine& machine) {
    processors_->setValue(QString::number(machine.cpuCount), QStringLiteral("Virtual CPU cores"));
    memory_->setValue(QString::number(machine.memoryGiB) + QStringLiteral(" GB"),
                      QStringLiteral("Allocated while running"));
    disk_->setValue(QString::number(machine.diskGiB) + QStringLiteral(" GB"),
                    QStringLiteral("Sparse \u00B7 grows with use"));
    rows_->setValue(QStringLiteral("Installed"), abbreviatedDateTime(machine.createdAt));
    // The date is optional and is dereferenced only once it is known to be set; a machine that was
    // never opened gets the text instead.
    rows_->setValue(QStringLiteral("LastOpened"),
                    machine.lastOpened ? abbreviatedDateTime(*machine.lastOpened) : QStringLiteral("Not started yet"));
    rows_->setValue(QStringLiteral("Installer"),
                    MachineForm::fileName(machine.installerPath, QStringLiteral("No installation media attached")));
    // A missing link and an empty one count alike: either hides the button.
    connect_->setVisible(machine.kestrelURL && !machine.kestrelURL->empty());
    notes_->setText(toQString(machine.notes));
    // Hidden when empty, so that the column leaves no gap for it.
    notes_->setVisible(!machine.notes.empty());
}

// The free function is called with its namespace because the bare name would find this member
// first.
QString MachineOverviewTab::abbreviatedDateTime(Date date) {
    return QString::fromStdString(kestrel::abbreviatedDateTime(date));
}

}  // namespace kestrel::ui
