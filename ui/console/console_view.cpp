/*
 * Builds the window content around a guest's screen and keeps it in step with the machine's state
 * in the library. The constructor makes the parts so that later ones can use earlier ones, and
 * ends in refresh(), which runs again on each change of this machine. Refreshes, show events and
 * the retry timer all connect the display through reconnect(). For full screen, toggleFullScreen()
 * only asks the window, and followFullScreen() rearranges the widgets once the event filter sees
 * the change. The two clipboard handlers share fromGuest_ to stop an echo.
 */
#include "ui/console/console_view.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QImageWriter>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QSaveFile>
#include <QScrollArea>
#include <QStandardPaths>
#include <QThreadPool>
#include <QToolButton>
#include <cmath>

#include "engine/session.h"
#include "library/vm_library.h"
#include "ui/console/paused_overlay.h"
#include "ui/console/send_keys.h"
#include "ui/console/vm_display.h"
#include "ui/machine/machine_actions.h"
#include "ui/sheets/error_alert.h"
#include "ui/shell/pick.h"
#include "ui/shell/window_geometry.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/os_badge.h"
#include "ui/widgets/state_pill.h"
#include "ui/widgets/symbol_button.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/thin_progress_bar.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui {

namespace {

// Used for the bar in the layout and again when it floats in full screen, where the hint is placed
// below it.
constexpr int barHeight = 40;
// How far from the top the pointer may rest to bring the bar in full screen.
constexpr int revealHeight = 8;

QString captureText(bool captured) {
    return captured ? QStringLiteral("Keyboard captured \u00b7 Ctrl+Alt releases")
                    : QStringLiteral("Click to type into the machine");
}

// On a worker thread: the PNG is staged beside the file and published by
// one rename. Empty on success, else the reason.
QString writePNG(const QImage& frame, const QString& file) {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return out.errorString();
    QImageWriter writer(&out, "png");
    if (!writer.write(frame)) {
        // Drops the staged data, so an older file of this name survives a failed encode.
        out.cancelWriting();
        return writer.errorString();
    }
    // An earlier write error also makes commit() fail, so success is reported only after the
    // rename.
    if (!out.commit()) return out.errorString();
    return {};
}

}  // namespace

