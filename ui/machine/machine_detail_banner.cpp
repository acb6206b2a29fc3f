/*
 * Draws a machine's status as a centred column: a picture, a headline, a wrapped line, a start or
 * console button and a progress bar, over a tinted rounded background. The caller passes the
 * machine, run state and progress to show(), which stores what later drawing reads (the id, state,
 * system and symbol) and then sets the widgets' texts and visibility, mostly through the static
 * helpers. showIcon() serves both show() and the miniatures' change signal, so either path picks
 * the picture from the same stored state. Button clicks leave as signals; nothing here starts a
 * machine itself.
 */
#include "ui/machine/machine_detail_banner.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>

#include "ui/console/screen_thumbnails.h"
#include "ui/machine/machine_actions.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/thin_progress_bar.h"

namespace kestrel::ui {

namespace {

// The bar counts in thousandths: QProgressBar holds integers, so a fraction of 0.425 becomes step
// 425 of 1000.
constexpr int iconSize = 52, miniatureHeight = 80, subtitleWidth = 450, progressWidth = 260, progressSteps = 1000;
constexpr double cornerRadius = 22;

// The result is a view that show() keeps in shownSymbol_, and showIcon() in shownIcon_, so it must
// point at text that outlives the call, as a string literal does. A saved session shows the moon
// whatever the system is.
std::string_view iconName(const Machine& machine, RunState state) {
    return state == RunState::saved ? std::string_view("moon.zzz") : symbol(machine.os);
}

}  // namespace

MachineDetailBanner::MachineDetailBanner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statusBanner"));
    setFixedHeight(bannerHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    // Paired with the stretch at the end, this keeps the column centred in the fixed height.
    // Hidden buttons and a hidden bar take no room, so the rest moves together again when show()
    // changes what is visible.
    column->addStretch();

    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("bannerIcon"));
    icon_->setAlignment(Qt::AlignCenter);
    column->addWidget(icon_, 0, Qt::AlignHCenter);
    headline_ = textLabel(QString(), Theme::font(19, QFont::Medium), Theme::text, this);
    headline_->setObjectName(QStringLiteral("bannerHeadline"));
    headline_->setAlignment(Qt::AlignCenter);
    column->addWidget(headline_, 0, Qt::AlignHCenter);
    subtitle_ = textLabel(QString(), Theme::font(12), Theme::muted, this);
    subtitle_->setObjectName(QStringLiteral("bannerSubtitle"));
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);
    // Wrapped at the banner's width for it, not at the width of its first line.
    subtitle_->setFixedWidth(subtitleWidth);
    column->addWidget(subtitle_, 0, Qt::AlignHCenter);
    column->addSpacing(6);

    start_ = new QPushButton(this);
    start_->setObjectName(QStringLiteral("startButton"));
    start_->setProperty("prominent", true);
    start_->setIcon(Symbols::icon("play.fill", Theme::background));
    start_->setCursor(Qt::PointingHandCursor);
    // Signal to signal: the click is passed on, and whoever owns the banner decides what starting
    // means, be it a resume, an installation or a plain start.
    connect(start_, &QPushButton::clicked, this, &MachineDetailBanner::startRequested);
    column->addWidget(start_, 0, Qt::AlignHCenter);

    console_ = new QPushButton(this);
    console_->setObjectName(QStringLiteral("consoleButton"));
    connect(console_, &QPushButton::clicked, this, &MachineDetailBanner::consoleRequested);
    column->addWidget(console_, 0, Qt::AlignHCenter);

    progress_ = thinProgressBar(progressWidth, this);
    progress_->setObjectName(QStringLiteral("bannerProgress"));
    progress_->setRange(0, progressSteps);
    column->addWidget(progress_, 0, Qt::AlignHCenter);
    column->addStretch();
}

