// The application's window as the application starts it, on a given storage
// root. Usage: kestrel_window ROOT [RUNNING] FD
// With RUNNING, the report waits until that many machines show as Running
// too (guests that an earlier instance left running, taken over).
#include <cstdlib>

#include "app/process_parts.h"
#include "bench/startup/first_frame.h"
#include "library/vm_library.h"
#include "ui/library_window/main_window.h"
#include "ui/shell/desktop_application.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::filesystem::path root = argv[1];
    const int running = argc > 3 ? std::atoi(argv[2]) : 0;
    const int fd = std::atoi(argv[argc - 1]);
    const kestrel::ProcessParts parts = kestrel::makeProcessParts();
    kestrel::ui::DesktopApplication desktop(argc, argv, root,
                                            {*parts.settings, parts.backend, parts.host, parts.runtimeFolder});
    if (desktop.handedOver()) return 3;  // another process serves the root
    kestrel::VMLibrary& library = desktop.library();
    kestrel::bench::FirstFrame frame(desktop.window(), fd, [&library, running] {
        int shown = 0;
        for (const auto& [id, state] : library.states()) shown += state == kestrel::RunState::running ? 1 : 0;
        return shown == running;
    });
    QObject::connect(&library, &kestrel::VMLibrary::machineChanged, &frame, [&frame] { frame.check(); });
    return desktop.exec();
}