// The parameter is moved into machine_ first, so the body reads machine_ alone. That is a const
// copy: the name, badge and clipboard switch stay as they were when the console was made.
ConsoleView::ConsoleView(Machine machine, Session& session, VMLibrary& library, const WindowContext& context,
                         QWidget* parent)
    : QWidget(parent), machine_(std::move(machine)), session_(&session), library_(library), context_(context) {
    setObjectName(QStringLiteral("consoleView"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    // Child widgets inherit palette colours, so the bar and the notice set a Window colour of
    // their own below.
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);

    // Must exist before buildMenus() and the bar, which both take actions from it.
    actions_ = new MachineActions(library_, context_, this, this);
    actions_->setMachine(machine_.id);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Made without a parent; scroll_->setWidget() takes ownership further down.
    display_ = new VMDisplay;
    display_->setAccessibleName(QString::fromStdString(machine_.name) + QStringLiteral(" display"));
    // Comes before the bar, which borrows sendKeys_ and fullScreenAction_ from the menus.
    buildMenus();
    column->addWidget(menuBar_);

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
    // Tenths of a percent, so the bar moves in finer steps than the figure beside it.
    progress_->setRange(0, 1000);
    row->addWidget(progress_);
    // Digits of one width, so that the bar does not move as the figure grows.
    percent_ = textLabel(QString(), Theme::monospaced(10), Theme::muted, bar);
    percent_->setObjectName(QStringLiteral("consolePercent"));
    percent_->setFixedWidth(percent_->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(percent_);

    capture_ = textLabel(captureText(false), Theme::font(10), Theme::muted, bar);
    capture_->setObjectName(QStringLiteral("consoleCapture"));
    row->addWidget(capture_);

    shortcuts_ = new ToggleSwitch(bar);
    shortcuts_->setObjectName(QStringLiteral("consoleShortcuts"));
    shortcuts_->setFixedSize(26, 15);
    // A click on the switch must not take the keyboard focus away from the guest's display.
    shortcuts_->setFocusPolicy(Qt::NoFocus);
    shortcuts_->setAccessibleName(QStringLiteral("System shortcuts"));
    row->addWidget(shortcuts_);
    auto* shortcutsLabel = textLabel(QStringLiteral("System shortcuts"), Theme::font(10), Theme::text, bar);
    shortcutsLabel->setObjectName(QStringLiteral("consoleShortcutsLabel"));
    row->addWidget(shortcutsLabel);

    auto* sendKey = symbolButton("consoleSendKey", "keyboard", QStringLiteral("Send key"), Theme::text, bar);
    // The same QMenu object as in the menu bar, so refresh() has one menu to enable or disable.
    sendKey->setMenu(sendKeys_);
    sendKey->setPopupMode(QToolButton::InstantPopup);
    // No arrow: the button is a square like its neighbours.
    sendKey->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    row->addWidget(sendKey);

    using enum MachineAction;
    pauseResume_ = actionButton("consolePauseResume", actions_->action(pauseResume), "pause.fill", bar);
    row->addWidget(pauseResume_);
    row->addWidget(actionButton("consoleSaveSession", actions_->action(saveSession), "square.and.arrow.down", bar));
    row->addWidget(actionButton("consolePower", actions_->action(shutDown), "power", bar));
    row->addWidget(actionButton("consoleRestart", actions_->action(restart), "arrow.clockwise", bar));
    row->addWidget(actionButton("consoleForceStop", actions_->action(forceStop), "stop.fill", bar));
    row->addWidget(actionButton("consoleFullScreen", fullScreenAction_, "arrow.up.left.and.arrow.down.right", bar));
    column->addWidget(bar);

    // A shut down the guest ignores: said under the bar, with the way out.
    auto* notice = notice_ = new QWidget(this);
    notice->setObjectName(QStringLiteral("consoleShutdownNotice"));
    notice->setAutoFillBackground(true);
    notice->setPalette(barPalette);
    auto* noticeRow = new QHBoxLayout(notice);
    noticeRow->setContentsMargins(12, 4, 10, 6);
    auto* noticeText = textLabel(unansweredShutdownText(), Theme::font(11), Theme::text, notice);
    noticeText->setObjectName(QStringLiteral("consoleShutdownText"));
    noticeText->setWordWrap(true);
    noticeRow->addWidget(noticeText, 1);
    auto* stopNow = new QToolButton(notice);
    stopNow->setObjectName(QStringLiteral("consoleShutdownForceStop"));
    stopNow->setDefaultAction(actions_->action(MachineAction::forceStop));
    // The shared action was given an icon with the bar's own button, and a tool button shows just
    // the icon by default.
    stopNow->setToolButtonStyle(Qt::ToolButtonTextOnly);
    stopNow->setAccessibleName(actions_->action(MachineAction::forceStop)->text());
    noticeRow->addWidget(stopNow);
    column->addWidget(notice);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("consoleScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAlignment(Qt::AlignCenter);
    scroll_->setWidget(display_);
    column->addWidget(scroll_, 1);
    // A child of the display, so it lies over the guest's picture and is destroyed with it.
    paused_ = new PausedOverlay(display_);
    // Reads the menu's choice and changes both display_ and scroll_, so it cannot run earlier.
    applyScaling();

    auto* footer =
        textLabel(QStringLiteral("Ctrl+Alt releases the keyboard · Closing this window keeps the VM running"),
                  Theme::font(10), Theme::muted, this);
    footer->setObjectName(QStringLiteral("consoleFooter"));
    footer->setContentsMargins(10, 4, 10, 5);
    column->addWidget(footer);
    footer_ = footer;

    // In full screen, the strip the pointer rests in to bring the bar back,
    // and the hint that says how to leave.
    topEdge_ = new QWidget(this);
    // Stays out of the layout, as does the hint; placeFloatingParts() gives both their geometry.
    topEdge_->setObjectName(QStringLiteral("consoleTopEdge"));
    topEdge_->installEventFilter(this);
    topEdge_->hide();
    bar_->installEventFilter(this);
    hint_ = textLabel(QStringLiteral("Press Ctrl+Alt+F to leave full screen"), Theme::font(13, QFont::Medium),
                      Theme::text, this);
    hint_->setObjectName(QStringLiteral("consoleFullScreenHint"));
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setContentsMargins(18, 10, 18, 10);
    hint_->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 190); border-radius: 10px;"));
    // The hint lies over the guest, so clicks on it go to what is beneath.
    hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
    hint_->hide();
    hintTimer_.setSingleShot(true);
    hintTimer_.setInterval(fullScreenHintTime);
    connect(&hintTimer_, &QTimer::timeout, hint_, &QWidget::hide);
    revealTimer_.setSingleShot(true);
    revealTimer_.setInterval(revealDelay);
    connect(&revealTimer_, &QTimer::timeout, this, [this] {
        if (!fullScreen_) return;
        bar_->show();
        bar_->raise();
    });
    // Single shot: a lost connection buys one attempt, and a further one needs the display to
    // report disconnected again. If the view is hidden when the timer fires, nothing happens and
    // showEvent() connects later.
    reconnectTimer_.setSingleShot(true);
    reconnectTimer_.setInterval(reconnectInterval);
    connect(&reconnectTimer_, &QTimer::timeout, this, [this] {
        if (isVisible()) reconnect();
    });

    connect(shortcuts_, &ToggleSwitch::toggled, this, &ConsoleView::setCaptureKeys);
    connect(display_, &VMDisplay::keyboardCaptureChanged, this, &ConsoleView::showCapture);
    connect(display_, &VMDisplay::fullScreenKeyPressed, this, &ConsoleView::toggleFullScreen);
    connect(display_, &VMDisplay::disconnected, this, &ConsoleView::displayLost);
    connect(display_, &VMDisplay::frameResized, this, [this] {
        // The frame sets the widget's size only in this mode; when fitted, the scroll area does.
        if (display_->scaling() == VMDisplay::Scaling::actualSize) display_->resize(display_->actualSize());
    });
    if (machine_.shareClipboard) {
        connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &ConsoleView::hostClipboardChanged);
        connect(display_, &VMDisplay::clipboardTextReceived, this, &ConsoleView::guestClipboardChanged);
    }
    connect(&library_, &VMLibrary::machineChanged, this, [this](const UUID& id) {
        if (id == machine_.id) refresh();
    });
    // Last, because it writes to widgets made above and may connect the display, whose
    // disconnected signal must have its receiver by then.
    refresh();
}

ConsoleView::~ConsoleView() = default;

void ConsoleView::buildMenus() {
    menuBar_ = new QMenuBar(this);
    menuBar_->setObjectName(QStringLiteral("consoleMenuBar"));
    // Keeps the menu bar inside the window on platforms with a global one, since it is an item of
    // the layout and followFullScreen() hides it.
    menuBar_->setNativeMenuBar(false);

    screenshot_ = new QAction(QStringLiteral("Save screenshot\u2026"), this);
    screenshot_->setObjectName(QStringLiteral("saveScreenshotAction"));
    connect(screenshot_, &QAction::triggered, this, &ConsoleView::saveScreenshot);
    QMenu* machineMenu = menuBar_->addMenu(QStringLiteral("Machine"));
    machineMenu->setObjectName(QStringLiteral("consoleMachineMenu"));
    using enum MachineAction;
    // These are the same QAction objects the bar's buttons use, so a change of text, icon or
    // enabled state shows in both places.
    for (const MachineAction which : {pauseResume, saveSession, shutDown, restart, forceStop})
        machineMenu->addAction(actions_->action(which));
    machineMenu->addSeparator();
    machineMenu->addAction(screenshot_);

    QMenu* view = menuBar_->addMenu(QStringLiteral("View"));
    view->setObjectName(QStringLiteral("consoleViewMenu"));
    auto* scaling = new QActionGroup(this);
    scaleToWindow_ = view->addAction(QStringLiteral("Scale to window"));
    scaleToWindow_->setObjectName(QStringLiteral("scaleToWindowAction"));
    actualSize_ = view->addAction(QStringLiteral("Actual size"));
    actualSize_->setObjectName(QStringLiteral("actualSizeAction"));
    for (QAction* choice : {scaleToWindow_, actualSize_}) {
        choice->setCheckable(true);
        scaling->addAction(choice);
        connect(choice, &QAction::triggered, this, &ConsoleView::applyScaling);
    }
    // setChecked() emits toggled, not triggered, so applyScaling() does not run here, where
    // scroll_ does not exist yet. The group is exclusive, so testing actualSize_ alone tells which
    // mode is on.
    scaleToWindow_->setChecked(true);
    view->addSeparator();
    resizeToGuest_ = view->addAction(QStringLiteral("Resize to guest"));
    resizeToGuest_->setObjectName(QStringLiteral("resizeToGuestAction"));
    connect(resizeToGuest_, &QAction::triggered, this, &ConsoleView::resizeToGuest);
    view->addSeparator();
    fullScreenAction_ = view->addAction(QStringLiteral("Full screen"));
    fullScreenAction_->setObjectName(QStringLiteral("fullScreenAction"));
    fullScreenAction_->setCheckable(true);
    // The guest never gets this combination: the display keeps it too.
    fullScreenAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F));
    fullScreenAction_->setShortcutContext(Qt::WindowShortcut);
    connect(fullScreenAction_, &QAction::triggered, this, &ConsoleView::toggleFullScreen);
    // Reachable while the menu bar is hidden in full screen.
    addAction(fullScreenAction_);

    sendKeys_ = menuBar_->addMenu(QStringLiteral("Send key"));
    sendKeys_->setObjectName(QStringLiteral("consoleSendKeyMenu"));
    for (const SendKeyEntry& entry : sendKeyEntries()) {
        QAction* action = sendKeys_->addAction(entry.title);
        // The keys are copied into the lambda, since entry ends with its turn of the loop while
        // the action lives on.
        connect(action, &QAction::triggered, this, [this, keys = entry.keys] { display_->sendKeys(keys); });
    }
}

