/*
 * Builds the settings form from a copy of one machine's record and hands that copy to the library
 * on save. Input handlers write straight into machine_, so no step gathers the form's values
 * before saving. Whatever depends on the current state, such as file names, visible rows and the
 * session lock, is redone in refresh(), which handlers call after changing a path or the network.
 * The system decides once, in form(), which sections exist; widgets of a section that was not
 * built stay null and refresh() tests for them. save() either closes the sheet or leaves it open
 * with the error shown.
 */
#include "ui/sheets/machine_editor.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>

#include "library/machine_edits.h"
#include "library/vm_library.h"
#include "ui/sheets/machine_editor_forwards.h"
#include "ui/sheets/machine_editor_usb.h"
#include "ui/sheets/machine_form.h"
#include "ui/shell/pick.h"
#include "ui/shell/web_addresses.h"
#include "ui/widgets/focus_style.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui {

namespace {

// HexArgb keeps the alpha, written first as Qt style sheets expect. The plain name() would drop
// it, and the 0.08 white border would come out solid white.
QString css(const QColor& colour) { return colour.name(QColor::HexArgb); }

// The selectors depend on names set elsewhere: section() sets the "section" property, whose bool
// true matches the string "true", and form() names its content "editorForm". Renaming either one
// loses the styling without any error.
QString editorStyle() {
    // arg() applies to the literal alone. The focus rules are appended afterwards, so a percent
    // sign in them could not be taken for a placeholder.
    return QStringLiteral(
               "QFrame[section=\"true\"] { background: %1; border-radius: 12px; }"
               "QWidget#editorForm { background: transparent; }"
               "QComboBox, QPlainTextEdit { background: %2; color: white; border: 1px solid %3; "
               "border-radius: 7px; padding: 4px 8px; font-size: 12px; }")
               .arg(css(Theme::surface), css(Theme::raised), css(Theme::withOpacity(Qt::white, 0.08))) +
           fieldFocusStyleSheet();
}

// A field with its title in the column of titles.
QHBoxLayout* labelled(const QString& title, QWidget* field, QWidget* parent) {
    // The row has no parent yet, so the caller must add it to a layout, which then takes
    // ownership.
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* label = textLabel(title, Theme::font(12), Theme::text, parent);
    // Each row is a layout of its own, so only this fixed width lines the fields up under one
    // another.
    label->setFixedWidth(150);
    // The buddy link lets accessibility tools name the field by its title, so fields placed
    // through this helper set no accessible name themselves.
    label->setBuddy(field);
    row->addWidget(label);
    row->addWidget(field, 1);
    return row;
}

// A label that starts out empty: refresh() fills it in, so the caller keeps the pointer in a
// member.
QLabel* value(const char* name, QWidget* parent) {
    auto* label = textLabel(QString(), Theme::font(12), Theme::text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// The word put into the driver caption, as in "Pick ARM64 drivers". The switch has no default, so
// a compiler can warn when a new architecture is not handled; x86 leaves the switch and uses the
// final return.
QString driverFlavour(GuestArchitecture architecture) {
    switch (architecture) {
        case GuestArchitecture::arm64:
            return QStringLiteral("ARM64");
        case GuestArchitecture::x86_64:
            return QStringLiteral("amd64 / 64-bit");
        case GuestArchitecture::x86:
            break;
    }
    return QStringLiteral("x86 / 32-bit");
}

}  // namespace

// The library is held by reference and must outlive the sheet. The record is taken by value, so
// edits reach the library only through save().
MachineEditor::MachineEditor(VMLibrary& library, const WindowContext& context, Machine machine, QWidget* parent)
    : Sheet(QStringLiteral("Machine settings"), parent),
      library_(library),
      context_(context),
      machine_(std::move(machine)) {
    setObjectName(QStringLiteral("machineEditor"));
    setFixedSize(730, 730);
    setStyleSheet(editorStyle());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 24);
    column->setSpacing(14);
    column->addWidget(
        textLabel(QStringLiteral("Make it work your way."), Theme::font(25, QFont::Medium), Theme::text, this));
    lock_ = textLabel(QString::fromUtf8(sessionLock), Theme::font(11), MachineForm::warning, this);
    lock_->setObjectName(QStringLiteral("sessionLock"));
    lock_->setWordWrap(true);
    column->addWidget(lock_);
    column->addWidget(form(), 1);
    errorLine_ = MachineForm::errorLine(this);
    column->addWidget(errorLine_);

    auto* actions = new QHBoxLayout;
    auto* cancel = MachineForm::button(QStringLiteral("Cancel"), "cancel", this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    save_ = MachineForm::button(QStringLiteral("Save changes"), "save", this);
    save_->setProperty("prominent", true);
    connect(save_, &QPushButton::clicked, this, &MachineEditor::save);
    actions->addWidget(cancel);
    actions->addStretch();
    actions->addWidget(save_);
    column->addLayout(actions);

    // The signal reports any machine, hence the test on the id. The handler does not reload
    // machine_, so a change made elsewhere updates the lock while the edits in progress survive.
    connect(&library_, &VMLibrary::machineChanged, this, [this](const UUID& id) {
        if (id == machine_.id) refresh();
    });
    // This has to come last: refresh() uses lock_, save_, errorLine_, installer_, eject_ and
    // bridge_ without testing them, and the first two and a half dozen steps above are what create
    // them.
    refresh();
}

// Every system gets the machine, network, remote and notes sections. Windows adds drivers and USB,
// Linux adds the folder and clipboard, and macOS adds nothing. The choice is made once, which
// holds because a machine's system cannot change here.
QWidget* MachineEditor::form() {
    auto* scroll = new QScrollArea(this);
    // Its controls take the keyboard, not the area that scrolls them.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setObjectName(QStringLiteral("editorScroll"));
    // The content follows the width of the viewport. With the horizontal bar switched off,
    // anything wider would be out of reach.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("editorForm"));
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(0, 0, 12, 0);
    sections->setSpacing(10);
    machineSection(*sections);
    networkSection(*sections);
    if (machine_.os == GuestOS::windows) {
        driversSection(*sections);
        usbSection(*sections);
    }
    if (machine_.os == GuestOS::linux) {
        folderSection(*sections);
        clipboardSection(*sections);
    }
    remoteSection(*sections);
    notesSection(*sections);
    // Takes up the spare height, so that a short form keeps its panels at their natural size at
    // the top.
    sections->addStretch();
    // Qt wants the content's layout in place before this call. The scroll area owns the content
    // from here on.
    scroll->setWidget(content);
    return scroll;
}

// A section's title above a rounded panel that holds the rows.
MachineEditor::Section MachineEditor::section(QBoxLayout& form, const char* key, const QString& title) {
    // The heading goes into the outer form and not into the panel, so the panel's background
    // covers the rows alone. Callers unpack the result and give their widgets the panel as parent.
    auto* heading = textLabel(title, Theme::font(12, QFont::DemiBold), Theme::muted, this);
    form.addSpacing(6);
    form.addWidget(heading);
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("section-") + QLatin1String(key));
    panel->setProperty("section", true);
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(16, 12, 16, 12);
    rows->setSpacing(10);
    form.addWidget(panel);
    return {panel, rows};
}

// Fills in the name, the CPU and memory steppers and the installation medium. Both steppers follow
// the same order: remember the stored value, show it within bounds, keep what was shown, then
// connect.
void MachineEditor::machineSection(QBoxLayout& form) {
    const auto [panel, rows] = section(form, "machine", QStringLiteral("Machine"));
    const HostFacts& host = library_.host();

    auto* name = new QLineEdit(QString::fromStdString(machine_.name), panel);
    name->setObjectName(QStringLiteral("name"));
    // textEdited fires for the user's typing only, so setting the text from code would not change
    // the record.
    connect(name, &QLineEdit::textEdited, this, [this](const QString& text) { machine_.name = text.toStdString(); });
    rows->addLayout(labelled(QStringLiteral("Name"), name, panel));

    // A machine made on a bigger computer is shown within this one's bounds,
    // and the editor says so before anything is saved.
    auto* cpus = MachineForm::stepper("cpus", QStringLiteral("CPU cores: "), QString(), 1, panel);
    const auto cpuBounds = MachineForm::cpuBounds(host);
    // Has to be read before the next statement overwrites cpuCount, because the note below
    // compares the stored number with the shown one.
    const std::int64_t storedCPUs = machine_.cpuCount;
    // The shown count goes into the copy at once. Saving without touching the stepper therefore
    // stores the number the user sees and not the one the record came with.
    machine_.cpuCount = MachineForm::show(*cpus, cpuBounds, machine_.cpuCount);
    // Connected after show(), so that setting the range and first value does not run the handler.
    connect(cpus, &QSpinBox::valueChanged, this, [this](int count) { machine_.cpuCount = count; });
    rows->addWidget(cpus);
    rows->addWidget(
        MachineForm::adjustmentNote("cpusAdjusted",
                                    MachineForm::adjustment(storedCPUs, machine_.cpuCount, cpuBounds,
                                                            QStringLiteral(" CPU core"), QStringLiteral(" CPU cores")),
                                    panel));
    auto* memory = MachineForm::stepper("memory", QStringLiteral("Memory: "), QStringLiteral(" GB"), 2, panel);
    // Unlike the CPU bounds, these depend on the guest's system and architecture as well as on the
    // host.
    const auto memoryBounds = MachineForm::memoryBounds(machine_.os, machine_.architecture, host);
    const std::int64_t storedMemory = machine_.memoryGiB;
    machine_.memoryGiB = MachineForm::show(*memory, memoryBounds, machine_.memoryGiB);
    connect(memory, &QSpinBox::valueChanged, this, [this](int gib) { machine_.memoryGiB = gib; });
    rows->addWidget(memory);
    rows->addWidget(MachineForm::adjustmentNote("memoryAdjusted",
                                                MachineForm::adjustment(storedMemory, machine_.memoryGiB, memoryBounds,
                                                                        QStringLiteral(" GB"), QStringLiteral(" GB")),
                                                panel));

    auto* medium = new QHBoxLayout;
    medium->setSpacing(8);
    installer_ = value("installer", panel);
    medium->addWidget(installer_, 1);
    auto* choose = MachineForm::button(QStringLiteral("Choose image"), "chooseInstaller", panel);
    connect(choose, &QPushButton::clicked, this, [this] {
        // A macOS guest installs from an ipsw restore image, the others from an ISO. The filter is
        // worked out on each click from the record.
        const QStringList extensions{machine_.os == GuestOS::macOS ? QStringLiteral("ipsw") : QStringLiteral("iso")};
        // A cancelled panel gives no value and leaves the current medium attached, unlike the
        // shared folder's panel, where cancelling clears the setting.
        if (const auto chosen = context_.pick.file(this, QStringLiteral("Choose installation media"), extensions)) {
            machine_.installerPath = chosen->string();
            refresh();
        }
    });
    medium->addWidget(choose);
    // Kept in a member because refresh() switches it on and off. The drivers' own "Eject" has no
    // such rule and stays local.
    eject_ = MachineForm::button(QStringLiteral("Eject"), "ejectInstaller", panel);
    connect(eject_, &QPushButton::clicked, this, [this] {
        // Only the path in the copy is cleared; the image file itself is not touched.
        machine_.installerPath.reset();
        refresh();
    });
    medium->addWidget(eject_);
    rows->addLayout(medium);
}

void MachineEditor::networkSection(QBoxLayout& form) {
    const auto [panel, rows] = section(form, "network", QStringLiteral("Network"));

    network_ = new QComboBox(panel);
    network_->setObjectName(QStringLiteral("network"));
    for (const VMNetwork network : allNetworks) {
        // The bridge socket is offered to Windows guests alone, so the positions in the box need
        // not match those in allNetworks. That is why each entry carries its enum value as data.
        if (network == VMNetwork::bridgedSocket && machine_.os != GuestOS::windows) continue;
        network_->addItem(toQString(title(network)), static_cast<int>(network));
    }
    // Looked up by data and not by position. A network that is not on offer gives -1, which leaves
    // the box without a selection and the record as it was.
    network_->setCurrentIndex(network_->findData(static_cast<int>(machine_.network)));
    // Connected only now because filling the box already moves its index from -1 to 0. Handled
    // earlier, that would overwrite the stored network with the first entry, and setNetwork()
    // would reach refresh() while bridge_ is still null. A later -1 means no selection and is
    // ignored.
    connect(network_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) setNetwork(static_cast<VMNetwork>(network_->itemData(index).toInt()));
    });
    rows->addLayout(labelled(QStringLiteral("Connection"), network_, panel));

    // One container for the socket field and its note, so that refresh() shows or hides both with
    // a single call.
    bridge_ = new QWidget(panel);
    auto* bridgeRows = new QVBoxLayout(bridge_);
    bridgeRows->setContentsMargins(0, 0, 0, 0);
    auto* socket = new QLineEdit(QString::fromStdString(machine_.networkSocket), bridge_);
    socket->setObjectName(QStringLiteral("bridgeSocket"));
    connect(socket, &QLineEdit::textEdited, this,
            [this](const QString& text) { machine_.networkSocket = text.toStdString(); });
    bridgeRows->addLayout(labelled(QStringLiteral("Bridge socket"), socket, bridge_));
    auto* note = MachineForm::caption(toQString(bridgeEditorNote), bridge_);
    note->setObjectName(QStringLiteral("bridgeNote"));
    bridgeRows->addWidget(note);
    rows->addWidget(bridge_);

    if (machine_.os == GuestOS::windows) {
        // The list edits this sheet's machine_ through a reference, so its changes are part of
        // what save() sends. The pointer stays null for other systems.
        forwards_ = new PortForwards(machine_, panel);
        rows->addWidget(forwards_);
    }
}

