#pragma once
// A private X server for tests whose children open windows (QEMU's gtk
// display). It picks a free display number, starts Xvfb there, and points
// DISPLAY at it for this process and every child started afterwards; the
// previous DISPLAY comes back when it stops.
#include <QProcess>
#include <memory>
#include <optional>
#include <string>

namespace kestrel {

class Xvfb {
public:
    // nullptr when Xvfb is not installed or no display could be started.
    static std::unique_ptr<Xvfb> start();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    int display() const { return display_; }

private:
    Xvfb() = default;
    QProcess server_;
    int display_ = -1;
    std::optional<QByteArray> previousDisplay_;
};

}  // namespace kestrel
