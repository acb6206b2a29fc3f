#include "ui/console/console_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <cmath>

#include "engine/session.h"
#include "library/vm_library.h"
#include "ui/machine/machine_actions.h"
#include "ui/console/paused_overlay.h"
#include "ui/sheets/error_alert.h"
#include "ui/console/vm_display.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/os_badge.h"
#include "ui/widgets/state_pill.h"
#include "ui/widgets/symbol_button.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/thin_progress_bar.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui {

namespace {

constexpr int barHeight = 40;

}  // namespace

ConsoleView::ConsoleView(Machine machine, Session& session, VMLibrary& library, QWidget* parent)
    : QWidget(parent), machine_(std::move(machine)), session_(&session), library_(library) {
    setObjectName(QStringLiteral("consoleView"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = bar_ = new QWidget(this);
    bar->setObjectName(QStringLiteral("consoleBar"));
    bar->setAutoFillBackground(true);
    QPalette barPalette = bar->palette();
    barPalette.setColor(QPalette::Window, Theme::surface);
    bar->setPalette(barPalette);
    bar->setFixedHeight(barHeight);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 10, 0);
    row->setSpacing(10);

    auto* badge = new OSBadge(machine_.os, 25, bar);
    badge->setObjectName(QStringLiteral("consoleBadge"));
    row->addWidget(badge);
    auto* name = elidedLabel(QString::fromStdString(machine_.name), Theme::font(12, QFont::Medium), Theme::text, bar);
    name->setObjectName(QStringLiteral("consoleName"));
    row->addWidget(name);
    pill_ = new StatePill(library_.state(machine_.id), bar);
    pill_->setObjectName(QStringLiteral("consoleState"));
    row->addWidget(pill_);
    row->addStretch(1);

    progress_ = thinProgressBar(120, bar);
    progress_->setObjectName(QStringLiteral("consoleProgress"));
    progress_->setRange(0, 1000);
    row->addWidget(progress_);
    // Digits of one width, so that the bar does not move as the figure grows.
    percent_ = textLabel(QString(), Theme::monospaced(10), Theme::muted, bar);
    percent_->setObjectName(QStringLiteral("consolePercent"));
    percent_->setFixedWidth(percent_->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(percent_);

    shortcuts_ = new ToggleSwitch(bar);
    shortcuts_->setObjectName(QStringLiteral("consoleShortcuts"));
    shortcuts_->setFixedSize(26, 15);
    shortcuts_->setFocusPolicy(Qt::NoFocus);
    shortcuts_->setAccessibleName(QStringLiteral("System shortcuts"));
    row->addWidget(shortcuts_);
    auto* shortcutsLabel = textLabel(QStringLiteral("System shortcuts"), Theme::font(10), Theme::text, bar);
    shortcutsLabel->setObjectName(QStringLiteral("consoleShortcutsLabel"));
    row->addWidget(shortcutsLabel);

    pauseResume_ = symbolButton("consolePauseResume", "pause.fill", QStringLiteral("Pause"), Theme::text, bar);
    connect(pauseResume_, &QToolButton::clicked, this,
            [this] { alertOnFailure(this, library_.pauseOrResume(machine_)); });
    row->addWidget(pauseResume_);
    power_ = symbolButton("consolePower", "power", QStringLiteral("Shut down"), Theme::text, bar);
    connect(power_, &QToolButton::clicked, this, [this] { alertOnFailure(this, library_.stop(machine_, false)); });
    row->addWidget(power_);
    auto* fullScreen = symbolButton("consoleFullScreen", "arrow.up.left.and.arrow.down.right",
                                    QStringLiteral("Full Screen"), Theme::text, bar);
    connect(fullScreen, &QToolButton::clicked, this, [] {
        QWidget* key = QApplication::activeWindow();
        if (!key) return;
        key->isFullScreen() ? key->showNormal() : key->showFullScreen();
    });
    row->addWidget(fullScreen);
    column->addWidget(bar);

    display_ = new VMDisplay(this);
    column->addWidget(display_, 1);
    display_->setAccessibleName(QString::fromStdString(machine_.name) + QStringLiteral(" display"));
    paused_ = new PausedOverlay(display_);

    auto* footer =
        textLabel(QStringLiteral("Ctrl+Alt releases the keyboard · Closing this window keeps the VM running"),
                  Theme::font(10), Theme::muted, this);
    footer->setObjectName(QStringLiteral("consoleFooter"));
    footer->setContentsMargins(10, 4, 10, 5);
    column->addWidget(footer);
    footer_ = footer;

    // In full screen, the strip the pointer reaches to bring the bar back.
    topEdge_ = new QWidget(this);
    topEdge_->setObjectName(QStringLiteral("consoleTopEdge"));
    topEdge_->installEventFilter(this);
    topEdge_->hide();
    bar_->installEventFilter(this);

    connect(shortcuts_, &ToggleSwitch::toggled, this, &ConsoleView::setCaptureKeys);
    connect(&library_, &VMLibrary::machineChanged, this, [this](const UUID& id) {
        if (id == machine_.id) refresh();
    });
    refresh();
}

void ConsoleView::setCaptureKeys(bool capture) {
    captureKeys_ = capture;
    if (shortcuts_->isChecked() != capture) shortcuts_->setChecked(capture);
    display_->setCapturesSystemKeys(capture);
}

QString ConsoleView::percentage(double fraction) {
    return QString::number(static_cast<long long>(std::trunc(fraction * 100))) + QLatin1Char('%');
}

void ConsoleView::refresh() {
    const RunState state = library_.state(machine_.id);
    pill_->setState(state);

    const bool installing = state == RunState::installing;
    const auto found = library_.progress().find(machine_.id);
    const double fraction = found == library_.progress().end() ? 0.0 : found->second;
    progress_->setVisible(installing);
    percent_->setVisible(installing);
    progress_->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
    percent_->setText(percentage(fraction));

    pauseResume_->setEnabled(actionEnabled(MachineAction::pauseResume, state));
    power_->setEnabled(actionEnabled(MachineAction::shutDown, state));
    const bool paused = state == RunState::paused;
    setSymbol(pauseResume_, paused ? "play.fill" : "pause.fill",
              paused ? QStringLiteral("Resume") : QStringLiteral("Pause"), Theme::text);
    paused_->setVisible(paused);

    // The guest's display exists once its engine is up.
    reconnect();
}

void ConsoleView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (watchedWindow_ != window()) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
        followFullScreen();
        // The keyboard belongs to the guest, not to the bar's first button.
        display_->setFocus(Qt::OtherFocusReason);
    }
    reconnect();
}

