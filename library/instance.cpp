#include "library/instance.h"

#include <QMetaMethod>
#include <QPointer>
#include <cmath>

#include "library/commands_support.h"
#include "library/control_server.h"
#include "library/vm_library.h"

namespace kestrel {

namespace {

using nlohmann::json;

// A client's share of a command's output, as answer lines. Progress goes out
// only when the whole percentage changes.
class ClientOutput : public cli::CommandOutput {
public:
    explicit ClientOutput(std::shared_ptr<ControlReply> reply) : reply_(std::move(reply)) {}
    void out(const std::string& text) override { reply_->send({{"out", text}}); }
    void err(const std::string& text) override { reply_->send({{"err", text}}); }
    void progress(double fraction) override {
        const int percent = static_cast<int>(std::floor(fraction * 100));
        if (percent == shownPercent_) return;
        shownPercent_ = percent;
        reply_->send({{"progress", fraction}});
    }
    void endProgress() override {
        if (shownPercent_ < 0) return;
        shownPercent_ = -1;
        reply_->send({{"endProgress", true}});
    }

private:
    std::shared_ptr<ControlReply> reply_;
    int shownPercent_ = -1;
};

// The words of a request and the directory they were typed in, or nothing
// when the request does not have that shape.
std::optional<std::pair<std::vector<std::string>, std::filesystem::path>> commandOf(const json& request) {
    const auto arguments = request.find("arguments");
    const auto directory = request.find("directory");
    if (arguments == request.end() || !arguments->is_array() || arguments->empty() || directory == request.end() ||
        !directory->is_string())
        return std::nullopt;
    std::vector<std::string> words;
    for (const auto& word : *arguments) {
        if (!word.is_string()) return std::nullopt;
        words.push_back(word.get<std::string>());
    }
    const std::filesystem::path folder = directory->get<std::string>();
    if (!folder.is_absolute()) return std::nullopt;
    return std::pair{std::move(words), folder};
}

}  // namespace

Instance::Instance(cli::CommandContext& context, std::unique_ptr<InstanceLock> lock, uid_t owner, QObject* parent)
    : QObject(parent),
      context_(context),
      lock_(std::move(lock)),
      server_(new ControlServer(
          owner, [this](json request, std::shared_ptr<ControlReply> reply) { answer(std::move(request), reply); },
          this)) {}

Instance::~Instance() = default;

void Instance::serve(const std::filesystem::path& socket) { server_->listen(socket); }

void Instance::stopServing() { server_->close(); }

QCoro::Task<> Instance::answer(json request, std::shared_ptr<ControlReply> reply) {
    if (const auto front = request.find("front"); front != request.end() && *front == true) {
        const bool window = isSignalConnected(QMetaMethod::fromSignal(&Instance::frontRequested));
        emit frontRequested();
        reply->finish({{"exit", window ? cli::exitSuccess : cli::exitFailure}});
        co_return;
    }
    const auto command = commandOf(request);
    if (!command) {
        reply->finish(
            {{"error", "The request needs \"arguments\", a list of words, and \"directory\", an absolute path."}});
        co_return;
    }
    auto parsed = cli::parseInvocation(command->first, command->second);
    if (const auto* usage = std::get_if<cli::UsageError>(&parsed)) {
        reply->send({{"err", usage->message + "\n" + usage->hint + "\n"}});
        reply->finish({{"exit", cli::exitUsage}});
        co_return;
    }
    auto invocation = std::get<cli::Invocation>(std::move(parsed));
    auto output = std::make_shared<ClientOutput>(reply);
    if (cli::isStandalone(invocation.command)) {
        const int status = cli::executeStandalone(invocation, context_.library.tools(), context_.scanUSB, *output);
        reply->finish({{"exit", status}});
        co_return;
    }
    QPointer self(this);
    ++underWay_;
    int status = cli::exitFailure;
    try {
        status = co_await cli::execute(std::move(invocation), context_, output);
    } catch (const std::exception& error) {
        output->err(std::string(error.what()) + "\n");
    }
    reply->finish({{"exit", status}});
    if (!self) co_return;
    --underWay_;
    emit commandFinished();
}

}  // namespace kestrel