QToolButton* ConsoleView::actionButton(const char* name, QAction* action, const char* symbol, QWidget* parent) {
    auto* button = symbolButton(name, symbol, action->text(), Theme::text, parent);
    // setDefaultAction() copies the action's icon to the button, so the symbol goes on the action
    // first; otherwise it would be overwritten.
    action->setIcon(button->icon());
    button->setDefaultAction(action);
    button->setAccessibleName(action->text());
    // The action's text can change while the button exists, so name and tooltip follow it. With
    // the button as context, the connection ends when the button is destroyed.
    connect(action, &QAction::changed, button, [button, action] {
        button->setAccessibleName(action->text());
        button->setToolTip(action->text());
    });
    return button;
}

void ConsoleView::setCaptureKeys(bool capture) {
    captureKeys_ = capture;
    // Moving the switch emits toggled, which leads back here; the switch then matches, and the
    // comparison ends the round trip.
    if (shortcuts_->isChecked() != capture) shortcuts_->setChecked(capture);
    display_->setCapturesSystemKeys(capture);
}

void ConsoleView::showCapture(bool captured) { capture_->setText(captureText(captured)); }

QString ConsoleView::percentage(double fraction) {
    // Truncated, not rounded, so that 100% does not show early: 0.9996 gives 99.96 and reads 99%.
    return QString::number(static_cast<long long>(std::trunc(fraction * 100))) + QLatin1Char('%');
}