void MachineEditor::driversSection(QBoxLayout& form) {
    const auto [panel, rows] = section(form, "drivers", QStringLiteral("Windows drivers"));

    auto* cd = new QHBoxLayout;
    cd->setSpacing(8);
    // The driver disc has a path of its own, separate from the installer's, so both images can be
    // attached together.
    drivers_ = value("drivers", panel);
    cd->addWidget(drivers_, 1);
    auto* attach = MachineForm::button(QStringLiteral("Attach ISO"), "attachDrivers", panel);
    connect(attach, &QPushButton::clicked, this, [this] {
        if (const auto chosen =
                context_.pick.file(this, QStringLiteral("Choose Windows VirtIO driver ISO"), {QStringLiteral("iso")})) {
            machine_.driversPath = chosen->string();
            refresh();
        }
    });
    cd->addWidget(attach);
    auto* eject = MachineForm::button(QStringLiteral("Eject"), "ejectDrivers", panel);
    connect(eject, &QPushButton::clicked, this, [this] {
        machine_.driversPath.reset();
        refresh();
    });
    cd->addWidget(eject);
    rows->addLayout(cd);

    auto* download =
        MachineForm::linkButton(QStringLiteral("Download official VirtIO driver ISO \u2197"), "driverDownload", panel);
    connect(download, &QPushButton::clicked, this,
            [this] { context_.pick.open(QString::fromUtf8(WebAddresses::virtioDrivers)); });
    // Aligned left to keep the link at its natural width; otherwise the column would stretch it,
    // and its clickable area, across the panel.
    rows->addWidget(download, 0, Qt::AlignLeft);
    auto* caption = MachineForm::caption(QStringLiteral("Install NetKVM for network access. Pick %1 drivers matching "
                                                        "your Windows version. Older drivers may require an official "
                                                        "archived VirtIO ISO.")
                                             .arg(driverFlavour(machine_.architecture)),
                                         panel);
    caption->setObjectName(QStringLiteral("driverCaption"));
    rows->addWidget(caption);
    if (machine_.architecture == GuestArchitecture::x86) {
        // A button reads a single ampersand as the mark of a shortcut key, so the doubled one in
        // this text shows as one.
        auto* compass = MachineForm::linkButton(QStringLiteral("Compass 3.12.1 && dependency downloads \u2197"),
                                                "compassDownloads", panel);
        connect(compass, &QPushButton::clicked, this,
                [this] { context_.pick.open(QString::fromUtf8(WebAddresses::compassDownloads)); });
        rows->addWidget(compass, 0, Qt::AlignLeft);
    }
}

