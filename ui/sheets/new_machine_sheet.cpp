/*
 * Collects the choices for a new virtual machine and has the library create it. The choices live
 * in members such as os_, architecture_, image_ and the sizes; handlers change those and then call
 * refresh(), which brings the widgets in line with them. A chosen installation medium is examined
 * in the background by recognise(), which may change the system and the defaults. create() checks
 * the entries, locks the sheet while the library works, and then closes it or shows the error. The
 * coroutines test that the sheet still exists after each wait before they touch it.
 */
#include "ui/sheets/new_machine_sheet.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QFontMetrics>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "core/machine_defaults.h"
#include "core/vm_error.h"
#include "engine/hv/backend.h"
#include "library/mac_guests.h"
#include "library/new_machine.h"
#include "library/vm_library.h"
#include "ui/sheets/error_alert.h"
#include "ui/sheets/machine_form.h"
#include "ui/sheets/new_machine_system_card.h"
#include "ui/shell/pick.h"
#include "ui/shell/web_addresses.h"
#include "ui/widgets/app_mark.h"
#include "ui/widgets/focus_style.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui {

namespace {

constexpr const char* compassName = "Compass 3.12 \u00B7 Galileo";

// The alpha is kept in the text, so a translucent border stays translucent: white with an alpha of
// 20 becomes #14ffffff.
QString css(const QColor& colour) { return colour.name(QColor::HexArgb); }

// The architectures offered for a system, in the picker's order: Windows has
// every profile; Linux has the two the native engine runs, this computer's
// own first.
std::vector<GuestArchitecture> offeredArchitectures(GuestOS os, const HostFacts& host) {
    if (os == GuestOS::windows) return {allGuestArchitectures.begin(), allGuestArchitectures.end()};
    // On an arm64 computer this gives arm64, then x86_64. refresh() compares the first entry to
    // see whether the picker has to be filled again, so the order matters beyond its looks. macOS
    // gets this pair too, but its picker row is hidden.
    const GuestArchitecture native = defaultArchitecture(GuestOS::linux, host);
    return {native, native == GuestArchitecture::arm64 ? GuestArchitecture::x86_64 : GuestArchitecture::arm64};
}

// The architecture this computer runs natively is the faster one; the other
// is emulated.
QString windowsNote(const HostFacts& host) {
    const QString native = defaultArchitecture(GuestOS::windows, host) == GuestArchitecture::arm64
                               ? QStringLiteral(
                                     "ARM64 runs faster; Intel emulation suits older software and x64 "
                                     "drivers.")
                               : QStringLiteral(
                                     "Intel 64-bit runs faster; ARM64 emulation suits software and "
                                     "drivers made only for Windows on Arm.");
    return QStringLiteral("Windows uses the optional QEMU engine and TPM 2.0. ") + native +
           QStringLiteral(" Add the VirtIO driver ISO in machine settings before installation.");
}

// Only spaces and tabs count as blank, as the name rule of the sheet says.
bool blank(const QString& text) {
    // An empty text is blank as well, since all_of is true for an empty range.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c == u' ' || c == u'\t'; });
}

// Used by both the name field's handler and refresh(), so the two agree on when Create is enabled.
bool creatable(const std::optional<std::filesystem::path>& image, bool saving, const QString& name) {
    return image.has_value() && !saving && !blank(name);
}

}  // namespace