// Safe to repeat with unchanged values: the icon, the subtitle's height and the background are
// redone only when they differ. The stored fields must be set before showIcon(), which reads them
// instead of taking them as arguments.
void MachineDetailBanner::show(const Machine& machine, RunState state, std::optional<double> progress, bool qemuWindow,
                               bool unanswered) {
    // Compared before os_ is overwritten. The background takes its tint from os_ in paintEvent(),
    // so a new system needs a repaint of the banner itself, and the symbol needs drawing again
    // even if its name stays the same.
    const bool recoloured = os_ != machine.os;
    if (recoloured) {
        os_ = machine.os;
        update();
    }
    machineID_ = machine.id;
    state_ = state;
    shownSymbol_ = iconName(machine, state);
    showIcon(recoloured);
    // A Linux or Windows machine installs through its own installer (an
    // express installation), which the console shows.
    const bool installer = state == RunState::installing && machine.os != GuestOS::macOS;
    headline_->setText(installer ? QStringLiteral("Installing\u2026") : headline(state));
    const QString line = subtitle(machine, state, unanswered);
    // The label has a fixed width, so its height has to be worked out for the wrapped text;
    // without this a two-line subtitle could be cut off. It is measured only when the text
    // changes.
    if (subtitle_->text() != line) {
        subtitle_->setText(line);
        subtitle_->setFixedHeight(subtitle_->heightForWidth(subtitleWidth));
    }

    // An empty title means that the state offers no start, and the button is hidden rather than
    // disabled.
    const QString start = startTitle(machine, state);
    start_->setVisible(!start.isEmpty());
    start_->setText(start);

    const bool live = state == RunState::running || state == RunState::paused;
    const bool windows = machine.os == GuestOS::windows;
    // For Windows the button is only a notice: it appears in the same states but stays disabled,
    // and its text says where the console is.
    console_->setVisible(live || installer);
    console_->setEnabled(!windows);
    console_->setText(consoleTitle(machine, qemuWindow));

    // An installation always shows its bar; a snapshot, restore or memory
    // save shows it once the work reports how far it is.
    const bool working = (state == RunState::installing && !installer) || (state == RunState::busy && progress);
    // The test is whether a fraction is present, not whether it is above zero, so a busy machine
    // reporting 0.0 already shows an empty bar. A missing fraction counts as 0 and one beyond the
    // range is clamped: 1.2 gives 1000.
    progress_->setVisible(working);
    progress_->setValue(qRound(std::clamp(progress.value_or(0.0), 0.0, 1.0) * progressSteps));
}

// Only the address is kept, so the thumbnails must outlive the banner's use of them. Call it once:
// a second call would add another connection beside the first.
void MachineDetailBanner::setThumbnails(ScreenThumbnails& thumbnails) {
    thumbnails_ = &thumbnails;
    // The callback reads state_ and machineID_ when it is asked, so it follows later calls of
    // show() without registering again. It names no machine unless this one is running and the
    // banner is in view.
    thumbnails.addViewer(this, [this]() -> std::vector<UUID> {
        if (state_ == RunState::running && ScreenThumbnails::onScreen(*this, rect())) return {machineID_};
        return {};
    });
    // The signal carries the id of the machine whose miniature changed; the others are ignored.
    // With the banner as context object, the connection ends when the banner is destroyed.
    connect(&thumbnails, &ScreenThumbnails::thumbnailChanged, this, [this](const UUID& id) {
        if (id == machineID_) showIcon(false);
    });
    showIcon(false);
}

