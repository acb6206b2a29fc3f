// Stand-in for qemu-system-* in session tests. It takes QEMU's command line,
// serves QMP on the "-qmp" socket (greeting, capabilities, scripted answers),
// holds the TPM control connection like QEMU does, writes to both output
// streams, and ends as scripted.
//
// The script is a JSON file named by KESTREL_FAKE_QEMU_SCRIPT (optional):
//   "exitCode": n | "exitSignal": s   end on its own after "exitAfterMs" (0:
//                                     before the QMP socket exists, like an
//                                     argument error)
//   "ignoreTerm": true                survive SIGTERM
//   "replies": {"name": [line, ...]}  answers in order, the last one repeats;
//                                     otherwise {"return": {}}
//   "silent": [name, ...]             commands that are read but never answered
//                                     (the client gives up)
//   "commandLog": path                every command after the handshake, one
//                                     {"execute", "arguments"} line each
//   "pidFile": path                   this process's id
// "quit" and "system_powerdown" end the process with status 0 after answering;
// an accepted "migrate" writes a small file at its file address ("file:" URI
// or structured channel). "-incoming" takes "defer", a "file:" URI or a JSON
// channel; a missing incoming file ends the process like QEMU.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "option_list.h"
#include "unix_socket.h"

using nlohmann::json;
using namespace kestrel::fakes;

namespace {

volatile sig_atomic_t terminated = 0;
void onTerm(int) { terminated = 1; }

json readScript() {
    const char* path = std::getenv("KESTREL_FAKE_QEMU_SCRIPT");
    if (!path || !*path) return json::object();
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
}

// The file of a migration address: {"uri": "file:..."} or {"channels": [...]}.
std::optional<std::string> migrationFile(const json& arguments) {
    const std::string uri = arguments.value("uri", "");
    if (uri.rfind("file:", 0) == 0) return uri.substr(5);
    const auto channels = arguments.find("channels");
    if (channels == arguments.end() || !channels->is_array() || channels->empty()) return std::nullopt;
    const json address = (*channels)[0].value("addr", json::object());
    if (address.value("transport", "") != "file") return std::nullopt;
    return address.value("filename", "");
}

// "-incoming" as QEMU reads it: "defer", a URI, or one JSON channel.
std::optional<std::string> incomingFile(const std::string& value) {
    if (value.rfind("file:", 0) == 0) return value.substr(5);
    const json channel = json::parse(value, nullptr, false);
    if (!channel.is_object()) return std::nullopt;
    return migrationFile(json{{"channels", json::array({channel})}});
}

void endAsScripted(const json& script) {
    if (script.contains("exitSignal")) {
        const int sig = script["exitSignal"].get<int>();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    std::exit(script.value("exitCode", 0));
}

class Monitor {
public:
    explicit Monitor(json script) : script_(std::move(script)) {}

    // Serves one client until it hangs up. Returns false when the process
    // should end (after "quit" or "system_powerdown").
    bool serve(int client) {
        writeAll(client, R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 0, "major": 10}, "package": ""}, )"
                         R"("capabilities": ["oob"]}})"
                         "\r\n");
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const auto size = ::read(client, chunk, sizeof chunk);
            if (size <= 0) return true;
            buffer.append(chunk, static_cast<std::size_t>(size));
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (!answer(client, json::parse(line))) return false;
            }
        }
    }

    // When the script holds, after the first answer (the engine's
    // readiness), a guest stopped for good, the guest gets there now: the
    // status moves on to it, and QEMU announces the stop on its event
    // monitors as it happens.
    bool reachFault() {
        const auto replies = script_.find("replies");
        if (replies == script_.end() || !replies->contains("query-status")) return false;
        const json& list = (*replies)["query-status"];
        const std::size_t next = used_["query-status"];
        // Once the engine's start has settled: a while without a command.
        if (next == 0 || std::chrono::steady_clock::now() - lastCommand_ < std::chrono::milliseconds(300)) return false;
        for (std::size_t index = next; index < list.size(); ++index) {
            const std::string status = list[index]["return"].value("status", "");
            if (status != "internal-error" && status != "guest-panicked") continue;
            used_["query-status"] = index;
            return true;
        }
        return false;
    }

