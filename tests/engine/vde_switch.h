#pragma once
// A real VDE switch for tests: vde_switch without a tap, run by this user on a
// control folder of the test's choosing, ended (and reaped) when the object
// goes. vde_switch quits when its console input closes, so it runs as a child
// whose standard input stays open for as long as the switch should.
#include <QProcess>
#include <filesystem>
#include <memory>

namespace kestrel {

class VdeSwitch {
public:
    // The vde_switch program, or an empty path when it is not installed.
    static std::filesystem::path program();
    // nullptr when the switch could not start or made no control socket.
    static std::unique_ptr<VdeSwitch> start(const std::filesystem::path& controlFolder);
    ~VdeSwitch();
    VdeSwitch(const VdeSwitch&) = delete;
    VdeSwitch& operator=(const VdeSwitch&) = delete;

    const std::filesystem::path& controlFolder() const { return folder_; }
    std::filesystem::path controlSocket() const { return folder_ / "ctl"; }
    // Ends the switch now, as an administrator stopping it would.
    void stop();

private:
    explicit VdeSwitch(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder_;
    QProcess process_;
};

}  // namespace kestrel