void MachineEditor::usbSection(QBoxLayout& form) {
    const auto [panel, rows] = section(form, "usb", QStringLiteral("Assign a physical USB device"));
    // No pointer is kept, so refresh() never updates this widget.
    rows->addWidget(new USBAssignments(machine_, context_.scanUSB, panel));
}

void MachineEditor::folderSection(QBoxLayout& form) {
    const auto [panel, rows] = section(form, "folder", QStringLiteral("Read-only host folder"));
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    folder_ = value("sharedFolder", panel);
    folder_->setWordWrap(true);
    line->addWidget(folder_, 1);
    auto* choose = MachineForm::button(QStringLiteral("Choose folder"), "chooseFolder", panel);
    // A cancelled panel means no shared folder.
    connect(choose, &QPushButton::clicked, this, [this] {
        const auto chosen = context_.pick.folder(this, QStringLiteral("Choose a read-only shared folder"));
        // The string has to be wrapped in an optional: std::string and std::nullopt have no common
        // type, and the conditional would not compile without it.
        machine_.sharedFolder = chosen ? std::optional(chosen->string()) : std::nullopt;
        refresh();
    });
    line->addWidget(choose);
    auto* remove = MachineForm::button(QStringLiteral("Remove"), "removeFolder", panel);
    connect(remove, &QPushButton::clicked, this, [this] {
        machine_.sharedFolder.reset();
        refresh();
    });
    line->addWidget(remove);
    rows->addLayout(line);
    // In a 9p mount the word before the directory is the share's tag, so it must equal the tag the
    // device is given when the machine starts. The "ro" option mounts it read-only in the guest
    // too.
    auto* mount = textLabel(
        QStringLiteral("In Linux: sudo mount -t 9p -o trans=virtio,version=9p2000.L,ro KestrelShare /mnt/shared"),
        Theme::monospaced(11), Theme::muted, panel);
    mount->setObjectName(QStringLiteral("mountCommand"));
    mount->setWordWrap(true);
    // Lets the user select the command and copy it instead of typing it out.
    mount->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(mount);
}

