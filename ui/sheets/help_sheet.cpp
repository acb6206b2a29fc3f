#include "ui/sheets/help_sheet.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "ui/shell/pick.h"
#include "ui/shell/web_addresses.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

struct Section {
    const char* title;
    const char* body;
    const char* link = nullptr;  // the button's title
    const char* address = nullptr;
    const char* name = nullptr;  // the button's object name
};

const Section guide[] = {
    {"01 / Install a system",
     "Choose a Linux ISO for this computer's architecture, a supported macOS IPSW, or a Windows ISO matching the "
     "architecture you select. macOS installs from the app; Windows and Linux use their normal installers. Eject the "
     "ISO in machine settings after installation."},
    {"02 / Windows drivers",
     "Attach Fedora's official VirtIO Windows driver ISO in the Drivers tab. For networking, install the NetKVM driver "
     "matching your Windows version and ARM64 or amd64 architecture. A USB device needs its manufacturer's driver for "
     "that same architecture. The app cannot make Intel-only device drivers work in ARM Windows.",
     "Get official VirtIO driver ISO \u2197", WebAddresses::virtioDrivers, "virtioLink"},
    {"03 / Network & physical devices",
     "Shared internet is NAT; Offline removes the virtual network adapter. Windows supports explicit USB assignment "
     "through QEMU/libusb and loopback-only TCP port forwards. NAT does not carry LAN broadcast discovery. Direct IP "
     "may "
     "work when your computer can route to the processor. A dedicated USB Ethernet adapter can place Windows directly "
     "on "
     "your equipment LAN, if its Windows driver and host USB capture support are compatible."},
    {"04 / Native USB support",
     "This build's native engine exposes virtual input and image-backed USB storage. Physical USB passthrough for "
     "native macOS/Linux guests is not included in this build. Windows USB capture depends on the host releasing the "
     "device and QEMU having libusb support."},
    {"05 / Keep it light",
     "Use Debian netinst or another minimal Linux installer. Windows installs from your official image: skip optional "
     "apps and install only needed drivers. Windows security and updates remain under your control. No guest agents, "
     "analytics, microphone, or startup services are installed by Kestrel VM."},
    {"06 / Persistent by default",
     "The VM disk keeps its OS, applications, files, and settings when stopped or when you reboot your computer. Pause "
     "keeps RAM only while Kestrel VM is open. Save session writes RAM to disk when supported. Clear saved session "
     "cold-boots the same disk. Reset machine erases the VM disk only after confirmation."},
    {"07 / Compass \u2192 Galileo",
     "Select the exact processor model first. Meyer lists Compass 3.12.1 for original Galileo/Callisto processors; "
     "current Compass 4 is for Galaxy/CAL. Legacy Bonjour, WinPcap, and AVDECC dependencies may require an Intel "
     "guest. "
     "Begin with manual IP and a non-live processor. Validate discovery, readback, one agreed reversible control, "
     "persistence, and recovery before production use.",
     "Meyer software downloads \u2197", WebAddresses::compassDownloads, "compassLink"},
    {"08 / Reach it through Kestrel",
     "Install Kestrel inside the guest and add its HTTPS machine address in this app. The saved link opens the "
     "existing "
     "Kestrel viewer, with Kestrel managing authentication and remote access. A guest is not reachable while its host "
     "VM is shut down."},
    {"Equipment LAN bridge",
     "Windows can use an external VDE switch, selected in its network settings. An administrator sets it up once: "
     "run sudo apt install vde2 bridge-utils ifupdown, then add these lines to /etc/network/interfaces, with enp3s0 "
     "replaced by the wired Ethernet port that faces your equipment (Wi-Fi cannot be bridged; remove any other lines "
     "for that port, and write inet dhcp for br-lab if this computer also uses it):\n\n"
     "auto lab\n"
     "iface lab inet manual\n"
     "    vde2-switch -t lab\n\n"
     "auto br-lab\n"
     "iface br-lab inet manual\n"
     "    bridge_ports enp3s0 lab\n\n"
     "Then sudo ifup lab br-lab starts the switch, now and at every boot, with a tap device in that bridge and the "
     "group-writable control socket /run/vde2/lab.ctl. The administrator adds each user to the switch's group with "
     "sudo adduser NAME vde2-net; each user then logs out and in again. In the machine's network settings choose "
     "Equipment LAN \u00B7 VDE bridge and enter /run/vde2/lab.ctl. After the switch restarts, a running VM's "
     "network stays down: restart the VM too. It requires administrator setup; the VM itself runs as your normal "
     "user. No helper is installed or left running by this app.",
     "Official bridge installation guide \u2197", WebAddresses::bridgeGuide, "bridgeLink"},
    {"Preview release",
     "QEMU opens its own console window. Windows 3D acceleration, automatic OS provisioning, and production "
     "signing/notarization are not included. Back up critical VMs. A successful build or firmware boot does not prove "
     "an OS or physical device works."},
};

}  // namespace

HelpSheet::HelpSheet(Pick& pick, QWidget* parent) : Sheet(QStringLiteral("Setup & drivers"), parent), pick_(pick) {
    setObjectName(QStringLiteral("helpSheet"));
    setFixedSize(680, 680);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 24);
    column->setSpacing(18);
    column->addWidget(
        textLabel(QStringLiteral("Just enough to get going."), Theme::font(27, QFont::Medium), Theme::text, this));

    auto* scroll = new QScrollArea(this);
    // Its controls take the keyboard, not the area that scrolls them.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setObjectName(QStringLiteral("helpSections"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(sections());
    column->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch();
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true);
    done->setProperty("prominent", true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    actions->addWidget(done);
    column->addLayout(actions);
}

QWidget* HelpSheet::sections() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 12, 0);
    column->setSpacing(17);
    for (const Section& section : guide) {
        auto* block = new QVBoxLayout;
        block->setSpacing(5);
        auto* title =
            textLabel(QString::fromUtf8(section.title), Theme::font(14, QFont::DemiBold), Theme::text, content);
        title->setObjectName(QStringLiteral("sectionTitle"));
        block->addWidget(title);
        auto* body = textLabel(QString::fromUtf8(section.body), Theme::font(12), Theme::muted, content);
        body->setWordWrap(true);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        block->addWidget(body);
        column->addLayout(block);
        if (!section.link) continue;
        auto* link = new QPushButton(QString::fromUtf8(section.link), content);
        link->setObjectName(QLatin1String(section.name));
        link->setProperty("link", true);
        link->setAutoDefault(false);
        link->setCursor(Qt::PointingHandCursor);
        link->setToolTip(QString::fromUtf8(section.address));
        connect(link, &QPushButton::clicked, this,
                [this, address = QString::fromUtf8(section.address)] { pick_.open(address); });
        column->addWidget(link, 0, Qt::AlignLeft);
    }
    column->addStretch();
    return content;
}

}  // namespace kestrel::ui
