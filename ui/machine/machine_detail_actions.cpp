#include "ui/machine/machine_detail_actions.h"

#include <QAction>
#include <QBoxLayout>
#include <QToolButton>

#include "ui/machine/machine_actions.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

// A button that shows its action: its title, enablement and trigger. The
// symbol is put on the action, which belongs to this page alone, so that the
// button keeps it when the action changes.
QToolButton* actionButton(QAction* action, const char* name, const char* symbol, QWidget* parent) {
    if (symbol) action->setIcon(Symbols::icon(symbol, Theme::text));
    auto* button = new QToolButton(parent);
    button->setDefaultAction(action);
    button->setObjectName(QLatin1String(name));
    button->setProperty("rowButton", true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(13, 13));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

MachineDetailActions::MachineDetailActions(MachineActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
    using enum MachineAction;
    setObjectName(QStringLiteral("actionRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    pauseResume_ = actionButton(actions.action(pauseResume), "pauseButton", "pause", this);
    whileLive_ = {actionButton(actions.action(saveSession), "saveSessionButton", "moon", this),
                  actionButton(actions.action(shutDown), "shutDownButton", "power", this),
                  actionButton(actions.action(forceStop), "forceStopButton", nullptr, this)};
    auto* filesButton = actionButton(actions.action(MachineAction::showFiles), "showFilesButton", "folder", this);
    auto* editButton = actionButton(actions.action(MachineAction::edit), "editButton", "slider.horizontal.3", this);
    row->addWidget(pauseResume_);
    for (auto* button : whileLive_) row->addWidget(button);
    row->addStretch();
    row->addWidget(filesButton);
    row->addWidget(editButton);
}

// The row offers what its actions allow now and hides the rest; Show files
// and Edit… stay in their places, enabled as their actions are. The page has
// the actions follow the state before it calls this.
void MachineDetailActions::show(RunState state) {
    using enum MachineAction;
    const bool paused = state == RunState::paused;
    QAction* pauseOrResume = actions_.action(pauseResume);
    const char* symbol = paused ? "play" : "pause";
    if (pauseOrResume->property("symbol").toString() != QLatin1String(symbol)) {
        pauseOrResume->setProperty("symbol", QLatin1String(symbol));
        pauseOrResume->setIcon(Symbols::icon(symbol, Theme::text));
    }
    pauseResume_->setVisible(pauseOrResume->isEnabled());
    for (auto* button : whileLive_) button->setVisible(button->defaultAction()->isEnabled());
}

}  // namespace kestrel::ui