// Without a backend the sheet treats macOS as unavailable. os_ is worked out from macGuests_, and
// members are initialised in the order the class declares them, so macGuests_ has to be declared
// first.
NewMachineSheet::NewMachineSheet(VMLibrary& library, const WindowContext& context, GuestOS os, QWidget* parent)
    : Sheet(QStringLiteral("New virtual machine"), parent),
      library_(library),
      context_(context),
      // Where macOS cannot run, the sheet offers what can.
      macGuests_(context.backend && macGuestsRunHere(*context.backend)),
      os_(os == GuestOS::macOS && !macGuests_ ? GuestOS::linux : os) {
    setObjectName(QStringLiteral("newMachineSheet"));
    setFixedWidth(650);
    setStyleSheet(QStringLiteral("QComboBox { background: %1; color: white; border: 1px solid %2; "
                                 "border-radius: 7px; padding: 4px 8px; font-size: 12px; }"
                                 "QFrame#mediumRow { background: %3; border-radius: 12px; }")
                      .arg(css(Theme::raised), css(Theme::withOpacity(Qt::white, 0.08)), css(Theme::surface)) +
                  fieldFocusStyleSheet());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(18);
    column->addWidget(header());
    column->addWidget(systems());
    column->addWidget(form());
    column->addWidget(medium());
    column->addWidget(links());
    column->addWidget(express());
    windowsNote_ = textLabel(QString(), Theme::font(11), Theme::muted, this);
    windowsNote_->setObjectName(QStringLiteral("windowsNote"));
    windowsNote_->setWordWrap(true);
    column->addWidget(windowsNote_);
    error_ = MachineForm::errorLine(this);
    column->addWidget(error_);
    column->addWidget(bottomBar());

    // Has to come after the builders: it sets the name, whose handler uses create_, and it calls
    // refresh(), which touches widgets from nearly each part of the sheet.
    applyDefaults();
}

QWidget* NewMachineSheet::header() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(new AppMark(38, context_.resources, header));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    lines->addWidget(
        textLabel(QStringLiteral("Make room for something new."), Theme::font(24, QFont::Medium), Theme::text, header));
    lines->addWidget(
        textLabel(QStringLiteral("A clean machine, configured your way."), Theme::font(13), Theme::muted, header));
    row->addLayout(lines, 1);
    return header;
}

QWidget* NewMachineSheet::systems() {
    auto* row = new QWidget(this);
    auto* cards = new QHBoxLayout(row);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(12);
    for (const GuestOS os : allGuestOSes) {
        auto* card = new SystemCard(os, row);
        // The note does more than explain: refresh() keeps a card with a note disabled.
        if (os == GuestOS::macOS && !macGuests_) card->setNote(QStringLiteral("macOS needs Apple hardware"));
        connect(card, &SystemCard::clicked, this, [this, os] { choose(os); });
        cards_[os] = card;
        cards->addWidget(card);
    }
    return row;
}

QWidget* NewMachineSheet::form() {
    auto* group = new QWidget(this);
    form_ = new QFormLayout(group);
    form_->setContentsMargins(0, 0, 0, 0);
    form_->setHorizontalSpacing(16);
    form_->setVerticalSpacing(10);
    form_->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // One column width for every system, so the fields stay put when the
    // Windows rows come and go.
    const int labels = QFontMetrics(Theme::font(12)).horizontalAdvance(QStringLiteral("Compass 3.12 legacy profile"));
    // The labels share a minimum width taken from the longest Windows label, with 4 pixels to
    // spare.
    const auto label = [group, labels](const char* text) {
        auto* result = textLabel(QString::fromUtf8(text), Theme::font(12), Theme::text, group);
        result->setMinimumWidth(labels + 4);
        result->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return result;
    };

    name_ = new QLineEdit(group);
    name_->setObjectName(QStringLiteral("name"));
    name_->setAccessibleName(QStringLiteral("Machine name"));
    // A keystroke changes only whether the machine can be created: the
    // rest of refresh() (ranges, rows, the height) stays as it is.
    connect(name_, &QLineEdit::textChanged, this,
            [this](const QString& name) { create_->setEnabled(creatable(image_, saving_, name)); });
    // textEdited fires for typing only, so names set by the sheet do not count as the user's.
    // recognise() replaces the name only while this is false.
    connect(name_, &QLineEdit::textEdited, this, [this] { nameEdited_ = true; });
    form_->addRow(label("Machine name"), name_);

    compassSwitch_ = new ToggleSwitch(group);
    compassSwitch_->setObjectName(QStringLiteral("compass"));
    compassSwitch_->setAccessibleName(QStringLiteral("Compass 3.12 legacy profile"));
    connect(compassSwitch_, &ToggleSwitch::toggled, this, &NewMachineSheet::setCompass);
    form_->addRow(label("Compass 3.12 legacy profile"), compassSwitch_);

    architecturePicker_ = new QComboBox(group);
    architecturePicker_->setObjectName(QStringLiteral("architecture"));
    connect(architecturePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        architecture_ = static_cast<GuestArchitecture>(architecturePicker_->itemData(index).toInt());
        refresh();
    });
    form_->addRow(label("Architecture"), architecturePicker_);

    cpusStepper_ = MachineForm::stepper("cpus", QStringLiteral("CPU cores: "), QString(), 1, group);
    // The three size steppers only store their value. No other row depends on it, so refresh() is
    // not needed, and show() blocks this signal when the sheet itself sets a value.
    connect(cpusStepper_, &QSpinBox::valueChanged, this, [this](int count) { cpus_ = count; });
    form_->addRow(QString(), cpusStepper_);
    memoryStepper_ = MachineForm::stepper("memory", QStringLiteral("Memory: "), QStringLiteral(" GB"), 2, group);
    connect(memoryStepper_, &QSpinBox::valueChanged, this, [this](int gib) { memory_ = gib; });
    form_->addRow(QString(), memoryStepper_);
    diskStepper_ = MachineForm::stepper("disk", QStringLiteral("Disk capacity: "), QStringLiteral(" GB"), 8, group);
    connect(diskStepper_, &QSpinBox::valueChanged, this, [this](int gib) { disk_ = gib; });
    form_->addRow(QString(), diskStepper_);
    return group;
}