void MachineEditor::clipboardSection(QBoxLayout& form) {
    const auto [panel, rows] = section(form, "clipboard", QStringLiteral("Clipboard"));
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    auto* share = new ToggleSwitch(panel);
    share->setObjectName(QStringLiteral("shareClipboard"));
    // Set before the handler is connected, so showing the stored choice does not count as an edit.
    share->setChecked(machine_.shareClipboard);
    const QString title = QStringLiteral("Share the clipboard with this machine");
    // The text beside the switch is a separate label without a buddy link, so the switch needs its
    // own accessible name.
    share->setAccessibleName(title);
    connect(share, &ToggleSwitch::toggled, this, [this](bool on) { machine_.shareClipboard = on; });
    line->addWidget(share);
    line->addWidget(textLabel(title, Theme::font(12), Theme::text, panel), 1);
    rows->addLayout(line);
    auto* caption = textLabel(QStringLiteral("Text copied on either side can be pasted on the other while the console "
                                             "is open, through the guest's SPICE agent (spice-vdagent). This "
                                             "build's QEMU cannot yet save a machine's memory with the agent "
                                             "attached, so the agent is not added and text stays on its side "
                                             "for now."),
                              Theme::font(11), Theme::muted, panel);
    caption->setWordWrap(true);
    rows->addWidget(caption);
}

