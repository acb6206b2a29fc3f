/*
 * Edits a private copy of the QEMU tool settings, tests it on request and runs the native engine's
 * verification. The path rows and the acceleration switch write straight into tools_, so a tool
 * check sees edits that are not saved yet, while save() stores the copy, passes it to the library
 * and closes the sheet. Verification is a coroutine that marks itself with verifying_, which
 * updateEnablement() turns into button states. Messages go through setStatus(), which also refits
 * the sheet's height to the new text.
 */
#include "ui/sheets/settings_sheet.h"

#include <QBoxLayout>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <string_view>
#include <utility>

#include "core/vm_error.h"
#include "engine/verification.h"
#include "library/vm_library.h"
#include "ui/sheets/machine_form.h"
#include "ui/shell/pick.h"
#include "ui/widgets/path_row.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui {

namespace {

// Builds a one-pixel divider. A plain widget paints its palette's Window colour only with
// auto-fill on, so both settings are needed for the line to show.
QWidget* rule(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::withOpacity(Qt::white, 0.06));
    line->setPalette(palette);
    return line;
}

}  // namespace

// tools_ is loaded in the initialiser list because form(), called from the body, fills its rows
// and switch from it. The button and label pointers have no value until the body creates them, so
// whatever uses them must come after that.
SettingsSheet::SettingsSheet(VMLibrary& library, const WindowContext& context, QWidget* parent)
    : Sheet(QStringLiteral("Settings"), parent),
      library_(library),
      context_(context),
      tools_(QEMUTools::load(context.settings)) {
    setObjectName(QStringLiteral("settingsSheet"));
    setFixedWidth(680);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(textLabel(QStringLiteral("Small app. Your choice of engine."), Theme::font(25, QFont::Medium),
                                 Theme::text, this));
    auto* line =
        textLabel(QStringLiteral("Linux runs on the native engine, built on QEMU. Windows uses QEMU and swtpm, "
                                 "installed separately so the app stays light."),
                  Theme::font(13), Theme::muted, this);
    line->setWordWrap(true);
    heading->addWidget(line);
    column->addLayout(heading);
    column->addWidget(form());
    column->addWidget(setupNote());

    auto* checks = new QHBoxLayout;
    auto* arm = MachineForm::button(QStringLiteral("Check ARM64 engine"), "checkArm64", this);
    connect(arm, &QPushButton::clicked, this, [this] { check(GuestArchitecture::arm64); });
    auto* intel = MachineForm::button(QStringLiteral("Check Intel engine"), "checkIntel", this);
    connect(intel, &QPushButton::clicked, this, [this] { check(GuestArchitecture::x86_64); });
    auto* storage = MachineForm::button(QStringLiteral("Open machine storage"), "openStorage", this);
    connect(storage, &QPushButton::clicked, this, [this] { context_.pick.reveal(library_.store().root()); });
    checks->addWidget(arm);
    checks->addWidget(intel);
    checks->addStretch();
    checks->addWidget(storage);
    column->addLayout(checks);

    verify_ = MachineForm::button(QStringLiteral("Verify native engine"), "verifyNative", this);
    // The lambda drops the task that verify() returns. A QCoro task starts at once and runs on
    // without its handle, so the click returns at the first suspension.
    connect(verify_, &QPushButton::clicked, this, [this] { verify(); });
    auto* verifyRow = new QHBoxLayout;
    verifyRow->addWidget(verify_);
    verifyRow->addStretch();
    column->addLayout(verifyRow);

    status_ = textLabel(QString(), Theme::font(11), Theme::accent, this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A hidden label takes no room in the layout, so the sheet opens without a gap where the
    // status will appear.
    status_->hide();
    column->addWidget(status_);

    auto* actions = new QHBoxLayout;
    cancel_ = MachineForm::button(QStringLiteral("Cancel"), "cancel", this);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    save_ = MachineForm::button(QStringLiteral("Save settings"), "save", this);
    save_->setProperty("prominent", true);
    connect(save_, &QPushButton::clicked, this, &SettingsSheet::save);
    actions->addWidget(cancel_);
    actions->addStretch();
    actions->addWidget(save_);
    column->addLayout(actions);

    // Verification waits for every machine to be at rest.
    connect(&library_, &VMLibrary::machineChanged, this, &SettingsSheet::updateEnablement);
    // Both calls need the finished sheet: this one reaches through verify_, cancel_ and save_, and
    // the height can be measured only once the rows are in the layout.
    updateEnablement();
    fitHeight();
}

// The width is fixed and the wrapped texts decide the height, which grows
// with a long report and shrinks back.
void SettingsSheet::fitHeight() {
    // Applies pending layout changes first, since text that was just set or a label just shown
    // would otherwise be measured at its old size.
    layout()->activate();
    // Wrapped labels make the height depend on the width, so the layout is asked for its height at
    // the sheet's fixed 680 pixels. If it gives no positive answer, the size hint stands in.
    const int height = layout()->totalHeightForWidth(width());
    setFixedHeight(height > 0 ? height : sizeHint().height());
}

QWidget* SettingsSheet::form() {
    auto* group = new QFrame(this);
    group->setObjectName(QStringLiteral("toolsForm"));
    auto* rows = new QVBoxLayout(group);
    rows->setContentsMargins(16, 14, 16, 14);
    rows->setSpacing(10);

    // Describes one path row. The member pointer lets a single loop read and write different
    // fields: for the swtpm row, tools_.*field is tools_.swtpm. A new tool path needs only another
    // entry in the table.
    struct Location {
        const char* key;
        const char* title;
        std::string QEMUTools::*field;
        bool folder;
    };
    const Location locations[] = {
        {"armBinary", "ARM64 QEMU", &QEMUTools::armBinary, false},
        {"intelBinary", "Intel QEMU", &QEMUTools::intelBinary, false},
        {"firmwareDirectory", "Firmware folder", &QEMUTools::firmwareDirectory, true},
        {"swtpm", "TPM 2.0 (swtpm)", &QEMUTools::swtpm, false},
        {"networkClient", "LAN bridge client (optional)", &QEMUTools::networkClient, false},
    };
    for (const Location& location : locations) {
        const QString title = QString::fromUtf8(location.title);
        PathRow::Chooser chooser;
        if (location.folder) {
            chooser = [this] { return context_.pick.folder(this, QStringLiteral("Choose QEMU firmware")); };
        } else {
            // The title is captured by value because the chooser runs on a later click, when the
            // loop's variable is gone.
            chooser = [this, title] { return context_.pick.file(this, title, {}); };
        }
        auto* row =
            new PathRow(QLatin1String(location.key), title, QString::fromStdString(tools_.*(location.field)),
                        std::move(chooser), location.folder ? PathRow::Kind::folder : PathRow::Kind::file, group);
        // The member pointer is copied into the lambda, as the locations table ends with form().
        // Only the sheet's copy changes here. The refit waits for the next turn of the event loop,
        // so that the row can finish reacting to the change before it is measured.
        connect(row, &PathRow::changed, this, [this, field = location.field](const QString& value) {
            tools_.*field = value.toStdString();
            // The row's note under a path that names nothing comes and goes.
            QTimer::singleShot(0, this, &SettingsSheet::fitHeight);
        });
        rows->addWidget(row);
    }

    rows->addWidget(rule(group));
    auto* acceleration = new QHBoxLayout;
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    lines->addWidget(textLabel(QStringLiteral("Hardware acceleration (KVM)"), Theme::font(12), Theme::text, group));
    auto* caption = textLabel(QStringLiteral("Used when a machine's architecture matches this computer's. Turn it off "
                                             "if QEMU stops a machine after an error of its accelerator."),
                              Theme::font(11), Theme::muted, group);
    caption->setWordWrap(true);
    lines->addWidget(caption);
    // The switch alone cannot make KVM usable: say what is missing.
    if (const std::string problem = library_.host().kvmProblem(); !problem.empty()) {
        auto* warning = textLabel(QString::fromStdString(problem), Theme::font(11), MachineForm::warning, group);
        warning->setObjectName(QStringLiteral("kvmProblem"));
        warning->setWordWrap(true);
        lines->addWidget(warning);
    }
    // The stretch gives the texts all spare width, which leaves the switch at its own size on the
    // right.
    acceleration->addLayout(lines, 1);
    auto* toggle = new ToggleSwitch(group);
    toggle->setObjectName(QStringLiteral("hardwareAcceleration"));
    toggle->setAccessibleName(QStringLiteral("Hardware acceleration (KVM)"));
    // Set before the signal is connected, so showing the loaded value does not count as an edit.
    toggle->setChecked(tools_.hardwareAcceleration);
    connect(toggle, &ToggleSwitch::toggled, this, [this](bool on) { tools_.hardwareAcceleration = on; });
    acceleration->addWidget(toggle, 0, Qt::AlignVCenter);
    rows->addLayout(acceleration);
    return group;
}

QWidget* SettingsSheet::setupNote() {
    auto* note = new QWidget(this);
    auto* column = new QVBoxLayout(note);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(textLabel(QStringLiteral("Optional Windows engine setup"), Theme::font(13, QFont::DemiBold),
                                Theme::text, note));
    // Lines break between the packages, never inside a name at its hyphens.
    const QStringList words = QStringLiteral(
                                  "sudo apt install qemu-system-arm qemu-system-x86 qemu-system-gui swtpm ovmf "
                                  "qemu-efi-aarch64")
                                  .split(QLatin1Char(' '));
    // Each word gets its own no-wrap span and the joining spaces stay outside the spans. A line
    // can therefore end after qemu-system-arm but not at one of its hyphens.
    QStringList spans;
    for (const QString& word : words)
        spans << QStringLiteral("<span style=\"white-space:nowrap\">%1</span>").arg(word.toHtmlEscaped());
    auto* command = textLabel(spans.join(QLatin1Char(' ')), Theme::monospaced(12), Theme::text, note);
    command->setTextFormat(Qt::RichText);
    command->setObjectName(QStringLiteral("installCommand"));
    command->setWordWrap(true);
    command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    command->setContentsMargins(12, 10, 12, 10);
    command->setProperty("codeBlock", true);
    column->addWidget(command);
    auto* caption = textLabel(QStringLiteral("Run this yourself in a terminal on Debian or Ubuntu (QEMU 8.2 or later). "
                                             "Kestrel VM never runs privileged installation commands automatically."),
                              Theme::font(11), Theme::muted, note);
    caption->setWordWrap(true);
    column->addWidget(caption);
    return note;
}

// Checks the paths as they stand in the sheet, saved or not. tools_.check() reports a problem by
// throwing, so a plain return counts as success, and the exception's text is reworded for this
// sheet before it is shown.
void SettingsSheet::check(GuestArchitecture architecture) {
    try {
        tools_.check(architecture);
        setStatus(toolsPresent, Outcome::success);
    } catch (const std::exception& error) {
        setStatus(hereInSettings(error.what()), Outcome::failure);
    }
}

// Works on its own copy of the message and replaces the first occurrence of each known phrase. A
// text ending in "choose its executable in Settings." comes back ending in "choose its executable
// above."; a message with none of the phrases comes back unchanged. The phrases must match the
// checks' wording exactly, so a change there needs one here.
std::string SettingsSheet::hereInSettings(std::string message) {
    static const std::pair<std::string_view, std::string_view> phrases[] = {
        {"choose its executable in Settings.", "choose its executable above."},
        {"Install swtpm, then check Settings.", "Install swtpm, or choose it above."},
        {"Choose QEMU's firmware folder in Settings.", "Choose QEMU's firmware folder above."},
    };
    for (const auto& [elsewhere, here] : phrases) {
        if (const auto at = message.find(elsewhere); at != std::string::npos)
            message.replace(at, elsewhere.size(), here);
    }
    return message;
}

QCoro::Task<void> SettingsSheet::verify() {
    // A second call during a run ends here, so two verifications started from this sheet never
    // overlap.
    if (verifying_) co_return;
    verifying_ = true;
    updateEnablement();
    // The sheet can be destroyed while the coroutine is suspended. The guarded pointer reveals
    // that afterwards, and the root and host facts are copied into the coroutine's frame so that
    // they last through the wait whatever happens to the sheet.
    QPointer<SettingsSheet> self(this);
    const std::filesystem::path root = library_.store().root();
    const HostFacts host = library_.host();
    std::string report;
    try {
        report = co_await Verification::check(root, context_.backend, host);
    } catch (...) {
        report = describe(std::current_exception());
    }
    // Must stay ahead of every use of a member after the wait: with the sheet gone, even clearing
    // verifying_ would write to freed memory.
    if (!self) co_return;
    verifying_ = false;
    setStatus(report, report.find("FAILED:") == std::string::npos ? Outcome::success : Outcome::failure);
    updateEnablement();
}

// Storing comes first. If it throws, the library keeps the tools it had and the sheet stays open
// with the edits and the error; only after a successful store does the library get the new record
// and the sheet close.
void SettingsSheet::save() {
    try {
        tools_.save(context_.settings);
    } catch (const std::exception& error) {
        setStatus(error.what(), Outcome::failure);
        return;
    }
    library_.setTools(tools_);
    accept();
}

// An empty status hides the label again. The height is refitted last, when both the text and the
// visibility are final.
void SettingsSheet::setStatus(const std::string& status, Outcome outcome) {
    setTextColour(status_, outcome == Outcome::success ? Theme::accent : MachineForm::warning);
    status_->setText(QString::fromStdString(status));
    status_->setVisible(!status.empty());
    fitHeight();
}

// Runs after each machineChanged signal and at both ends of a verification. With one machine
// active, only the verify button is disabled and settings can still be saved; during a
// verification all three buttons are disabled, in step with dismissible(), which then refuses to
// let the sheet be dismissed.
void SettingsSheet::updateEnablement() {
    verify_->setText(verifying_ ? QStringLiteral("Checking native engine\u2026")
                                : QStringLiteral("Verify native engine"));
    verify_->setEnabled(!verifying_ && library_.activeCount() == 0);
    cancel_->setEnabled(!verifying_);
    save_->setEnabled(!verifying_);
}

}  // namespace kestrel::ui
