// The logind delay lock, against python-dbusmock's logind on a private bus
// that the test starts: held while machines are active, and on
// PrepareForShutdown let go only once the running machines are saved.
#include "library/shutdown_inhibitor.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <tuple>

#include "library/session_end.h"
#include "tests/library/library_fixture.h"

namespace kestrel::testing {
namespace {

using Inhibitor = std::tuple<QString, QString, QString, QString>;

const QString login = QStringLiteral("org.freedesktop.login1");
const QString loginPath = QStringLiteral("/org/freedesktop/login1");
const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
// An absolute path, because access() in toolsPresent() does not search PATH. The same interpreter
// is then started for the mock.
constexpr const char* python = "/usr/bin/python3";

// A bus daemon of the test's own, optionally with the logind mock on it.
class PrivateBus {
public:
    explicit PrivateBus(bool withLogind) {
        // With --nofork the daemon stays a direct child of this process, so the destructor can end
        // it. --print-address writes the bus address as a line on standard output, which is why
        // readiness is judged by canReadLine().
        daemon_.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address"});
        if (!daemon_.waitForStarted() || !QTest::qWaitFor([&] { return daemon_.canReadLine(); }, 10000)) return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        // Qt keeps bus connections by name, and asking for a name already in use would hand back
        // the earlier connection. The running count gives each bus of this process its own.
        connection_ =
            QDBusConnection::connectToBus(address_, QStringLiteral("kestrel-test-") + QString::number(++count));
        if (!withLogind) return;
        auto environment = QProcessEnvironment::systemEnvironment();
        // The logind template belongs on the system bus. Pointing that bus's address at the
        // private daemon keeps the mock away from the host's real logind.
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
        mock_.setProcessEnvironment(environment);
        // A started process does not yet own its bus name, as Python still has to load the mock,
        // so the constructor waits up to 20 seconds for the name to be registered.
        mock_.start(QString::fromUtf8(python), {"-m", "dbusmock", "--template", "logind"});
        (void)QTest::qWaitFor([&] { return connection_.interface()->isServiceRegistered(login).value(); }, 20000);
    }
    // The connection is closed first and the mock ends before the bus it talks to. A process that
    // ignores the polite request for five seconds is killed, and the last wait collects it.
    ~PrivateBus() {
        QDBusConnection::disconnectFromBus(connection_.name());
        for (QProcess* process : {&mock_, &daemon_}) {
            process->terminate();
            if (!process->waitForFinished(5000)) process->kill();
            process->waitForFinished(5000);
        }
    }
    QDBusConnection& connection() { return connection_; }
    bool hasLogind() { return connection_.interface()->isServiceRegistered(login).value(); }

    // The call blocks until the reply. An error reply, such as the one for an absent logind, gives
    // an empty list just as an idle logind does.
    std::vector<Inhibitor> inhibitors() {
        const QDBusMessage reply = connection_.call(
            QDBusMessage::createMethodCall(login, loginPath, manager, QStringLiteral("ListInhibitors")));
        std::vector<Inhibitor> list;
        if (reply.type() != QDBusMessage::ReplyMessage) return list;
        const auto argument = reply.arguments().at(0).value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            QString what, who, why, mode;
            uint user = 0, process = 0;
            argument.beginStructure();
            // The user and process numbers must be read to get through the structure, but are
            // dropped because they differ from run to run.
            argument >> what >> who >> why >> mode >> user >> process;
            argument.endStructure();
            list.emplace_back(what, who, why, mode);
        }
        argument.endArray();
        return list;
    }
    // The mock sends the signal on request: interface, name, signature, then the arguments as an
    // array of variants. The boolean is therefore wrapped in a QDBusVariant inside a list.
    void prepareForShutdown(bool starting) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            login, loginPath, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
        call << manager << QStringLiteral("PrepareForShutdown") << QStringLiteral("b")
             << QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(starting))});
        connection_.call(call);
    }

private:
    static inline int count = 0;
    QProcess daemon_;
    QProcess mock_;
    QString address_;
    // QDBusConnection has no default constructor, so an unconnected one under a placeholder name
    // stands here until the constructor assigns the real one.
    QDBusConnection connection_{QStringLiteral("none")};
};

// The order matters: the import is tried only after the interpreter is known to be executable.
bool toolsPresent() {
    return ::access(python, X_OK) == 0 &&
           QProcess::execute(QString::fromUtf8(python), {"-c", "import dbusmock"}) == 0 &&
           !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
}

class ShutdownInhibitorTest : public LibraryFixture {};

TEST_F(ShutdownInhibitorTest, HeldWhileMachinesRunAndLetGoOnlyOnceTheyAreSavedAtShutdown) {
    if (!toolsPresent()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    PrivateBus bus(true);
    ASSERT_TRUE(bus.hasLogind());
    SessionEnd end(*library, {});
    ShutdownInhibitor inhibitor([&] { return bus.connection(); }, *library, end);
    const Machine machine = addLinux();
    EXPECT_FALSE(inhibitor.holding());
    EXPECT_TRUE(bus.inhibitors().empty());

    // The run's result is kept and awaited later, so that the wait for the lock does not depend on
    // the run having finished.
    auto starting = library->run(machine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return inhibitor.holding(); }));
    await(std::move(starting));
    // In delay mode logind puts a shutdown off for a limited time, whereas block would forbid it.
    const std::vector<Inhibitor> expected{{"shutdown", "Kestrel VM", "Saving running virtual machines", "delay"}};
    EXPECT_EQ(bus.inhibitors(), expected);

    await(library->stop(machine, true));
    // The inhibitor has let go by the time the stop completes, but logind notices only when the
    // lock's descriptor closes, so its own list is polled.
    EXPECT_FALSE(inhibitor.holding());
    EXPECT_TRUE(QTest::qWaitFor([&] { return bus.inhibitors().empty(); }));

    await(library->run(*library->machine(machine.id)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus.inhibitors().size() == 1; }));
    // Records the run state at the very moment the lock goes. Reading it after the wait could not
    // tell a save before the release from one just after it.
    std::optional<RunState> stateWhenLetGo;
    QObject::connect(&inhibitor, &ShutdownInhibitor::holdingChanged, [&](bool holding) {
        if (!holding) stateWhenLetGo = library->state(machine.id);
    });
    bus.prepareForShutdown(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stateWhenLetGo.has_value(); }));
    EXPECT_EQ(*stateWhenLetGo, RunState::saved) << "the lock goes only after the save";
    EXPECT_TRUE(exists(machine, BundleFiles::sessionState));
    EXPECT_TRUE(QTest::qWaitFor([&] { return bus.inhibitors().empty(); }));
}

TEST_F(ShutdownInhibitorTest, WithoutLogindOrWithoutABusNothingHappens) {
    if (!toolsPresent()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    PrivateBus bus(false);
    SessionEnd end(*library, {});
    ShutdownInhibitor withoutLogind([&] { return bus.connection(); }, *library, end);
    // Unlike the bus without logind above, this connection never comes about, since its socket
    // path does not exist.
    ShutdownInhibitor withoutBus(
        [] {
            return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                 QStringLiteral("kestrel-test-nowhere"));
        },
        *library, end);
    const Machine machine = addLinux();
    await(library->run(machine));
    QTest::qWait(200);  // time for logind's answer, had there been one
    EXPECT_FALSE(withoutLogind.holding());
    EXPECT_FALSE(withoutBus.holding());
    EXPECT_EQ(library->state(machine.id), RunState::running);
    await(library->stop(machine, true));
}

}  // namespace
}  // namespace kestrel::testing
