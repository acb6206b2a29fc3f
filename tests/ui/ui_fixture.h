/*
 * Gives each test its own library and, once asked, a window on it, with helpers that act as the
 * user would and wait for the outcome. Machines are written through the library's store and picked
 * up by a reload, so they can be prepared before open() builds the window. State changes are
 * awaited by polling while Qt's event loop runs. The window refers to the library and must be
 * destroyed before it.
 */
#pragma once
// The main window on a library in a temporary folder: the scripted hv backend
// runs Linux machines, the settings live in memory, and the open panels and
// the link opener are answered by the test.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QListView>
#include <QTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/bundle_files.h"
#include "core/host_facts.h"
#include "core/settings_store.h"
#include "library/vm_library.h"
#include "tests/core/temporary_directory.h"
#include "tests/fakes/hv_test_backend.h"
#include "ui/library_window/library_view.h"
#include "ui/library_window/main_window.h"
#include "ui/shell/pick.h"

// Readable failures for Qt's strings.
inline void PrintTo(const QString& text, std::ostream* stream) { *stream << '"' << text.toStdString() << '"'; }

namespace kestrel::ui::testing {

using kestrel::testing::TemporaryDirectory;
// Unsigned 64-bit, so that a product such as 32 * GiB (34,359,738,368) does not overflow an int.
inline constexpr std::uint64_t GiB = 1ULL << 30;

// The three kinds of panel draw on one queue of answers in the order they are opened. Every panel
// adds a title, but only a file panel adds extensions: after a folder and then a file panel,
// titles has two entries and extensions one, so their indexes do not match.
class ScriptedPick : public Pick {
public:
    // Answers, in order; an empty optional is a cancelled panel.
    std::deque<std::optional<std::filesystem::path>> answers;
    std::vector<QString> titles;
    std::vector<QStringList> extensions;  // of each file panel
    std::vector<QUrl> opened;
    bool desktopOpens = true;  // false: as without a browser or file manager

    std::optional<std::filesystem::path> file(QWidget*, const QString& title, const QStringList& types) override {
        extensions.push_back(types);
        return answer(title);
    }
    std::optional<std::filesystem::path> folder(QWidget*, const QString& title) override { return answer(title); }
    std::vector<std::filesystem::path> suggested;  // of each save panel
    std::optional<std::filesystem::path> saveFile(QWidget*, const QString& title, const std::filesystem::path& proposed,
                                                  const QString&) override {
        suggested.push_back(proposed);
        return answer(title);
    }

protected:
    bool openURL(const QUrl& url) override {
        // Recorded before the result is given, so a test sees the attempt even when desktopOpens
        // is false.
        opened.push_back(url);
        return desktopOpens;
    }

private:
    std::optional<std::filesystem::path> answer(const QString& title) {
        titles.push_back(title);
        // With no answer queued the panel counts as cancelled, but its title is already recorded.
        if (answers.empty()) return std::nullopt;
        auto next = answers.front();
        answers.pop_front();
        return next;
    }
};

class UIFixture : public ::testing::Test {
public:
    TemporaryDirectory directory;
    // Initialised from directory, which must therefore stay declared above it.
    std::filesystem::path root = directory.path() / "Virtual Machines";
    InMemorySettings settings;
    std::shared_ptr<hv::testing::TestBackend> backend = std::make_shared<hv::testing::TestBackend>();
    // A fixed host, so results do not depend on the computer running the tests. Its arm64 matches
    // the Linux machines from add(); the Windows ones are x86_64.
    HostFacts host{8, 32 * GiB, GuestArchitecture::arm64, false};
    ScriptedPick pick;
    std::unique_ptr<VMLibrary> library;
    std::unique_ptr<MainWindow> window;

    void SetUp() override { library = std::make_unique<VMLibrary>(root, settings, backend, host); }

    void TearDown() override {
        window.reset();
        // Running test machines end with their sessions when the library goes.
        library.reset();
    }

    WindowContext context() { return WindowContext{settings, backend, pick, directory.path() / "resources"}; }

    MainWindow& open() {
        window = std::make_unique<MainWindow>(*library, context(), true);
        window->show();
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }

    Machine add(const std::string& name, GuestOS os, std::int64_t cpus = 2, std::int64_t memory = 4,
                std::int64_t disk = 32) {
        const auto architecture = os == GuestOS::windows ? GuestArchitecture::x86_64 : GuestArchitecture::arm64;
        auto machine = Machine::make(UUID::random(), name, os, architecture, cpus, memory, disk);
        // The bundle folder must exist before the record and the disk file are written into it.
        std::filesystem::create_directories(library->store().bundle(machine.id));
        library->store().save(machine);
        const auto disk_ = library->store().file(machine.id, BundleFiles::disk);
        std::ofstream(disk_).close();
        // The file is 16 MiB (16 << 20 bytes) whatever disk says; that number goes only into the
        // machine's record. resize_file() needs an existing file, hence the empty one made first.
        std::filesystem::resize_file(disk_, 16 << 20);
        library->reload();
        return machine;
    }
    void giveSavedSession(const Machine& machine) {
        // Needs the bundle folder that add() makes; without it the stream fails silently. The
        // library is not reloaded here.
        std::ofstream(library->store().file(machine.id, BundleFiles::sessionState)) << "saved";
    }
    bool reaches(const Machine& machine, RunState state) {
        // Polls for up to ten seconds, so a state that passes between two polls can be missed.
        return QTest::qWaitFor([&] { return library->state(machine.id) == state; }, 10000);
    }

    // Call open() first: unlike shown(), this does not check for a missing window. Null when no
    // descendant has both the name and the type.
    template <typename T = QWidget>
    T* find(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    template <typename T>
    T* shown() const {
        if (!window) return nullptr;
        // Sees only descendants of the window, so a dialog without that parent is not found.
        for (T* candidate : window->findChildren<T*>())
            if (candidate->isVisible()) return candidate;
        return nullptr;
    }
    void click(const char* name) {
        auto* button = find<QAbstractButton>(name);
        // On failure this leaves only click(); the calling test carries on.
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    static void clickRow(QListView* view, int row) {
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        // visualRect() is in viewport coordinates, so the click goes to the viewport and not to
        // the view itself.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    }
    static QStringList rows(QListView* view) {
        QStringList names;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            names << view->model()->index(row, 0).data().toString();
        return names;
    }

    static void screenshot(QWidget& widget, const char* name) {
        const QString folder = QStringLiteral(KESTREL_TEST_BINARY_DIR "/screenshots");
        QDir().mkpath(folder);
        // save() returns false if the folder could not be made, so that failure shows up here too.
        ASSERT_TRUE(widget.grab().save(folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png")));
    }
};

}  // namespace kestrel::ui::testing