// Prefers the miniature and falls back to the symbol when the machine isn't running, no thumbnails
// were set or none has been read yet. Whichever picture is drawn resets the other's marker
// (shownIcon_ or shownMiniature_), so that switching back draws again instead of taking the old
// picture for current.
void MachineDetailBanner::showIcon(bool recoloured) {
    const QImage miniature = thumbnails_ && state_ == RunState::running ? thumbnails_->thumbnail(machineID_) : QImage();
    if (!miniature.isNull()) {
        if (miniature.cacheKey() == shownMiniature_) return;
        shownMiniature_ = miniature.cacheKey();
        const double ratio = devicePixelRatioF();
        // The width follows the screen's shape between 80 and 160 at a height of 80. A 1920 x 1080
        // screen gives about 142; a 3000 x 1000 one would need 240, is held at 160 and is squeezed
        // to fit. The lower bound of 1 on the height avoids a division by zero.
        const QSizeF size(std::clamp(double(miniatureHeight) * miniature.width() / std::max(miniature.height(), 1),
                                     double(miniatureHeight), 2.0 * miniatureHeight),
                          miniatureHeight);
        // Allocated in device pixels but painted in logical ones: at a ratio of 2, a size of 142.2
        // x 80 gets 284 x 160 pixels. A new pixmap's content is undefined, so it is cleared first,
        // or the corners outside the clip would show rubbish.
        QPixmap pixmap((size * ratio).toSize());
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        QPainterPath frame;
        frame.addRoundedRect(QRectF(QPointF(), size), 8, 8);
        painter.setClipPath(frame);
        painter.drawImage(QRectF(QPointF(), size), miniature);
        painter.end();
        icon_->setPixmap(pixmap);
        shownIcon_ = {};
        return;
    }
    shownMiniature_ = 0;
    // Progress reports refresh the banner many times a second; the icon is
    // drawn again only when it changes.
    if (shownSymbol_ != shownIcon_ || recoloured) {
        shownIcon_ = shownSymbol_;
        icon_->setPixmap(Symbols::pixmap(shownIcon_, iconSize, Theme::systemColour(os_), devicePixelRatioF()));
    }
}

QString MachineDetailBanner::consoleTitle(const Machine& machine, bool qemuWindow) {
    if (machine.os != GuestOS::windows) return QStringLiteral("Open console");
    // A headless run has no window to point at.
    return qemuWindow ? QStringLiteral("Windows console is open")
                      : QStringLiteral("Running headless \u00b7 no console window");
}

// The installing text suits macOS only; show() puts its own headline there for other systems.
// States that break share the waiting text below.
QString MachineDetailBanner::headline(RunState state) {
    switch (state) {
        case RunState::stopped:
            return QStringLiteral("Ready when you are.");
        case RunState::saved:
            return QStringLiteral("Right where you left it.");
        case RunState::running:
            return QStringLiteral("Your machine is running.");
        case RunState::paused:
            return QStringLiteral("Taking a breather.");
        case RunState::installing:
            return QStringLiteral("Making a new Mac.");
        case RunState::starting:
        case RunState::busy:
        case RunState::stopping:
            break;
    }
    return QStringLiteral("One moment\u2026");
}

// The order decides: state comes before system, so a saved Windows machine gets the line about its
// RAM, not the one about QEMU. A macOS installation passes every test and ends at the last line.
QString MachineDetailBanner::subtitle(const Machine& machine, RunState state, bool unanswered) {
    if (state == RunState::installing && machine.os != GuestOS::macOS)
        return QStringLiteral("The system installs itself and restarts from its disk when it is done.");
    if (state == RunState::stopping && unanswered) return unansweredShutdownText();
    if (state == RunState::saved)
        return QStringLiteral("RAM is saved on disk. Resume your session, or clear it for a fresh boot.");
    if (machine.os == GuestOS::windows)
        return QStringLiteral("Windows runs in its own QEMU console. Your disk and settings stay with this machine.");
    return QStringLiteral("A dedicated virtual display, keyboard, and pointer. Your computer stays yours.");
}

// Only a stopped or saved machine has a title. The missing installation matters for macOS alone: a
// Linux machine not yet installed still reads "Start machine".
QString MachineDetailBanner::startTitle(const Machine& machine, RunState state) {
    if (state == RunState::saved) return QStringLiteral("Resume session");
    if (state != RunState::stopped) return QString();
    if (machine.os == GuestOS::macOS && !machine.installed) return QStringLiteral("Install macOS");
    return QStringLiteral("Start machine");
}

void MachineDetailBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel on each side, which leaves the smoothed edge room inside the widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(area.topLeft(), area.bottomRight());
    fill.setColorAt(0, Theme::withOpacity(Theme::systemColour(os_), 0.09));
    fill.setColorAt(1, Theme::surface);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(area, cornerRadius, cornerRadius);
}

}  // namespace kestrel::ui
