#pragma once
// The library window with one machine's detail in front: a console presenter
// that records what it is asked, the Trash in a private data folder, and
// ways to read the detail's buttons, texts and questions by object name.
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <set>

#include "library/console_presenter.h"
#include "tests/ui/ui_fixture.h"
#include "ui/machine/machine_detail.h"
#include "ui/machine/machine_detail_snapshots.h"

namespace kestrel::ui::testing {

// Keeps the presenter's contract: open raises a console already open, close
// closes only what is open.
class RecordingPresenter : public ConsolePresenter {
public:
    std::vector<std::string> journal;
    void open(const Machine& machine, Session&) override {
        if (!open_.insert(machine.id).second) return bringToFront(machine.id);
        journal.push_back("open " + machine.name);
    }
    void bringToFront(const UUID&) override { journal.push_back("front"); }
    void close(const UUID& id) override {
        if (open_.erase(id)) journal.push_back("close");
    }

private:
    std::set<UUID> open_;
};

class MachineDetailFixture : public UIFixture {
public:
    TemporaryDirectory dataHome;
    QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");
    RecordingPresenter presenter;

    void SetUp() override {
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dataHome.path().string()));
        library = std::make_unique<VMLibrary>(root, settings, backend, host, &presenter);
    }
    void TearDown() override {
        UIFixture::TearDown();
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    }

    // Opens the window (once) on the machine's detail.
    MachineDetail& select(const Machine& machine) {
        if (!window) open();
        window->libraryView().setSelected(machine.id);
        auto* shown = detail();
        EXPECT_NE(shown, nullptr);
        EXPECT_EQ(shown->machineID(), machine.id);
        EXPECT_TRUE(snapshotsRead());
        return *shown;
    }
    // The snapshots tab has the answer of its last read (it reads the list
    // on a worker thread).
    bool snapshotsRead() const {
        return QTest::qWaitFor([&] {
            auto* shown = detail();
            auto* tab = shown ? shown->findChild<MachineSnapshotsTab*>() : nullptr;
            return !tab || !tab->reading();
        });
    }
    MachineDetail* detail() const { return shown<MachineDetail>(); }

    QAbstractButton* button(const QString& name) const { return detail()->findChild<QAbstractButton*>(name); }
    QAbstractButton* button(const char* name) const { return button(QString::fromLatin1(name)); }
    // Offered: shown in the detail (whichever tab is in front).
    bool offered(const char* name) const {
        auto* found = button(name);
        return found && found->isVisibleTo(detail());
    }
    QString text(const char* name) const {
        auto* label = detail()->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }
    void press(const QString& name) {
        auto* found = button(name);
        ASSERT_NE(found, nullptr) << name.toStdString();
        ASSERT_TRUE(found->isVisibleTo(detail()) && found->isEnabled()) << name.toStdString();
        QTest::mouseClick(found, Qt::LeftButton);
    }
    void press(const char* name) { press(QString::fromLatin1(name)); }
    void showTab(const char* buttonName) {
        auto* tab = detail()->findChild<QAbstractButton*>(QString::fromLatin1(buttonName));
        ASSERT_NE(tab, nullptr) << buttonName;
        QTest::mouseClick(tab, Qt::LeftButton);
        EXPECT_TRUE(snapshotsRead());
    }

    // The open question of the given name.
    QMessageBox* question(const char* name) const {
        for (auto* box : window->findChildren<QMessageBox*>(QString::fromLatin1(name)))
            if (box->isVisible()) return box;
        return nullptr;
    }
    static void answer(QMessageBox& box, const char* buttonName) {
        auto* chosen = box.findChild<QAbstractButton*>(QString::fromLatin1(buttonName));
        ASSERT_NE(chosen, nullptr) << buttonName;
        QTest::mouseClick(chosen, Qt::LeftButton);
    }
    bool closed(const char* name) const {
        return QTest::qWaitFor([&] { return question(name) == nullptr; });
    }

    bool rests(const Machine& machine, int milliseconds = 10000) {
        return QTest::qWaitFor([&] { return !library->states().contains(machine.id); }, milliseconds) &&
               snapshotsRead();
    }
    // What the window's alert shows: a failure of an operation the window
    // started, or one the library published.
    std::string error() const {
        if (window)
            for (auto* alert : window->findChildren<QMessageBox*>(QStringLiteral("errorAlert")))
                if (alert->isVisible()) return alert->text().toStdString();
        return library->error().value_or("");
    }

    std::vector<std::string> trashed() const {
        std::vector<std::string> names;
        const auto files = dataHome.path() / "Trash" / "files";
        if (std::filesystem::exists(files))
            for (const auto& entry : std::filesystem::directory_iterator(files))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace kestrel::ui::testing