QString ConsoleView::screenshotName(const Machine& machine, const QDateTime& taken) {
    QString name = QString::fromStdString(machine.name);
    // A name is one path component.
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    // The time is written with dots because some file systems refuse colons in names. A machine
    // called web/db gives a name beginning with web-db.
    return name + QLatin1Char(' ') + taken.toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")) + QStringLiteral(".png");
}

// Sets each part from the library's present state and not from what changed, so calling it again
// with nothing new is harmless.
void ConsoleView::refresh() {
    const RunState state = library_.state(machine_.id);
    pill_->setState(state);

    const bool installing = state == RunState::installing;
    const auto found = library_.progress().find(machine_.id);
    const double fraction = found == library_.progress().end() ? 0.0 : found->second;
    progress_->setVisible(installing);
    percent_->setVisible(installing);
    // Clamped and rounded, while the text is truncated: 0.4267 sets the bar to 427 of 1000 and the
    // text to 42%.
    progress_->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
    percent_->setText(percentage(fraction));

    const bool paused = state == RunState::paused;
    const char* symbol = paused ? "play.fill" : "pause.fill";
    if (pauseResume_->property("symbol").toString() != QLatin1String(symbol)) {
        setSymbol(pauseResume_, symbol, pauseResume_->defaultAction()->text(), Theme::text);
        // The button mirrors its default action, so without this the action's next change would
        // bring the old icon back.
        pauseResume_->defaultAction()->setIcon(pauseResume_->icon());
    }
    pauseResume_->setAccessibleName(pauseResume_->defaultAction()->text());
    pauseResume_->setToolTip(pauseResume_->defaultAction()->text());
    paused_->setVisible(paused);
    notice_->setVisible(library_.shutdownUnanswered(machine_.id));
    // Paused is not enough here, unlike in reconnect(), which accepts both states.
    sendKeys_->setEnabled(state == RunState::running);

    // The guest's display exists once its engine is up.
    reconnect();
}