void MachineEditor::remoteSection(QBoxLayout& form) {
    const auto [panel, rows] = section(form, "remote", QStringLiteral("Kestrel remote access"));
    // A missing link appears as an empty field, and the handler below turns an empty field back
    // into a missing link, so the two states convert both ways.
    auto* link = new QLineEdit(QString::fromStdString(machine_.kestrelURL.value_or("")), panel);
    link->setObjectName(QStringLiteral("kestrelURL"));
    link->setPlaceholderText(QStringLiteral("HTTPS guest machine address"));
    link->setAccessibleName(link->placeholderText());
    // No text is no link: the manifest then leaves the key out.
    connect(link, &QLineEdit::textEdited, this, [this](const QString& text) {
        machine_.kestrelURL = text.isEmpty() ? std::nullopt : std::optional(text.toStdString());
    });
    rows->addWidget(link);
    rows->addWidget(MachineForm::caption(
        QStringLiteral("Install Kestrel in the guest first. The link opens its authenticated viewer."), panel));
}

void MachineEditor::notesSection(QBoxLayout& form) {
    const auto [panel, rows] = section(form, "notes", QStringLiteral("Notes"));
    auto* notes = new QPlainTextEdit(QString::fromStdString(machine_.notes), panel);
    notes->setObjectName(QStringLiteral("notes"));
    notes->setAccessibleName(QStringLiteral("Notes"));
    notes->setFixedHeight(65);
    // This signal carries no text, so the handler reads the whole document again on each change.
    // Capturing the raw pointer is sound because the editor is also the sender: the connection
    // ends with it.
    connect(notes, &QPlainTextEdit::textChanged, this,
            [this, notes] { machine_.notes = notes->toPlainText().toStdString(); });
    rows->addWidget(notes);
}

