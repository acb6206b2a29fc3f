#pragma once
// A window fixture whose library runs Linux machines on the real QEMU (EDK2
// firmware, no operating system, software emulation) and shows their
// consoles. Skips where QEMU for ARM64 is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QPointer>
#include <QTest>
#include <string>

#include "engine/hv/qemu_backend.h"
#include "tests/engine/real_qemu.h"
#include "tests/ui/ui_fixture.h"
#include "ui/console/console_windows.h"

namespace kestrel::ui::testing {

class RealQEMUConsoles : public UIFixture {
public:
    ConsoleWindows consoles;

    void SetUp() override {
        const QEMUTools tools = kestrel::testing::softwareEmulatedTools(settings);
        if (::access(tools.armBinary.c_str(), X_OK) != 0) GTEST_SKIP() << tools.armBinary << " is not installed";
        host = kestrel::testing::roomyCurrentHost();
        library = std::make_unique<VMLibrary>(
            root, settings, std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host), host, &consoles);
        consoles.attach(*library);
        consoles.setContext(context());
    }
    void TearDown() override {
        consoles.closeAll();
        UIFixture::TearDown();
    }

    // An offline machine of the architecture, run until it shows Running;
    // its console window, or null.
    QPointer<ConsoleWindow> runMachine(const std::string& name, GuestArchitecture architecture, Machine& machine) {
        machine = Machine::make(UUID::random(), name, GuestOS::linux, architecture, 2, 2, 8);
        machine.network = VMNetwork::offline;
        library->store().create(machine, host);
        library->reload();
        library->run(machine);
        EXPECT_TRUE(QTest::qWaitFor([&] { return library->state(machine.id) == RunState::running; }, 60000))
            << library->error().value_or("");
        return consoles.window(machine.id);
    }
};

}  // namespace kestrel::ui::testing