private:
    bool answer(int client, const json& request) {
        const std::string name = request.value("execute", "");
        const json arguments = request.value("arguments", json::object());
        if (name == "qmp_capabilities") return writeAll(client, "{\"return\": {}}\r\n"), true;
        lastCommand_ = std::chrono::steady_clock::now();
        record(name, arguments);
        if (silent(name)) return true;
        const json reply = nextReply(name);
        // Like QEMU, an accepted migration has created its file by the answer.
        if (name == "migrate" && !reply.contains("error")) {
            if (const auto file = migrationFile(arguments)) std::ofstream(*file) << "fake migration stream\n";
        }
        writeAll(client, reply.dump() + "\r\n");
        if (reply.contains("error")) return true;
        return name != "quit" && name != "system_powerdown";
    }

    bool silent(const std::string& name) const {
        const auto list = script_.find("silent");
        return list != script_.end() && std::find(list->begin(), list->end(), name) != list->end();
    }

    json nextReply(const std::string& name) {
        const auto replies = script_.find("replies");
        if (replies == script_.end() || !replies->contains(name)) return {{"return", json::object()}};
        const json& list = (*replies)[name];
        auto& used = used_[name];
        const json reply = list.at(std::min(used, list.size() - 1));
        ++used;
        return reply;
    }

    void record(const std::string& name, const json& arguments) {
        if (!script_.contains("commandLog")) return;
        std::ofstream(script_["commandLog"].get<std::string>(), std::ios::app)
            << json{{"execute", name}, {"arguments", arguments}}.dump() << "\n";
    }

    json script_;
    std::map<std::string, std::size_t> used_;
    std::chrono::steady_clock::time_point lastCommand_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    std::cout << "fake-qemu: started" << std::endl;
    std::cerr << "fake-qemu:";
    for (int i = 1; i < argc; ++i) std::cerr << ' ' << argv[i];
    std::cerr << std::endl;

    const json script = readScript();
    if (script.contains("pidFile")) std::ofstream(script["pidFile"].get<std::string>()) << ::getpid() << "\n";
    // No SA_RESTART: a blocked read returns so that the flag is seen.
    struct sigaction action {};
    action.sa_handler = script.value("ignoreTerm", false) ? SIG_IGN : onTerm;
    ::sigaction(SIGTERM, &action, nullptr);

    const bool endsOnItsOwn = script.contains("exitCode") || script.contains("exitSignal");
    const int exitAfter = script.value("exitAfterMs", 0);
    if (endsOnItsOwn && exitAfter == 0) {
        std::cerr << "fake-qemu: invalid option" << std::endl;
        endAsScripted(script);
    }

    // Like QEMU: a missing TPM socket or a missing incoming file is fatal.
    int tpm = -1;
    if (const auto chardev = argumentAfter(argc, argv, "-chardev", [](const std::string& value) {
            return value.rfind("socket,id=chrtpm,", 0) == 0;
        })) {
        tpm = connectTo(optionValue(*chardev, "path").value_or(""));
        if (tpm < 0) {
            std::cerr << "fake-qemu: TPM socket unavailable" << std::endl;
            return 1;
        }
    }
    if (const auto incoming = argumentAfter(argc, argv, "-incoming", [](const std::string&) { return true; });
        incoming && *incoming != "defer") {
        const auto file = incomingFile(*incoming);
        struct stat status {};
        if (!file || ::stat(file->c_str(), &status) != 0) {
            std::cerr << "fake-qemu: cannot open the incoming file" << std::endl;
            return 1;
        }
    }

    const auto qmp = argumentAfter(argc, argv, "-qmp", [](const std::string&) { return true; });
    const std::string qmpPath = qmp ? splitOptions(*qmp).front() : std::string();
    const int listener = qmpPath.rfind("unix:", 0) == 0 ? listenOn(qmpPath.substr(5)) : -1;
    if (listener < 0) {
        std::cerr << "fake-qemu: no QMP socket" << std::endl;
        return 1;
    }

    // A second "-qmp" is the engine's event monitor: it is greeted and kept
    // open, and hears no events.
    const auto events = argumentAfter(argc, argv, "-qmp", [&](const std::string& value) { return value != *qmp; });
    const std::string eventPath = events ? splitOptions(*events).front() : std::string();
    const int eventListener = eventPath.rfind("unix:", 0) == 0 ? listenOn(eventPath.substr(5)) : -1;
    std::vector<int> eventClients;
    bool stopAnnounced = false;

    Monitor monitor(script);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitAfter);
    for (;;) {
        if (terminated) {
            std::cerr << "fake-qemu: terminating on signal 15" << std::endl;
            return 0;
        }
        if (endsOnItsOwn && std::chrono::steady_clock::now() >= deadline) endAsScripted(script);
        if (eventListener >= 0) {
            pollfd eventWaiting{eventListener, POLLIN, 0};
            if (::poll(&eventWaiting, 1, 0) > 0) {
                const int client = ::accept4(eventListener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    writeAll(client, "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n");
                    eventClients.push_back(client);
                }
            }
            if (!stopAnnounced && !eventClients.empty() && monitor.reachFault()) {
                stopAnnounced = true;
                for (const int client : eventClients) writeAll(client, "{\"event\": \"STOP\"}\r\n");
            }
        }
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const bool keepRunning = monitor.serve(client);
        ::close(client);
        if (!keepRunning) break;
    }
    if (tpm >= 0) ::close(tpm);
    return 0;
}