void ConsoleView::applyScaling() {
    const bool fitted = !actualSize_->isChecked();
    display_->setScaling(fitted ? VMDisplay::Scaling::toWindow : VMDisplay::Scaling::actualSize);
    const auto bars = fitted ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    scroll_->setHorizontalScrollBarPolicy(bars);
    scroll_->setVerticalScrollBarPolicy(bars);
    scroll_->setWidgetResizable(fitted);
    // Fitted, the display follows the viewport; at actual size it has the
    // frame's size, and the scroll area centres a smaller one.
    display_->setMinimumSize(fitted ? QSize(320, 200) : QSize(1, 1));
    // The minimum is lowered before this because resize() respects it: under the fitted minimum a
    // 300 by 150 frame would come out as 320 by 200. With no frame yet, the frameResized handler
    // sets the size later.
    if (!fitted && !display_->actualSize().isEmpty()) display_->resize(display_->actualSize());
}

void ConsoleView::resizeToGuest() {
    QWidget* shown = window();
    const QSize frame = display_->actualSize();
    if (frame.isEmpty() || shown->isFullScreen()) return;
    if (shown->isMaximized()) shown->showNormal();
    // The room taken by the menu bar, bar, notice and footer. With a 1000 by 700 window and a 1000
    // by 600 viewport it is 0 by 100, so a 1280 by 1024 frame asks for 1280 by 1124. If 1920 by
    // 1040 is available, boundedTo() cuts the height alone and the window becomes 1280 by 1040.
    const QSize around = shown->size() - scroll_->viewport()->size();
    // resize() does not count the window manager's frame, so that is taken off the available area.
    const QSize decoration = shown->frameGeometry().size() - shown->size();
    const QSize room = availableArea(*shown).size() - decoration;
    shown->resize((frame + around).boundedTo(room));
}

void ConsoleView::toggleFullScreen() {
    QWidget* shown = window();
    // The widgets are rearranged when the WindowStateChange event arrives, so a change made by the
    // window manager takes the same path.
    if (shown->isFullScreen())
        shown->showNormal();
    else
        shown->showFullScreen();
}

void ConsoleView::saveScreenshot() {
    // Taken before the dialog opens, so the file shows the screen as it was when asked for,
    // however long the choice takes.
    const QImage frame = display_->frameImage();
    if (frame.isNull()) {
        showErrorAlert(this, QStringLiteral("There is no picture of the screen to save yet."));
        return;
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // The pictures folder may be unknown or not created; the home directory then stands in.
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    const std::filesystem::path suggested = std::filesystem::path(folder.toStdString()) /
                                            screenshotName(machine_, QDateTime::currentDateTime()).toStdString();
    const auto chosen =
        context_.pick.saveFile(this, QStringLiteral("Save screenshot"), suggested, QStringLiteral("png"));
    // Without a choice nothing is written and screenshotSaved is not emitted.
    if (!chosen) return;
    const QString file = QString::fromStdString(chosen->string());
    QPointer<ConsoleView> self(this);
    // Off the window's thread: a large frame takes a while to compress, and
    // the folder may be slow.
    QThreadPool::globalInstance()->start([self, frame, file] {
        const QString failure = writePNG(frame, file);
        // Returns to the application's thread, where widgets may be used. The view can be
        // destroyed during the write, so self is tested there; a finished file stays either way.
        QMetaObject::invokeMethod(qApp, [self, file, failure] {
            if (!self) return;
            if (!failure.isEmpty())
                showErrorAlert(self, QStringLiteral("The screenshot could not be saved: %1").arg(failure));
            emit self->screenshotSaved(file, failure);
        });
    });
}

void ConsoleView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The view may be placed in a window after its construction, so the filter is installed at the
    // first show and moved if the window differs later. Showing the same window again leaves the
    // focus alone.
    if (watchedWindow_ != window()) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
        // The window may have entered full screen before the filter was there to see it.
        followFullScreen();
        // The keyboard belongs to the guest, not to the bar's first button.
        display_->setFocus(Qt::OtherFocusReason);
    }
    reconnect();
    // What was copied while the console was closed is there to paste.
    hostClipboardChanged();
}

