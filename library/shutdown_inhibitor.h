#pragma once
// While machines are active, the instance holds a logind delay lock on
// shutdown, so that the host waits while their memory is saved: on
// PrepareForShutdown the running machines are saved (as the end of the
// process saves them), then the lock is let go. Without a system bus or
// without logind it does nothing, quietly. The bus is connected only once a
// machine is first active, so that a start with nothing running never waits
// on it.
#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

namespace kestrel {

class SessionEnd;
class VMLibrary;

class ShutdownInhibitor : public QObject {
    Q_OBJECT

public:
    static constexpr const char* what = "shutdown";
    static constexpr const char* who = "Kestrel VM";
    static constexpr const char* why = "Saving running virtual machines";
    static constexpr const char* mode = "delay";

    // bus gives the system bus in the application, a private one in tests.
    ShutdownInhibitor(std::function<QDBusConnection()> bus, VMLibrary& library, SessionEnd& end,
                      QObject* parent = nullptr);
    ~ShutdownInhibitor() override;

    bool holding() const { return lock_.has_value(); }

signals:
    // The lock was taken or let go.
    void holdingChanged(bool holding);

private slots:
    void prepareForShutdown(bool starting);

private:
    void review();
    void take();
    void release();
    QCoro::Task<> saveThenRelease();

    std::function<QDBusConnection()> connect_;
    std::optional<QDBusConnection> bus_;
    QPointer<VMLibrary> library_;
    SessionEnd& end_;
    std::optional<QDBusUnixFileDescriptor> lock_;
    bool asking_ = false;
    // logind refused or is absent: asked again only once machines have all rested.
    bool unavailable_ = false;
    bool shuttingDown_ = false;
};

}  // namespace kestrel
