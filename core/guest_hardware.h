#pragma once
// The hardware of one guest as QEMU gives it, made from the machine, the host
// facts and the tool settings. Every QEMU command line of this program is
// built from one of these by QEMUPlan. The Windows profiles (legacy 32-bit,
// x64 and ARM64 with UEFI and TPM) and the native Linux and macOS machines are
// options of this one description, not kinds of their own: windowsHardware()
// fills it for a Windows machine, the native engine's QEMU backend from its
// configuration (engine/hv/qemu_hardware.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/qemu_display.h"
#include "core/qemu_tools.h"

namespace kestrel {

// The sound server of the user's session that QEMU plays through.
enum class SoundServer { none, pulseAudio, pipeWire };
// QEMU's audio driver for it: "pa", "pipewire" or "none".
std::string_view audioDriver(SoundServer server);
// The server's name for people: "PulseAudio", "PipeWire"; empty for none.
std::string_view title(SoundServer server);

struct GuestHardware {
    // Which command line the guest gets. Windows lines keep QEMU's default
    // devices and the order their saved sessions were made with; native lines
    // name every device themselves.
    enum class Family { windows, native };
    Family family = Family::native;

    std::string program;       // the QEMU system emulator
    std::string bridgeClient;  // set: runs QEMU with the bridge connection as descriptor 3
    std::string name;          // empty: QEMU is given none
    GuestArchitecture architecture = GuestArchitecture::x86_64;
    bool accelerated = false;  // KVM, else multi-threaded TCG
    std::int64_t cpuCount = 1;
    std::uint64_t memoryMiB = 0;

    // UEFI from two pflash units; without it the guest boots QEMU's BIOS.
    struct Firmware {
        std::filesystem::path code;       // shared and read-only
        std::filesystem::path variables;  // the machine's own, writable
    };
    std::optional<Firmware> firmware;

    // An installer's kernel and initrd booted directly with a command line,
    // as an express installation starts.
    struct DirectBoot {
        std::filesystem::path kernel;
        std::filesystem::path initrd;
        std::string commandLine;
    };
    std::optional<DirectBoot> directBoot;
    // The guest's first reboot ends QEMU instead: an express installation's
    // phase ends there.
    bool endsAtReboot = false;

    // A TPM 2.0 served by swtpm over a socket in the runtime folder.
    struct TPM {
        std::filesystem::path socket;
        std::filesystem::path state;  // swtpm's state folder
    };
    std::optional<TPM> tpm;

    enum class DiskBus { sata, virtio };
    struct SystemDisk {
        std::filesystem::path file;
        DiskBus bus = DiskBus::virtio;
        bool discard = false;  // the guest's trims reach the sparse image
    };
    std::optional<SystemDisk> systemDisk;

    // Read-only media on USB storage: installers, driver CDs.
    struct Medium {
        std::string id;  // the drive's name on the command line
        std::filesystem::path file;
        bool cdrom = false;
        bool removable = false;
        std::optional<int> bootIndex;
    };
    std::vector<Medium> media;

    struct Network {
        enum class Kind { nat, bridge };
        Kind kind = Kind::nat;
        std::optional<std::string> macAddress;
        std::vector<PortForward> forwards;  // loopback TCP, NAT only
        std::string bridgeSocket;           // the VDE switch's control socket, bridge only
    };
    std::vector<Network> networks;  // none: the guest is offline

    std::vector<USBSelection> usbDevices;  // host devices passed through

    bool input = false;  // USB keyboard and tablet
    bool entropy = false;
    bool balloon = false;

    // HD audio playing through the server; recording too when asked for.
    struct Sound {
        SoundServer server = SoundServer::none;
        bool input = false;
    };
    std::optional<Sound> sound;

    // The adapter the guest draws on; qemuDefault: the board's own (q35's VGA).
    enum class Adapter { qemuDefault, ramfb, virtio };
    struct DisplayAdapter {
        Adapter kind = Adapter::qemuDefault;
        int width = 0;
        int height = 0;
    };
    DisplayAdapter adapter;

    // Where the screen goes: QEMU's own window, the console's VNC socket, nowhere.
    enum class Output { window, vnc, none };
    Output output = Output::none;
    std::filesystem::path vncSocket;

    struct SharedFolder {
        std::string tag;
        std::filesystem::path directory;
        bool readOnly = true;
    };
    std::optional<SharedFolder> sharedFolder;

    // A port for the guest's SPICE agent, through which QEMU hands the
    // clipboard to the display's clients.
    bool clipboardAgent = false;

    // The two QMP servers: one for commands, one the engine keeps open for events.
    std::filesystem::path controlSocket;
    std::filesystem::path eventSocket;

    // Saved memory: QEMU reads this file at start, or (deferred) waits paused
    // for the driver to name it.
    enum class Incoming { none, file, deferred };
    Incoming incoming = Incoming::none;
    std::filesystem::path savedState;
};

// What a Windows start needs besides the machine and the tools.
struct WindowsLaunch {
    std::filesystem::path bundle;
    std::filesystem::path runtime;
    bool resume = false;
    HostFacts host;
    QEMUDisplay display = QEMUDisplay::window;
    SoundServer sound = SoundServer::none;
};

// The hardware of a Windows machine in its profile.
GuestHardware windowsHardware(const Machine& machine, const QEMUTools& tools, const WindowsLaunch& launch);

}  // namespace kestrel
