#include "ui/machine/machine_detail_actions.h"

#include <QBoxLayout>
#include <QPushButton>

#include "ui/machine/machine_actions.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

QPushButton* smallButton(const char* name, const QString& title, const char* symbol, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QLatin1String(name));
    if (symbol) button->setIcon(Symbols::icon(symbol, Theme::text));
    button->setIconSize(QSize(13, 13));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

MachineDetailActions::MachineDetailActions(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("actionRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    pause_ = smallButton("pauseButton", QStringLiteral("Pause"), "pause", this);
    save_ = smallButton("saveSessionButton", QStringLiteral("Save session"), "moon", this);
    shutDown_ = smallButton("shutDownButton", QStringLiteral("Shut down"), "power", this);
    forceStop_ = smallButton("forceStopButton", QStringLiteral("Force stop\u2026"), nullptr, this);
    showFiles_ = smallButton("showFilesButton", QStringLiteral("Show files"), "folder", this);
    edit_ = smallButton("editButton", QStringLiteral("Edit"), "slider.horizontal.3", this);
    for (auto* button : {pause_, save_, shutDown_, forceStop_}) row->addWidget(button);
    row->addStretch();
    row->addWidget(showFiles_);
    row->addWidget(edit_);

    connect(pause_, &QPushButton::clicked, this, &MachineDetailActions::pauseOrResumeRequested);
    connect(save_, &QPushButton::clicked, this, &MachineDetailActions::saveSessionRequested);
    connect(shutDown_, &QPushButton::clicked, this, &MachineDetailActions::shutDownRequested);
    connect(forceStop_, &QPushButton::clicked, this, &MachineDetailActions::forceStopRequested);
    connect(showFiles_, &QPushButton::clicked, this, &MachineDetailActions::showFilesRequested);
    connect(edit_, &QPushButton::clicked, this, &MachineDetailActions::editRequested);
}

void MachineDetailActions::show(RunState state) {
    const bool paused = state == RunState::paused;
    const QString pauseTitle = paused ? QStringLiteral("Resume") : QStringLiteral("Pause");
    if (pause_->text() != pauseTitle) {
        pause_->setText(pauseTitle);
        pause_->setIcon(Symbols::icon(paused ? "play" : "pause", Theme::text));
    }
    pause_->setVisible(actionEnabled(MachineAction::pauseResume, state));
    save_->setVisible(actionEnabled(MachineAction::saveSession, state));
    shutDown_->setVisible(actionEnabled(MachineAction::shutDown, state));
    forceStop_->setVisible(actionEnabled(MachineAction::forceStop, state));
    edit_->setEnabled(actionEnabled(MachineAction::edit, state));
}

}  // namespace kestrel::ui
