// The window as the instance of its storage root: kestrel-vm commands reach
// its library, and a second start brings it to the front.
#include "library/instance.h"

#include <unistd.h>

#include <future>

#include "library/control_client.h"
#include "library/control_request.h"
#include "tests/ui/ui_fixture.h"
#include "ui/shell/window_instance.h"

namespace kestrel::ui::testing {
namespace {

// Joins normal and error lines without separators: the tests search the text for a word, and a
// failed command shows it as its message.
class Collected : public cli::CommandOutput {
public:
    std::string text;
    void out(const std::string& line) override { text += line; }
    void err(const std::string& line) override { text += line; }
    void progress(double) override {}
    void endProgress() override {}
};

class InstanceTest : public UIFixture {
public:
    InstancePaths paths;
    uid_t user = ::getuid();

    void SetUp() override {
        UIFixture::SetUp();
        // canonical() needs the root to exist, so this comes after the base set-up. It also
        // resolves links, so the key is made from the real path.
        paths = instancePaths(directory.path() / "runtime",
                              instanceKey(std::filesystem::canonical(library->store().root())));
    }

    // A second start, on a thread of its own: the serving window answers on
    // this one, whose event loop runs meanwhile.
    LibraryClaim secondStart(std::optional<std::filesystem::path> installer = std::nullopt) {
        // The async policy is needed: a deferred call would run inside get() on this thread and
        // block the event loop that has to answer it.
        auto claim = std::async(std::launch::async, [this, installer] { return claimLibrary(paths, user, installer); });
        // A zero wait only asks whether the claim is done, which leaves the time between to the
        // event loop.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
        return claim.get();
    }
    std::string command(std::vector<std::string> words) {
        Collected output;
        // Parsed on this thread; std::get throws if the words do not form an invocation.
        const auto invocation = std::get<cli::Invocation>(cli::parseInvocation(words, "/"));
        auto exchange = std::async(std::launch::async, [&] {
            auto client = cli::ControlClient::connect(paths.socket, user);
            // -1 stands for a failed connection, so that it fails the exit code check below.
            return client ? client->exchange(cli::commandRequest(invocation), output) : -1;
        });
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return exchange.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
        // get() also marks the point where the other thread has finished with output, which it
        // holds by reference.
        EXPECT_EQ(exchange.get(), cli::exitSuccess) << output.text;
        return output.text;
    }
};

TEST_F(InstanceTest, TheFirstWindowServesItsLibraryAndASecondStartBringsItForward) {
    add("Ubuntu", GuestOS::linux);
    LibraryClaim first = claimLibrary(paths, user);
    ASSERT_TRUE(first.lock);
    open();
    {
        // Takes over the lock won above and lives only in this block. Its end gives the lock up,
        // which the last claim of the test depends on.
        WindowInstance serving(*library, backend, false, std::move(first.lock), user, paths.socket, *window);
        EXPECT_NE(command({"list"}).find("Ubuntu"), std::string::npos) << "commands run on the window's library";

        QStringList images;
        QObject::connect(&serving, &WindowInstance::installerRequested, [&](const QString& path) { images << path; });
        // Minimized first, so that coming forward is a change the test can see.
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized());
        // A start without an image: it gets no lock, its request is forwarded, and no installer
        // signal follows.
        const LibraryClaim second = secondStart();
        EXPECT_FALSE(second.lock);
        EXPECT_TRUE(second.forwarded);
        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(images.isEmpty());
        // Opened with the application from the file manager: the image
        // reaches the serving window.
        EXPECT_TRUE(secondStart("/isos/debian netinst.iso").forwarded);
        EXPECT_EQ(images, QStringList{"/isos/debian netinst.iso"});
    }
    // The window gone, the next start serves.
    EXPECT_TRUE(claimLibrary(paths, user).lock);
}

TEST_F(InstanceTest, AStartWhileAForegroundRunServesHasNoWindowToBringForward) {
    LibraryClaim first = claimLibrary(paths, user);
    ASSERT_TRUE(first.lock);
    // Declared before the context and the run, because the context keeps a pointer to it.
    cli::InstanceRuns runs;
    cli::CommandContext context{*library, backend, false, {}, &runs};
    Instance run(cli::commandRunner(context), std::move(first.lock), user);
    run.serve(paths.socket);
    // The lock is taken, so this start cannot serve, and the run has no window to forward to: both
    // results are empty, unlike in the test above.
    const LibraryClaim second = secondStart();
    EXPECT_FALSE(second.lock);
    EXPECT_FALSE(second.forwarded);
}

}  // namespace
}  // namespace kestrel::ui::testing
