#pragma once
// The names of the files a machine keeps in its bundle, and of the control
// sockets a running session keeps in its private runtime folder. Every module
// names these files through this header.
namespace kestrel::BundleFiles {

inline constexpr const char* manifest = "machine.json";
inline constexpr const char* disk = "Disk.img";
// Saved guest memory: written as pending, published as state.
inline constexpr const char* sessionState = "Session.state";
inline constexpr const char* sessionPending = "Session.pending";

// Windows engine.
inline constexpr const char* windowsVariables = "WindowsEFI.fd";
inline constexpr const char* tpmDirectory = "TPM";
inline constexpr const char* windowsLog = "Windows.log";

// Native engine.
inline constexpr const char* efiVariables = "EFI.nvram";
inline constexpr const char* hardwareModel = "HardwareModel";
inline constexpr const char* machineIdentifier = "MachineIdentifier";
inline constexpr const char* auxiliaryStorage = "AuxiliaryStorage";

// An express installation's phase: a private folder (0700) of the bundle
// that holds, until the phase ends, the installer's kernel, its initrd with
// the install script inside, the script itself (all 0600), the kernel command
// line and, for Windows, the answer file's disc.
inline constexpr const char* expressFolder = ".express";
inline constexpr const char* expressKernel = "vmlinuz";
inline constexpr const char* expressInitrd = "initrd";
inline constexpr const char* expressCommandLine = "cmdline";
inline constexpr const char* expressAnswerDisc = "answers.iso";

// Inside a snapshot folder: its record, and the copy of the machine's bundle.
inline constexpr const char* snapshotRecord = "snapshot.json";
inline constexpr const char* snapshotBundle = "Machine.kestrelvm";

}  // namespace kestrel::BundleFiles

namespace kestrel::RuntimeFiles {

inline constexpr const char* qmpSocket = "qmp.sock";
// A second monitor, kept open by the engine to hear QEMU's events.
inline constexpr const char* eventSocket = "events.sock";
inline constexpr const char* tpmSocket = "tpm.sock";
inline constexpr const char* displaySocket = "vnc.sock";

}  // namespace kestrel::RuntimeFiles
