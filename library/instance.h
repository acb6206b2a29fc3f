#pragma once
// The process that serves a storage root: it holds the root's instance lock
// and answers its control socket by running the clients' commands on its own
// controller, exactly as they would run in the client.
#include <sys/types.h>

#include <QCoro/QCoroTask>
#include <QObject>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "library/command_request.h"
#include "library/instance_lock.h"

namespace kestrel {

class ControlReply;
class ControlServer;

class Instance : public QObject {
    Q_OBJECT

public:
    // run carries out each command a client asks for. owner is the user
    // whose clients are served.
    Instance(CommandRunner run, std::unique_ptr<InstanceLock> lock, uid_t owner, QObject* parent = nullptr);
    ~Instance() override;

    // Listens on socket (replacing a stale one: the lock is ours). Throws
    // VMError.
    void serve(const std::filesystem::path& socket);
    // Stops accepting clients; the lock is kept until the instance goes.
    void stopServing();
    // Client commands started and not finished yet.
    int commandsUnderWay() const { return underWay_; }

signals:
    void commandFinished();
    // A second start of the window asks the serving window to come forward
    // (the request {"front": true}); the answer says whether a window took it.
    void frontRequested();
    // The second start was given an installation image to open (the
    // request's "installer", an absolute path); after frontRequested.
    void installerRequested(const QString& path);

private:
    QCoro::Task<> answer(nlohmann::json request, std::shared_ptr<ControlReply> reply);

    CommandRunner run_;
    std::unique_ptr<InstanceLock> lock_;
    ControlServer* server_;
    int underWay_ = 0;
};

}  // namespace kestrel