void ConsoleView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (fullScreen_) placeFloatingBar();
}

bool ConsoleView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::WindowStateChange) {
        followFullScreen();
    } else if (fullScreen_ && watched == topEdge_ && event->type() == QEvent::Enter) {
        bar_->show();
        bar_->raise();
    } else if (fullScreen_ && watched == bar_ && event->type() == QEvent::Leave) {
        bar_->hide();
    }
    return false;
}

void ConsoleView::followFullScreen() {
    const bool fullScreen = window()->isFullScreen();
    if (fullScreen == fullScreen_) return;
    fullScreen_ = fullScreen;
    auto* column = static_cast<QBoxLayout*>(layout());
    if (fullScreen_) {
        column->removeWidget(bar_);
        bar_->hide();
        footer_->hide();
        placeFloatingBar();
        topEdge_->show();
        topEdge_->raise();
    } else {
        topEdge_->hide();
        column->insertWidget(0, bar_);
        bar_->show();
        footer_->show();
    }
}

void ConsoleView::placeFloatingBar() {
    bar_->setGeometry(0, 0, width(), barHeight);
    topEdge_->setGeometry(0, 0, width(), 2);
}

void ConsoleView::reconnect() {
    const RunState state = library_.state(machine_.id);
    if ((state == RunState::running || state == RunState::paused) && session_)
        display_->connectTo(session_->displaySocket());
}

}  // namespace kestrel::ui