QWidget* NewMachineSheet::medium() {
    auto* row = new QFrame(this);
    row->setObjectName(QStringLiteral("mediumRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 12, 16, 12);
    line->setSpacing(12);
    mediumSymbol_ = new QLabel(row);
    mediumSymbol_->setFixedSize(24, 24);
    line->addWidget(mediumSymbol_);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    imageName_ = textLabel(QString(), Theme::font(12, QFont::Medium), Theme::text, row);
    imageName_->setObjectName(QStringLiteral("imageName"));
    lines->addWidget(imageName_);
    imageKind_ = textLabel(QString(), Theme::font(10), Theme::muted, row);
    imageKind_->setObjectName(QStringLiteral("imageKind"));
    lines->addWidget(imageKind_);
    line->addLayout(lines, 1);
    auto* diskImage = MachineForm::button(QStringLiteral("Disk image\u2026"), "chooseDiskImage", row);
    diskImage->setToolTip(QStringLiteral("Use an existing qcow2, VMDK, VDI, VHDX or raw disk instead of installing"));
    connect(diskImage, &QPushButton::clicked, this, &NewMachineSheet::chooseDiskImage);
    line->addWidget(diskImage);
    auto* choose = MachineForm::button(QStringLiteral("Choose\u2026"), "chooseImage", row);
    connect(choose, &QPushButton::clicked, this, &NewMachineSheet::chooseImage);
    line->addWidget(choose);
    return row;
}

// Offered where the database has an install script for the recognised
// medium: the account asked for once; language, keyboard and time zone come
// from the desktop.
QWidget* NewMachineSheet::express() {
    expressBox_ = new QWidget(this);
    expressBox_->setObjectName(QStringLiteral("expressBox"));
    auto* column = new QVBoxLayout(expressBox_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    expressSwitch_ = new ToggleSwitch(expressBox_);
    expressSwitch_->setObjectName(QStringLiteral("express"));
    expressSwitch_->setAccessibleName(QStringLiteral("Express installation"));
    top->addWidget(expressSwitch_);
    top->addWidget(
        textLabel(QStringLiteral("Express installation"), Theme::font(12, QFont::Medium), Theme::text, expressBox_));
    top->addStretch();
    column->addLayout(top);
    // The fields have a widget of their own, so refresh() can hide them while the switch stays in
    // view. What was typed remains in them when the switch is turned off and on again.
    expressFields_ = new QWidget(expressBox_);
    auto* fields = new QFormLayout(expressFields_);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setHorizontalSpacing(16);
    fields->setVerticalSpacing(8);
    fields->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Makes one labelled row and returns its field. The label also serves as the accessible name,
    // and a secret field masks what is typed.
    const auto field = [&](const char* name, const char* label, bool secret) {
        auto* edit = new QLineEdit(expressFields_);
        edit->setObjectName(QLatin1String(name));
        edit->setAccessibleName(QString::fromUtf8(label));
        if (secret) edit->setEchoMode(QLineEdit::Password);
        fields->addRow(textLabel(QString::fromUtf8(label), Theme::font(12), Theme::text, expressFields_), edit);
        return edit;
    };
    fullName_ = field("fullName", "Full name", false);
    userName_ = field("userName", "User name", false);
    password_ = field("password", "Password", true);
    passwordAgain_ = field("passwordAgain", "Password again", true);
    computerName_ = field("computerName", "Computer name", false);
    column->addWidget(expressFields_);
    auto* note =
        textLabel(QStringLiteral("Language, keyboard and time zone follow this computer. The password is "
                                 "kept only in the installer's script, which is removed when the installation ends."),
                  Theme::font(11), Theme::muted, expressBox_);
    note->setWordWrap(true);
    column->addWidget(note);
    connect(expressSwitch_, &ToggleSwitch::toggled, this, [this] { refresh(); });
    return expressBox_;
}

QWidget* NewMachineSheet::links() {
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    getImage_ = MachineForm::linkButton(QString(), "getImage", row);
    // A QCoro task starts at once and runs on after the returned object is dropped, so the click
    // handler need not wait for it. The same holds for recognise() and create() below.
    connect(getImage_, &QPushButton::clicked, this, [this] { lookUpImage(); });
    line->addWidget(getImage_);
    line->addStretch();
    line->addWidget(textLabel(QStringLiteral("Disks grow as you use them."), Theme::font(11), Theme::muted, row));
    return row;
}

QWidget* NewMachineSheet::bottomBar() {
    auto* bar = new QWidget(this);
    auto* line = new QHBoxLayout(bar);
    line->setContentsMargins(0, 6, 0, 0);
    line->setSpacing(10);
    line->addWidget(textLabel(QStringLiteral("No accounts. No subscriptions. No background agent."), Theme::font(10),
                              Theme::muted, bar));
    line->addStretch();
    cancel_ = MachineForm::button(QStringLiteral("Cancel"), "cancel", bar);
    // While a disk image is imported, Cancel stops the import.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // The flag is shared with the import and set only while one runs. Setting it is a request:
        // the sheet stays open until create() resumes with the outcome.
        if (cancelImport_) {
            cancelImport_->store(true);
            return;
        }
        reject();
    });
    line->addWidget(cancel_);
    create_ = MachineForm::button(QString(), "create", bar);
    create_->setProperty("prominent", true);
    // MachineForm::button() turns autoDefault off for the other buttons, so Enter presses this
    // one.
    create_->setDefault(true);
    connect(create_, &QPushButton::clicked, this, [this] { create(); });
    line->addWidget(create_);
    return bar;
}

void NewMachineSheet::choose(GuestOS os) {
    // The system cannot change while a machine is being created. Choosing the current system again
    // is not ignored: it sets the entries back to their defaults.
    if (saving_ || (os == GuestOS::macOS && !macGuests_)) return;
    os_ = os;
    applyDefaults();
}

// The processor count is the one entry a change of system keeps.
void NewMachineSheet::applyDefaults() {
    // Starts the sheet over for os_: the profile is off, the medium is dropped, and name, memory,
    // disk and architecture are the system's defaults. refresh() comes last and brings the new
    // values into their bounds.
    compass_ = false;
    name_->setText(QStringLiteral("My ") + toQString(title(os_)));
    memory_ = recommendedMemory(os_);
    disk_ = recommendedDisk(os_);
    architecture_ = defaultArchitecture(os_, library_.host());
    image_.reset();
    recognised_.reset();
    // Makes a running recognition out of date. If it started as number 3 and the counter is now 4,
    // its result is discarded when it arrives.
    ++recognition_;
    nameEdited_ = false;
    localError_.reset();
    refresh();
}

void NewMachineSheet::setCompass(bool on) {
    // A repeated state must not run the rest, which would overwrite the sizes and drop the medium.
    if (on == compass_) return;
    compass_ = on;
    // The profile sets architecture, memory, processor count and name, even a typed one, while the
    // disk size stays. Turning it off sets Windows values again and does not bring back what was
    // entered before. refresh() then fits the numbers to the host.
    architecture_ = on ? GuestArchitecture::x86 : defaultArchitecture(GuestOS::windows, library_.host());
    memory_ = on ? 4 : 8;
    cpus_ = on ? 2 : 4;
    name_->setText(on ? QString::fromUtf8(compassName) : QStringLiteral("My Windows"));
    image_.reset();
    recognised_.reset();
    ++recognition_;
    refresh();
}

// A cancelled panel clears the image chosen before.
void NewMachineSheet::chooseImage() {
    const QStringList extensions{os_ == GuestOS::macOS ? QStringLiteral("ipsw") : QStringLiteral("iso")};
    image_ = context_.pick.file(
        this, QStringLiteral("Choose ") + toQString(title(os_)) + QStringLiteral(" installation media"), extensions);
    // Ends the mode of an earlier disk image: the size stepper becomes usable again, and create()
    // records the path as installation medium instead of importing it.
    diskImage_ = false;
    refresh();
    recognise();
}

void NewMachineSheet::chooseDiskImage() {
    const auto chosen = context_.pick.file(this, QStringLiteral("Choose a disk image"),
                                           {QStringLiteral("qcow2"), QStringLiteral("vmdk"), QStringLiteral("vdi"),
                                            QStringLiteral("vhdx"), QStringLiteral("img"), QStringLiteral("raw")});
    // Unlike in chooseImage(), a cancelled panel leaves the earlier choice in place.
    if (!chosen) return;
    // A disk image is not offered for macOS, so the sheet moves to Linux. This has to precede
    // setting image_, because choose() goes through applyDefaults(), which clears it.
    if (os_ == GuestOS::macOS) choose(GuestOS::linux);
    image_ = chosen;
    diskImage_ = true;
    recognised_.reset();
    // A disk image is not examined, and an earlier medium still being examined must not put its
    // name and defaults on this one.
    ++recognition_;
    refresh();
}

void NewMachineSheet::useImage(const std::filesystem::path& image) {
    // The extension decides the system. A restore image moves the sheet to macOS where that can
    // run, and any other file moves it from macOS to Linux. An ISO leaves Windows or Linux chosen
    // until recognise() knows better. Both switches come before image_ is set, because choose()
    // clears it.
    const bool restoreImage = image.extension() == ".ipsw";
    if (restoreImage && macGuests_ && os_ != GuestOS::macOS) choose(GuestOS::macOS);
    if (!restoreImage && os_ == GuestOS::macOS) choose(GuestOS::linux);
    image_ = image;
    diskImage_ = false;
    refresh();
    recognise();
}

QCoro::Task<void> NewMachineSheet::recognise() {
    recognised_.reset();
    // Each call takes the next number. After the wait, a different recognition_ means that
    // something newer has replaced this request.
    const int asked = ++recognition_;
    if (!image_ || os_ == GuestOS::macOS) co_return;
    // Becomes null when the sheet is destroyed during the wait, so it has to be tested before any
    // member is read.
    QPointer<NewMachineSheet> self(this);
    const auto found = co_await recogniseMedium(*image_);
    // The sheet closed, or another medium (or system) was chosen meanwhile.
    if (!self || asked != recognition_ || !found || saving_) co_return;
    recognised_ = found;
    const MediumDefaults defaults = mediumDefaults(*found, os_, library_.host(), cpus_);
    // A medium of the other system moves the sheet to it, keeping the medium.
    if (defaults.os != os_ && !compass_) {
        // Set directly, because choose() would apply the defaults and clear the medium that was
        // just recognised.
        os_ = defaults.os;
        compass_ = false;
    }
    // With the Compass profile on, its own architecture and sizes stay, whatever the medium
    // suggests. The same goes for a typed name without the profile: only a name the sheet filled
    // in is replaced.
    if (!compass_ && defaults.os == os_) {
        architecture_ = defaults.architecture;
        cpus_ = defaults.sizes.cpuCount;
        memory_ = defaults.sizes.memoryGiB;
        disk_ = defaults.sizes.diskGiB;
        if (!nameEdited_) name_->setText(QString::fromStdString(defaults.name));
    }
    refresh();
}

QCoro::Task<void> NewMachineSheet::lookUpImage() {
    // For Windows and Linux a fixed page is opened and nothing is waited for. Only macOS goes on
    // to ask the backend for the latest restore image.
    if (os_ == GuestOS::windows) {
        const char* page = architecture_ == GuestArchitecture::x86     ? WebAddresses::windows10
                           : architecture_ == GuestArchitecture::arm64 ? WebAddresses::windows11Arm
                                                                       : WebAddresses::windows11;
        context_.pick.open(QString::fromUtf8(page));
        co_return;
    }
    if (os_ == GuestOS::linux) {
        context_.pick.open(QString::fromUtf8(WebAddresses::debianNetinst));
        co_return;
    }
    // One request at a time: a further call does nothing until the first has ended.
    if (loadingImage_) co_return;
    loadingImage_ = true;
    refresh();
    QPointer<NewMachineSheet> self(this);
    // A reference of its own keeps the backend alive through the wait even if the sheet and its
    // context_ are gone.
    const std::shared_ptr<hv::Backend> backend = context_.backend;
    std::optional<std::string> location;
    std::optional<std::string> failure;
    try {
        const hv::RestoreImage image = co_await backend->latestSupportedRestoreImage();
        location = image.url;
    } catch (...) {
        failure = describe(std::current_exception());
    }
    if (!self) co_return;
    // Cleared before either branch refreshes the sheet, so the button returns to its normal text
    // and is enabled again.
    loadingImage_ = false;
    if (location) {
        context_.pick.open(QString::fromStdString(*location));
        refresh();
    } else {
        setError(failure);
    }
}

QCoro::Task<void> NewMachineSheet::create() {
    // The button's state is the gate. It is off without a medium or a name and while a creation
    // runs, so a second call ends here, and image_ can be read below without another test.
    if (!create_->isEnabled()) co_return;
    const HostFacts host = library_.host();
    Machine machine;
    try {
        // Whatever throws in this block is shown in the sheet before the library has been asked to
        // create anything.
        if (os_ == GuestOS::macOS) requireMacGuests(*context_.backend);
        // A disk image is not recorded as installation medium. It travels in source.diskImage
        // below and is imported.
        machine = Machine::make(UUID::random(), name_->text().toStdString(), os_, architecture_, cpus_, memory_, disk_,
                                diskImage_ ? std::nullopt : std::optional(image_->string()));
        machine.validate(host.activeCPUs, host.physicalMemory);
    } catch (const std::exception& error) {
        setError(error.what());
        co_return;
    }
    NewMachineSource source;
    source.qemuSystem = library_.tools().intelBinary;
    // isHidden() reports the box's own state as set by refresh(), while isVisible() would also
    // depend on its parents. The switch can remain on while the box is hidden, so both are tested.
    const bool express = !expressBox_->isHidden() && expressSwitch_->isChecked();
    if (express) {
        // Checked before saving_ is set, so the sheet stays editable for another try.
        if (password_->text() != passwordAgain_->text()) {
            setError("The passwords do not match. Type the same password twice.");
            co_return;
        }
        ExpressInstallation::Settings settings;
        settings.fullName = fullName_->text().toStdString();
        settings.user = userName_->text().toStdString();
        settings.password = password_->text().toStdString();
        settings.computerName = computerName_->text().toStdString();
        source.express = ExpressInstallation::withDesktopLocale(std::move(settings));
    }
    QPointer<NewMachineSheet> self(this);
    if (diskImage_) {
        source.diskImage = *image_;
        // Taken now because source is moved into the library call below. From here on Cancel sets
        // this flag instead of closing the sheet.
        cancelImport_ = source.cancelled;
        importing_ = 0.0;
        // Changes the button's text alone rather than refreshing the whole sheet: 0.424 shows as
        // 42%. The captured pointer and the test of importing_ make a report that arrives after
        // the sheet or the import has ended do nothing.
        source.progress = [self](double fraction) {
            if (!self || !self->importing_) return;
            self->importing_ = fraction;
            self->create_->setText(QStringLiteral("Importing\u2026 %1%").arg(qRound(fraction * 100)));
        };
    }
    // Set before refresh(), which then disables Create and the system cards. choose() and
    // recognise() also check it, so the entries are not replaced during the wait.
    saving_ = true;
    refresh();
    std::optional<std::string> failure;
    try {
        co_await library_.create(machine, std::move(source));
    } catch (...) {
        // The error is only kept here. Showing it needs the sheet, whose existence is tested
        // first.
        failure = describe(std::current_exception());
    }
    if (!self) co_return;
    // The password fields are cleared whatever the outcome: the script holds
    // it now, or it is asked for again.
    password_->clear();
    passwordAgain_->clear();
    // Both are reset together: progress reports are ignored from here on, and Cancel closes the
    // sheet again.
    importing_.reset();
    cancelImport_.reset();
    if (!failure) emit created(machine.id);
    // Has to come before setError(), whose refresh() would otherwise leave the sheet locked after
    // a failure.
    saving_ = false;
    if (failure) {
        setError(std::move(failure));
        co_return;
    }
    // An express installation starts at once: it needs nobody until it ends.
    if (express) {
        // The machine is looked up again by its id, and nothing is started if the library no
        // longer has it. The alert belongs to the parent window because this sheet closes next.
        if (const auto made = library_.machine(machine.id)) alertOnFailure(parentWidget(), library_.run(*made));
    }
    accept();
}

void NewMachineSheet::setError(std::optional<std::string> error) {
    // The message stays through later refreshes until another replaces it or applyDefaults()
    // clears it.
    localError_ = std::move(error);
    refresh();
}

void NewMachineSheet::refresh() {
    // From here the widgets are set from the members, whatever changed. The way back is narrow:
    // the three sizes are fitted to their bounds, and an empty computer name may be filled in.
    for (auto& [os, card] : cards_) card->setChecked(os == os_);
    const bool windows = os_ == GuestOS::windows;
    form_->setRowVisible(compassSwitch_, windows);
    form_->setRowVisible(architecturePicker_, os_ != GuestOS::macOS);
    {
        const QSignalBlocker quiet(compassSwitch_);
        compassSwitch_->setChecked(compass_);
    }
    {
        // Without the blocker, clear() would announce index -1. The handler would read its empty
        // data as architecture 0, overwrite architecture_ and call refresh() again from inside
        // this one.
        const QSignalBlocker quiet(architecturePicker_);
        const auto offered = offeredArchitectures(os_, library_.host());
        // The list is filled again only when it differs. The count tells the Windows list from the
        // two entries of Linux, and the first entry is compared as well.
        if (architecturePicker_->count() != static_cast<int>(offered.size()) ||
            architecturePicker_->itemData(0).toInt() != static_cast<int>(offered.front())) {
            architecturePicker_->clear();
            for (const GuestArchitecture architecture : offered)
                architecturePicker_->addItem(
                    QString::fromStdString(title(architecture, library_.host(), library_.tools())),
                    static_cast<int>(architecture));
        }
        architecturePicker_->setCurrentIndex(architecturePicker_->findData(static_cast<int>(architecture_)));
    }
    // The profile fixes the architecture, so the picker only displays it.
    architecturePicker_->setEnabled(!compass_);
    const HostFacts& host = library_.host();
    // The shown values are written back, so create() uses what the user sees. A value that was cut
    // stays cut: 16 under a maximum of 8 becomes 8 and remains 8 when a later choice allows more.
    // The memory bounds depend on system and architecture, so both must be settled by now.
    cpus_ = MachineForm::show(*cpusStepper_, MachineForm::cpuBounds(host), cpus_);
    memory_ = MachineForm::show(*memoryStepper_, MachineForm::memoryBounds(os_, architecture_, host), memory_);
    disk_ = MachineForm::show(*diskStepper_, MachineForm::diskBounds(os_), disk_);

    const bool mac = os_ == GuestOS::macOS;
    mediumSymbol_->setPixmap(
        Symbols::pixmap("opticaldisc", 22, Theme::systemColour(os_), mediumSymbol_->devicePixelRatioF()));
    // A disk image comes first and goes by its file name. An installation medium shows its
    // recognised summary if there is one, and its file name otherwise.
    if (diskImage_ && image_) {
        imageName_->setText(QString::fromStdString(image_->filename().string()));
    } else if (recognised_) {
        imageName_->setText(QString::fromStdString(recognised_->summary()));
    } else if (image_) {
        imageName_->setText(QString::fromStdString(image_->filename().string()));
    } else {
        imageName_->setText(mac ? QStringLiteral("Choose a macOS restore image")
                                : QStringLiteral("Choose an installation ISO"));
    }
    // A recognised medium is named by its system; its file name moves to the
    // second line.
    const QString kind = diskImage_              ? QStringLiteral("Existing disk, copied in")
                         : recognised_ && image_ ? QString::fromStdString(image_->filename().string())
                                                 : toQString(rawValue(architecture_)) + QStringLiteral(" ISO");
    imageKind_->setText(mac ? QStringLiteral("IPSW \u00B7 Apple silicon")
                            : kind + QStringLiteral(" \u00B7 Your OS license applies"));
    getImage_->setText(loadingImage_ ? QStringLiteral("Finding image\u2026")
                                     : QStringLiteral("Get installation image \u2197"));
    getImage_->setEnabled(!loadingImage_);
    windowsNote_->setVisible(windows);
    windowsNote_->setText(
        compass_ ? QStringLiteral("Compass 3.12.1: use a licensed Windows 10 Pro 32-bit ISO. The legacy profile uses "
                                  "Intel emulation and BIOS, with no TPM dependency. Add matching x86 network drivers, "
                                  "then Meyer's Bonjour \u2192 WinPcap \u2192 AVDECC Proxy \u2192 Compass 3.12.1. "
                                  "Hardware compatibility testing is pending.")
                 : windowsNote(library_.host()));
    MachineForm::showError(*error_, localError_);
    // Both states hold during an import, so importing_ is asked first. It counts from the moment
    // it is set, and 0.0 already reads as 0%.
    create_->setText(importing_ ? QStringLiteral("Importing\u2026 %1%").arg(qRound(*importing_ * 100))
                     : saving_  ? QStringLiteral("Creating\u2026")
                                : QStringLiteral("Create machine"));
    create_->setEnabled(creatable(image_, saving_, name_->text()));
    // A plain creation has nothing to cancel, so the button is off until it ends. During an import
    // it stays on to stop the copying.
    cancel_->setEnabled(!saving_ || cancelImport_);
    // The disk's size is the image's.
    diskStepper_->setEnabled(!diskImage_);
    // Needs a recognised medium with an install script. A disk image is already installed and the
    // Compass profile has its own steps, so neither is offered it.
    const bool offersExpress = recognised_ && recognised_->expressInstallation && !diskImage_ && !compass_;
    expressBox_->setVisible(offersExpress);
    expressFields_->setVisible(offersExpress && expressSwitch_->isChecked());
    // Suggested from the machine's name only while the field is empty. A later change of the
    // machine's name does not alter it, and a cleared field is filled again at the next refresh.
    if (offersExpress && computerName_->text().isEmpty())
        computerName_->setText(QString::fromStdString(computerName(name_->text().toStdString())));
    for (auto& [os, card] : cards_) card->setEnabled(!saving_ && card->note().isEmpty());
    // Last, because the height depends on the rows and texts set above.
    fitHeight();
}

// The width is fixed; the rows of the chosen system and the wrapped notes
// decide the height.
void NewMachineSheet::fitHeight() {
    // Applies the pending changes of rows first, so the height is worked out from what is visible
    // now.
    layout()->activate();
    const int height = layout()->totalHeightForWidth(width());
    // The size hint stands in when the layout gives no height for this width.
    setFixedHeight(height > 0 ? height : sizeHint().height());
}

}  // namespace kestrel::ui