void ConsoleView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    reconnectTimer_.stop();
}

void ConsoleView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout moves the floating parts. The state change can arrive before the new size, and
    // this then corrects the first placement.
    if (fullScreen_) placeFloatingParts();
}

bool ConsoleView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::WindowStateChange) {
        followFullScreen();
    } else if (fullScreen_ && watched == topEdge_ && event->type() == QEvent::Enter) {
        // Leaving the strip within 250 ms stops the timer, so a pointer passing over does not
        // bring the bar. Once raised, the bar covers the strip and its own Leave event hides it.
        revealTimer_.start();
    } else if (watched == topEdge_ && event->type() == QEvent::Leave) {
        revealTimer_.stop();
    } else if (fullScreen_ && watched == bar_ && event->type() == QEvent::Leave) {
        // A menu opened from the bar keeps it.
        if (!QApplication::activePopupWidget()) bar_->hide();
    }
    // The filter only watches; the events go on to their receivers.
    return false;
}

void ConsoleView::followFullScreen() {
    const bool fullScreen = window()->isFullScreen();
    // Comes before the early return, so a check mark flipped by a click is set back to the
    // window's real state. setChecked() does not emit triggered, so this does not toggle again.
    fullScreenAction_->setChecked(fullScreen);
    // WindowStateChange also comes for minimising and maximising, which must not rearrange
    // anything.
    if (fullScreen == fullScreen_) return;
    fullScreen_ = fullScreen;
    auto* column = static_cast<QBoxLayout*>(layout());
    if (fullScreen_) {
        // The bar leaves the layout because it is placed by hand over the guest. The menu bar and
        // footer keep their places and take no room while hidden.
        column->removeWidget(bar_);
        menuBar_->hide();
        bar_->hide();
        footer_->hide();
        placeFloatingParts();
        topEdge_->show();
        topEdge_->raise();
        hint_->show();
        hint_->raise();
        hintTimer_.start();
    } else {
        topEdge_->hide();
        hint_->hide();
        hintTimer_.stop();
        revealTimer_.stop();
        // Index 1 lies between the menu bar at 0 and the notice, which moved up to 1 when the bar
        // was taken out.
        column->insertWidget(1, bar_);
        menuBar_->show();
        bar_->show();
        footer_->show();
    }
}

void ConsoleView::placeFloatingParts() {
    bar_->setGeometry(0, 0, width(), barHeight);
    topEdge_->setGeometry(0, 0, width(), revealHeight);
    hint_->adjustSize();
    // A view 1000 wide and a hint 400 wide give x = 300; y is 40 + 24 = 64, clear of the bar.
    // adjustSize() must come first, as the hint's width is used here.
    hint_->move((width() - hint_->width()) / 2, barHeight + 24);
}

void ConsoleView::displayLost() {
    const RunState state = library_.state(machine_.id);
    // In other states no retry is started; refresh() connects once the library reports the machine
    // running or paused.
    if (state == RunState::running || state == RunState::paused) reconnectTimer_.start();
}

void ConsoleView::reconnect() {
    const RunState state = library_.state(machine_.id);
    // The state may have changed during the timer's wait, and session_ turns null when the session
    // is destroyed.
    if ((state == RunState::running || state == RunState::paused) && session_)
        display_->connectTo(session_->displaySocket());
}

bool ConsoleView::sharesClipboard() const { return machine_.shareClipboard && isVisible(); }

void ConsoleView::hostClipboardChanged() {
    if (!sharesClipboard()) return;
    // Also empty when the clipboard holds no text, such as a picture; nothing is sent then.
    const QString text = QGuiApplication::clipboard()->text();
    // The guest's own copy, come back: it has it already.
    if (text.isEmpty() || text == fromGuest_) return;
    display_->sendClipboardText(text);
}

void ConsoleView::guestClipboardChanged(const QString& text) {
    if (!sharesClipboard()) return;
    // Stored before setText(), whose dataChanged signal leads to hostClipboardChanged(). For a
    // guest copy of abc, that call finds abc in fromGuest_ and stops.
    fromGuest_ = text;
    QGuiApplication::clipboard()->setText(text);
}

}  // namespace kestrel::ui
