/*
 * Carries out requests that arrive on the control socket. The server hands each one to answer,
 * which either asks the window to come forward or runs a command through run_, whose output goes
 * back line by line while it runs. The exit status goes last, through finish. underWay_ and
 * commandFinished let the owner wait until no client command is left.
 */
#include "library/instance.h"

#include <QMetaMethod>
#include <QPointer>
#include <cmath>

#include "library/cli/command_output.h"
#include "library/control_request.h"
#include "library/control_server.h"

namespace kestrel {

namespace {

using nlohmann::json;

// A client's share of a command's output, as answer lines. Progress goes out
// only when the whole percentage changes.
class ClientOutput : public CommandOutput {
public:
    explicit ClientOutput(std::shared_ptr<ControlReply> reply) : reply_(std::move(reply)) {}
    void out(const std::string& text) override { reply_->send({{"out", text}}); }
    void err(const std::string& text) override { reply_->send({{"err", text}}); }
    void progress(double fraction) override {
        const int percent = static_cast<int>(std::floor(fraction * 100));
        // 0.421 and 0.429 both floor to 42, so the second is dropped.
        if (percent == shownPercent_) return;
        shownPercent_ = percent;
        reply_->send({{"progress", fraction}});
    }
    void endProgress() override {
        // -1 means no progress is showing, so an end without a start sends nothing.
        if (shownPercent_ < 0) return;
        shownPercent_ = -1;
        reply_->send({{"endProgress", true}});
    }

private:
    std::shared_ptr<ControlReply> reply_;
    int shownPercent_ = -1;
};

}  // namespace

Instance::Instance(CommandRunner run, std::unique_ptr<InstanceLock> lock, uid_t owner, QObject* parent)
    : QObject(parent),
      run_(std::move(run)),
      lock_(std::move(lock)),
      server_(new ControlServer(
          owner, [this](json request, std::shared_ptr<ControlReply> reply) { answer(std::move(request), reply); },
          this)) {}

Instance::~Instance() = default;

void Instance::serve(const std::filesystem::path& socket) { server_->listen(socket); }

void Instance::stopServing() { server_->close(); }

QCoro::Task<> Instance::answer(json request, std::shared_ptr<ControlReply> reply) {
    if (const auto front = request.find("front"); front != request.end() && *front == true) {
        // With no slot connected there is no window to raise, and the client gets exitFailure.
        const bool window = isSignalConnected(QMetaMethod::fromSignal(&Instance::frontRequested));
        emit frontRequested();
        if (const auto image = request.find("installer"); image != request.end() && image->is_string())
            emit installerRequested(QString::fromStdString(image->get<std::string>()));
        reply->finish({{"exit", window ? exitSuccess : exitFailure}});
        co_return;
    }
    auto command = cli::requestedCommand(request);
    if (!command) {
        reply->finish({{"error", "The request is not a command of this version of Kestrel VM."}});
        co_return;
    }
    auto output = std::make_shared<ClientOutput>(reply);
    // The instance can be destroyed while the command is suspended. The shared pointers in this
    // coroutine keep reply and output usable then, but members must not be touched, hence the test
    // of self below.
    QPointer self(this);
    ++underWay_;
    int status = exitFailure;
    try {
        status = co_await run_(std::move(*command), output);
    } catch (const std::exception& error) {
        output->err(cli::visible(error.what()) + "\n");
    }
    reply->finish({{"exit", status}});
    if (!self) co_return;
    // Counted down first, so that a slot on commandFinished reads a count without this command.
    --underWay_;
    emit commandFinished();
}

}  // namespace kestrel
