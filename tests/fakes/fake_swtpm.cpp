// Stand-in for swtpm in session tests. It takes swtpm's command line
// ("socket --tpm2 --tpmstate dir=... --ctrl type=unixio,path=... --terminate"),
// needs its state directory like swtpm does, listens on the control socket and
// ends on SIGTERM, or with "--terminate" when its one client hangs up.
//
// KESTREL_FAKE_SWTPM_MODE: "exit" ends at once with status 1 (as for bad
// arguments); "silent" never creates the socket. KESTREL_FAKE_SWTPM_PIDFILE
// receives this process's id.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "option_list.h"
#include "unix_socket.h"

using namespace kestrel::fakes;

namespace {
volatile sig_atomic_t terminated = 0;
void onTerm(int) { terminated = 1; }
}  // namespace

int main(int argc, char** argv) {
    std::cout << "fake-swtpm: started" << std::endl;
    if (const char* pidFile = std::getenv("KESTREL_FAKE_SWTPM_PIDFILE"); pidFile && *pidFile)
        std::ofstream(pidFile) << ::getpid() << "\n";
    const std::string mode = std::getenv("KESTREL_FAKE_SWTPM_MODE") ? std::getenv("KESTREL_FAKE_SWTPM_MODE") : "";
    if (mode == "exit") {
        std::cerr << "fake-swtpm: bad arguments" << std::endl;
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = onTerm;
    ::sigaction(SIGTERM, &action, nullptr);

    const auto state = argumentAfter(argc, argv, "--tpmstate", [](const std::string&) { return true; });
    const std::string stateDirectory = state ? optionValue(*state, "dir").value_or("") : "";
    struct stat status {};
    if (::stat(stateDirectory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        std::cerr << "fake-swtpm: no state directory " << stateDirectory << std::endl;
        return 1;
    }
    bool terminateOnHangUp = false;
    for (int i = 1; i < argc; ++i) terminateOnHangUp = terminateOnHangUp || std::strcmp(argv[i], "--terminate") == 0;

    int listener = -1;
    if (mode != "silent") {
        const auto control = argumentAfter(argc, argv, "--ctrl", [](const std::string&) { return true; });
        listener = listenOn(control ? optionValue(*control, "path").value_or("") : "");
        if (listener < 0) {
            std::cerr << "fake-swtpm: cannot listen on the control socket" << std::endl;
            return 1;
        }
    }

    int client = -1;
    while (!terminated) {
        pollfd waiting{client >= 0 ? client : listener, POLLIN, 0};
        if (waiting.fd < 0) {
            ::pause();
            continue;
        }
        if (::poll(&waiting, 1, 100) <= 0) continue;
        if (client < 0) {
            client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        char chunk[256];
        if (::read(client, chunk, sizeof chunk) <= 0) {
            ::close(client);
            client = -1;
            if (terminateOnHangUp) return 0;
        }
    }
    std::cerr << "fake-swtpm: terminated" << std::endl;
    return 0;
}
