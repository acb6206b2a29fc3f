// The application's window as the application starts it, on a given storage
// root. Usage: kestrel_window ROOT FD
#include <cstdlib>

#include "app/process_parts.h"
#include "bench/startup/first_frame.h"
#include "ui/desktop_application.h"
#include "ui/main_window.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::filesystem::path root = argv[1];
    const int fd = std::atoi(argv[2]);
    const kestrel::ProcessParts parts = kestrel::makeProcessParts();
    kestrel::ui::DesktopApplication desktop(argc, argv, root,
                                            {*parts.settings, parts.backend, parts.host, parts.runtimeFolder});
    if (desktop.handedOver()) return 3;  // another process serves the root
    kestrel::bench::FirstFrame frame(desktop.window(), fd);
    return desktop.exec();
}