// The command line's rule as well: leaving shared internet drops the
// forwards at once, and coming back does not bring them back.
void MachineEditor::setNetwork(VMNetwork network) {
    // Switching goes through the shared rule instead of assigning machine_.network. With 8080 to
    // 80 forwarded on shared internet, choosing another network empties the list, and choosing
    // shared again shows it empty.
    SettingChange change;
    change.field = SettingChange::Field::network;
    change.network = network;
    applyChanges(machine_, {change}, {});
    // Runs after the change, since the rows are rebuilt from the list that applyChanges() may just
    // have emptied.
    if (forwards_) forwards_->refresh();
    refresh();
}

// Sends the whole copy to the library and waits without blocking the window. The user can close
// the sheet meanwhile, and it deletes itself on closing, so the code after the wait cannot assume
// that it still exists.
QCoro::Task<> MachineEditor::save() {
    QPointer self(this);
    std::exception_ptr failure;
    try {
        co_await library_.update(machine_);
    } catch (...) {
        // The exception is only stored here. Turning it into text for error_ touches a member,
        // which has to wait until the sheet is known to be alive.
        failure = std::current_exception();
    }
    // From here on members may be used. If the sheet is gone, the outcome is dropped, even when
    // the update failed.
    if (!self) co_return;
    if (failure) {
        error_ = describe(failure);
        refresh();
        co_return;
    }
    accept();
}

// Brings the labels, visibility and buttons in line with machine_, error_ and the library. It
// never writes to an input field, so it can run at any time without moving the cursor or setting
// off an edit handler.
void MachineEditor::refresh() {
    const bool locked = library_.hasSession(machine_);
    lock_->setVisible(locked);
    // A saved session blocks only the saving. The fields stay editable, and the button comes back
    // once the library reports the session gone.
    save_->setEnabled(!locked);
    MachineForm::showError(*errorLine_, error_);

    installer_->setText(MachineForm::fileName(machine_.installerPath, QStringLiteral("No installation media")));
    // A macOS guest keeps its restore image until it is installed. Other guests can eject at any
    // time, so the button is off only for a macOS machine with installed false.
    eject_->setEnabled(machine_.os != GuestOS::macOS || machine_.installed);
    // The bridge rows belong to the bridged socket and the forwards to shared internet, so at most
    // one of the two is visible, and neither with another network.
    bridge_->setVisible(machine_.network == VMNetwork::bridgedSocket);
    if (forwards_) forwards_->setVisible(machine_.network == VMNetwork::shared);
    if (drivers_)
        drivers_->setText(MachineForm::fileName(machine_.driversPath, QStringLiteral("No driver ISO attached")));
    if (folder_)
        folder_->setText(machine_.sharedFolder ? QString::fromStdString(*machine_.sharedFolder)
                                               : QStringLiteral("None"));
}

// One editor per machine and window: every road to Edit comes back to the one
// already open.
MachineEditor* showMachineEditor(QWidget* parent, VMLibrary& library, const WindowContext& context, const UUID& id) {
    for (auto* open : parent->findChildren<MachineEditor*>()) {
        // A sheet that has closed can remain among the parent's children until its deletion is
        // carried out. The visibility test passes over it, so that a fresh editor opens instead.
        if (open->machine().id != id || !open->isVisible()) continue;
        open->raise();
        return open;
    }
    const auto machine = library.machine(id);
    if (!machine) return nullptr;
    auto* sheet = new MachineEditor(library, context, *machine, parent);
    // open() returns at once and does not wait for the user, so the caller receives a live sheet.
    // The pointer must not be kept past its closing.
    sheet->open();
    return sheet;
}

}  // namespace kestrel::ui
