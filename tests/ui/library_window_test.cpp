// The library window: sidebar, top bar, overview, selection, search, the
// new-machine request and the error alert.
#include <fcntl.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>

#include "library/cli/commands.h"
#include "tests/fakes/await_task.h"
#include "tests/ui/ui_fixture.h"
#include "ui/library_window/leftovers_notice.h"
#include "ui/library_window/library_view.h"
#include "ui/library_window/machine_card_delegate.h"
#include "ui/library_window/machine_list_model.h"
#include "ui/library_window/os_card.h"
#include "ui/library_window/overview.h"
#include "ui/library_window/sidebar_delegate.h"
#include "ui/machine/machine_detail.h"
#include "ui/sheets/new_machine_sheet.h"
#include "ui/widgets/stat_view.h"

namespace kestrel::ui::testing {
namespace {

// The accessors keep no pointers: each looks its widget up again, so they still work after a test
// resets the window and opens another.
class LibraryWindowTest : public UIFixture {
public:
    QListView* sidebar() const { return find<QListView>("machineList"); }
    QListView* cards() const { return find<QListView>("machineCards"); }
    QString stat(const char* name) const { return find<StatView>(name)->value(); }
    QString caption() const { return find<QLabel>("topBarCaption")->text(); }
    // Asks whether the field is hidden within the window, so the answer does not depend on the
    // window itself being on screen.
    bool searchShown() const { return find<QLineEdit>("searchField")->isVisibleTo(window.get()); }
    // Types key by key, so the filter is driven by the field's own signals as with a person. An
    // empty text sends no keys and leaves the field cleared.
    void search(const QString& text) {
        auto* field = find<QLineEdit>("searchField");
        field->clear();
        QTest::keyClicks(field, text);
    }
};

TEST_F(LibraryWindowTest, EmptyLibraryShowsOnlyAllMachinesAndZeroTiles) {
    open();
    EXPECT_EQ(window->windowTitle(), "Kestrel VM");
    EXPECT_EQ(sidebar()->model()->rowCount(), 0);
    EXPECT_EQ(stat("statMachines"), "0");
    EXPECT_EQ(stat("statRunning"), "0");
    EXPECT_FALSE(find("machinesSection")->isVisibleTo(window.get()));
    EXPECT_EQ(caption(), "Workspace");
    EXPECT_TRUE(searchShown());
    screenshot(*window, "library-empty");
}

TEST_F(LibraryWindowTest, MachinesInDifferentStates) {
    const auto running = add("Ubuntu Studio", GuestOS::linux);
    const auto paused = add("Debian Lab", GuestOS::linux, 4, 8, 64);
    const auto saved = add("Windows 11", GuestOS::windows, 4, 8, 64);
    add("Sonoma", GuestOS::macOS, 4, 8, 80);
    giveSavedSession(saved);
    open();
    library->run(running);
    library->run(paused);
    // Each request is waited for, since only a machine that has reached running can be paused.
    ASSERT_TRUE(reaches(running, RunState::running));
    ASSERT_TRUE(reaches(paused, RunState::running));
    library->pauseOrResume(paused);
    ASSERT_TRUE(reaches(paused, RunState::paused));

    EXPECT_EQ(sidebar()->model()->rowCount(), 4);
    EXPECT_EQ(stat("statMachines"), "4");
    // The four machines are one running, one paused, one saved and one stopped, so the tile has to
    // say 1.
    EXPECT_EQ(stat("statRunning"), "1") << "paused machines are not counted";
    EXPECT_TRUE(find("machinesSection")->isVisibleTo(window.get()));
    EXPECT_EQ(cards()->model()->rowCount(), 4);
    // The card list is as tall as all its rows together and does not scroll by itself; the
    // overview around it does. ALargeLibraryDrawsOnlyTheRowsInView builds on this.
    EXPECT_EQ(cards()->height(), 4 * cards()->visualRect(cards()->model()->index(0, 0)).height());
    // Finds a card by its machine's name, so the test does not depend on the order of the rows. An
    // unknown name gives an invalid index, whose data is empty.
    const auto index = [&](const Machine& machine) {
        for (int row = 0; row < cards()->model()->rowCount(); ++row)
            if (cards()->model()->index(row, 0).data().toString() == QString::fromStdString(machine.name))
                return cards()->model()->index(row, 0);
        return QModelIndex();
    };
    EXPECT_EQ(index(saved).data(MachineListModel::StateRole).toInt(), static_cast<int>(RunState::saved));
    EXPECT_EQ(index(paused).data(MachineListModel::SizesRole).toString(),
              "4 cores \u00B7 8 GB memory \u00B7 64 GB disk");
    screenshot(*window, "library-machines");
}

TEST_F(LibraryWindowTest, HostMemoryIsShownInWholeGibibytesTruncated) {
    // One byte less than 16 GiB holds only 15 whole gibibytes. Rounding to the nearest would show
    // 16 and fail the second case.
    const std::pair<std::uint64_t, const char*> cases[] = {{16 * GiB, "16 GB"}, {16 * GiB - 1, "15 GB"}};
    for (const auto& [memory, text] : cases) {
        host.physicalMemory = memory;
        host.activeCPUs = 10;
        // The host is handed over when the library is made, so each case builds a new library and
        // opens a new window on it.
        library = std::make_unique<VMLibrary>(root, settings, backend, host);
        open();
        EXPECT_EQ(stat("statMemory"), text);
        EXPECT_EQ(find<StatView>("statMemory")->subtitle(), "10 CPU cores available");
        EXPECT_EQ(find<StatView>("statRunning")->subtitle(), "On this computer");
        // The window goes first, because the next turn replaces the library it was opened on.
        window.reset();
    }
}

TEST_F(LibraryWindowTest, SearchFiltersTheCardsIgnoringCaseButNeverTheSidebar) {
    add("Windows 11", GuestOS::windows);
    add("Ubuntu", GuestOS::linux);
    open();
    search("WIN");
    // "WIN" in capitals finds "Windows 11" and leaves out "Ubuntu", while the sidebar keeps both.
    EXPECT_EQ(rows(cards()), QStringList{"Windows 11"});
    EXPECT_EQ(rows(sidebar()).size(), 2);
    search("nothing like it");
    EXPECT_EQ(cards()->model()->rowCount(), 0);
    // A search without a match empties the cards but leaves their header in place.
    EXPECT_TRUE(find("machinesHeader")->isVisibleTo(window.get()));
    EXPECT_EQ(rows(sidebar()).size(), 2);
    search("");
    EXPECT_EQ(cards()->model()->rowCount(), 2);
}

TEST_F(LibraryWindowTest, SelectingShowsTheMachineAndAllMachinesTheOverview) {
    const auto ubuntu = add("Ubuntu", GuestOS::linux);
    const auto windows = add("Windows 11", GuestOS::windows);
    open();
    // The row is looked up by name, so the order in which the model sorts the machines does not
    // matter.
    const int row = rows(sidebar()).indexOf("Ubuntu");
    clickRow(sidebar(), row);
    EXPECT_EQ(window->libraryView().selected(), ubuntu.id);
    EXPECT_EQ(caption(), "Machine");
    EXPECT_FALSE(searchShown());
    auto* detail = shown<MachineDetail>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->machineID(), ubuntu.id);
    // The model carries the selection too, under a role of its own, so it has to follow the view's
    // selected machine.
    EXPECT_TRUE(sidebar()->model()->index(row, 0).data(MachineListModel::SelectedRole).toBool());

    // A card selects as well, and the detail is made afresh for it.
    click("allMachines");
    EXPECT_FALSE(window->libraryView().selected());
    EXPECT_EQ(caption(), "Workspace");
    EXPECT_TRUE(find("overview")->isVisible());
    clickRow(cards(), rows(cards()).indexOf("Windows 11"));
    EXPECT_EQ(window->libraryView().selected(), windows.id);
    ASSERT_NE(shown<MachineDetail>(), nullptr);
    EXPECT_EQ(shown<MachineDetail>()->machineID(), windows.id);
}

TEST_F(LibraryWindowTest, ASelectionThatNamesNoMachineShowsTheOverviewUnderMachine) {
    add("Ubuntu", GuestOS::linux);
    open();
    // A fresh random ID belongs to no machine. The caption and the search field follow whether
    // something is selected, the page follows whether that machine exists, so the two differ here.
    window->libraryView().setSelected(UUID::random());
    EXPECT_TRUE(find("overview")->isVisible());
    EXPECT_EQ(caption(), "Machine");
    EXPECT_FALSE(searchShown());
}

TEST_F(LibraryWindowTest, NewMachinePreselectsMacOSAndTheCardsTheirSystem) {
    open();
    // Looked up at each use, because every request may bring a new sheet and an old pointer could
    // dangle.
    const auto sheet = [&] { return shown<NewMachineSheet>(); };
    // Cancel ends the request at once, but the sheet may leave a little later through the event
    // loop. Waiting for it keeps the next step from finding the old sheet.
    const auto cancel = [&] {
        QTest::mouseClick(sheet()->findChild<QPushButton*>("cancel"), Qt::LeftButton);
        EXPECT_FALSE(window->libraryView().creating());
        EXPECT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }));
    };

    click("osCard-linux");
    EXPECT_TRUE(window->libraryView().creating());
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(sheet()->os(), GuestOS::linux);
    cancel();

    // The menu command only sets creating: the last system stays.
    window->newMachineAction().trigger();
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(sheet()->os(), GuestOS::linux);
    // A second trigger while the sheet is open must not stack another one on top.
    window->newMachineAction().trigger();
    EXPECT_TRUE(window->libraryView().creating());
    int sheets = 0;
    // Counts only visible sheets, since cancelled ones may still be children of the window; each
    // true adds 1.
    for (auto* candidate : window->findChildren<NewMachineSheet*>()) sheets += candidate->isVisible();
    EXPECT_EQ(sheets, 1);
    cancel();

    click("osCard-windows");
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(sheet()->os(), GuestOS::windows);
    cancel();
    click("newMachineButton");
    ASSERT_NE(sheet(), nullptr);
    // The last request was for Windows, so macOS here shows that the button sets the system itself
    // instead of keeping the last one.
    EXPECT_EQ(sheet()->os(), GuestOS::macOS);

    // The library ending the request closes the sheet.
    window->libraryView().setCreating(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }));
}

// The system cards name the architecture a new machine gets on this
// computer; where macOS cannot run, its card says what it needs.
TEST_F(LibraryWindowTest, SystemCardsNameWhatANewMachineGetsHere) {
    const auto line = [&](const char* card) { return find<OSCard>(card)->engineLine(); };
    open();
    EXPECT_EQ(line("osCard-macOS"), "ARM64 \u00B7 Native engine");
    EXPECT_EQ(line("osCard-linux"), "ARM64 \u00B7 Native engine");
    EXPECT_EQ(line("osCard-windows"), "ARM64 / x64 \u00B7 QEMU");

    // The window is closed before its library is replaced. Host and refusal are both set before
    // the next window opens, so its cards are built from them.
    window.reset();
    host.architecture = GuestArchitecture::x86_64;
    library = std::make_unique<VMLibrary>(root, settings, backend, host);
    backend->validationError = "macOS guests need the virtualization framework of an Apple silicon Mac.";
    open();
    // The card shows a short line of its own, not the backend's whole sentence.
    EXPECT_EQ(line("osCard-macOS"), "macOS needs Apple hardware");
    EXPECT_EQ(line("osCard-linux"), "Intel 64-bit \u00B7 Native engine");
    screenshot(*window, "overview-intel-host");
}

TEST_F(LibraryWindowTest, TheErrorAlertShowsTheErrorAndOKClearsIt) {
    open();
    // The alert is expected as soon as setError returns, without a turn of the event loop.
    library->setError("The firmware failed.");
    auto* alert = shown<QMessageBox>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->objectName(), "errorAlert");
    EXPECT_EQ(alert->windowTitle(), "Kestrel VM");
    EXPECT_EQ(alert->text(), "The firmware failed.");
    // Names and paths in an error are shown as typed, never as markup.
    library->setError("<b>Lab</b> could not start.");
    // By default a message box guesses the format and would draw the tags as bold text. The box
    // and the label inside it are both checked, as the label does the drawing.
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert->findChild<QLabel*>("qt_msgbox_label")->textFormat(), Qt::PlainText);
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().front()->text(), "OK");
    QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
    // OK does more than close the box: it also clears the error in the library.
    EXPECT_FALSE(library->error());
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown<QMessageBox>() == nullptr; }));

    // A failing operation reaches the alert the same way.
    const auto machine = add("Ubuntu", GuestOS::linux);
    backend->failures[hv::testing::Operation::start] = "The virtual machine failed to start.";
    library->run(machine);
    // This failure comes from work that goes on after run returns, so the alert has to be waited
    // for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown<QMessageBox>() != nullptr; }));
    EXPECT_EQ(shown<QMessageBox>()->text().toStdString(), library->error().value_or(""));
}

// A command of the command line, run by this window's instance for a
// client, fails on its own: the alert the window shows stays as it was.
TEST_F(LibraryWindowTest, TheAlertSurvivesAFailingCommand) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    open();
    library->setError("The firmware failed.");
    ASSERT_NE(shown<QMessageBox>(), nullptr);

    // Keeps only what the command writes as errors; ordinary output and progress are dropped.
    class Collected : public cli::CommandOutput {
    public:
        std::string errors;
        void out(const std::string&) override {}
        void err(const std::string& text) override { errors += text; }
        void progress(double) override {}
        void endProgress() override {}
    };
    auto output = std::make_shared<Collected>();
    cli::InstanceRuns runs;
    cli::CommandContext context{*library, backend, false, [] { return std::vector<HostUSBDevice>{}; }, &runs};
    backend->failures[hv::testing::Operation::start] = "The virtual machine failed to start.";
    // Empty until the command ends, so an exit code of 0 cannot be mistaken for a command still
    // running.
    std::optional<int> status;
    cli::Invocation run;
    run.command = cli::Command::run;
    run.machine = "Ubuntu";
    // Calls the lambda with the exit code when the command's coroutine ends; the window is the
    // context object of that connection. The lambda writes to a local, so the wait below has to
    // see the command end before the test goes on.
    QCoro::connect(cli::execute(run, context, output), window.get(), [&](int ended) { status = ended; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.has_value(); }));
    EXPECT_EQ(*status, cli::exitFailure);
    EXPECT_EQ(output->errors, "The virtual machine failed to start.\n");
    EXPECT_EQ(library->state(machine.id), RunState::stopped);

    // Gives the event loop 50 ms, so that an alert closed or changed a little later would still be
    // caught. Checking at once could pass too early.
    QTest::qWait(50);
    auto* alert = shown<QMessageBox>();
    ASSERT_NE(alert, nullptr) << "the window's alert is not the command's to close";
    EXPECT_EQ(alert->text(), "The firmware failed.");
    EXPECT_EQ(library->error(), "The firmware failed.");
}

// A machine that starts, or is edited, changes its own row: the lists keep
// the row the person is on and where they scrolled to.
TEST_F(LibraryWindowTest, AMachineChangeKeepsTheListsCurrentRowAndScrollPosition) {
    for (int i = 0; i < 40; ++i) add("Machine " + std::to_string(i), GuestOS::linux);
    open();
    QListView* list = sidebar();
    // Without a scroll range the position would be 0 before and after, and the test would prove
    // nothing.
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0);
    const QModelIndex current = list->model()->index(30, 0);
    list->setCurrentIndex(current);
    // Centring row 30 moves the list away from the top, so a jump back to 0 would be noticed.
    list->scrollTo(current, QAbstractItemView::PositionAtCenter);
    const int scrolled = list->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    // The machine's ID is kept, not the row number: another machine landing in row 30 would
    // otherwise look like the same current row.
    const QString currentID = current.data(MachineListModel::IdRole).toString();
    // Reads the machine behind a row from the library and returns a copy, which the test can edit
    // and hand to update.
    const auto machineAt = [&](int row) {
        const auto id = list->model()->index(row, 0).data(MachineListModel::IdRole).toString().toStdString();
        return *library->machine(*UUID::parse(id));
    };
    // Counts whole-model signals. A reset makes a view drop its current row, so a change to one
    // machine has to arrive without one.
    int resets = 0;
    QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(list->model(), &QAbstractItemModel::layoutChanged, [&] { ++resets; });
    const auto keeps = [&](const char* after) {
        EXPECT_EQ(list->currentIndex().data(MachineListModel::IdRole).toString(), currentID) << after;
        EXPECT_EQ(list->verticalScrollBar()->value(), scrolled) << after;
        EXPECT_EQ(resets, 0) << after;
    };

    const Machine started = machineAt(30);
    library->run(started);
    ASSERT_TRUE(reaches(started, RunState::running));
    EXPECT_EQ(list->currentIndex().data(MachineListModel::StateRole).toInt(), static_cast<int>(RunState::running));
    keeps("a start");

    // Edits row 29, a neighbour of the current row, to show that a change elsewhere in the list
    // does not move it either.
    Machine renamed = machineAt(29);
    renamed.name = "Renamed";
    kestrel::testing::await(library->update(renamed));
    EXPECT_EQ(list->model()->index(29, 0).data().toString(), "Renamed");
    keeps("an edit");
}

// Draws exactly as the delegate it derives from and counts the calls. The counter is mutable
// because Qt declares paint as const.
template <typename Delegate>
class CountingDelegate : public Delegate {
public:
    mutable int painted = 0;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        ++painted;
        Delegate::paint(painter, option, index);
    }
};

// A large library costs a screenful of rows per frame, wherever it is
// scrolled to.
TEST_F(LibraryWindowTest, ALargeLibraryDrawsOnlyTheRowsInView) {
    constexpr int count = 400;
    for (int i = 0; i < count; ++i) {
        // The machines are written straight to the store and read by one reload, instead of being
        // added one at a time. Each bundle folder is made before the record is saved in it.
        const auto machine = Machine::make(UUID::random(), "Machine " + std::to_string(i), GuestOS::linux,
                                           GuestArchitecture::arm64, 2, 4, 32);
        std::filesystem::create_directories(library->store().bundle(machine.id));
        library->store().save(machine);
    }
    library->reload();
    open();
    // The views do not take ownership of their delegates. These two live on the stack, so they are
    // taken off the views again at the end of the test.
    CountingDelegate<SidebarDelegate> rows;
    CountingDelegate<MachineCardDelegate> cards;
    sidebar()->setItemDelegate(&rows);
    this->cards()->setItemDelegate(&cards);
    auto* overview = find<Overview>("overview");
    // Whole rows that fit, plus two for the rows cut at the top and bottom edges: a height of 500
    // with rows of 40 allows 12 + 2 = 14.
    const auto screenful = [](int height, int row) { return height / row + 2; };

    // The second turn scrolls to the end and allows the same number, so the cost may not grow with
    // the distance scrolled.
    for (const bool atEnd : {false, true}) {
        if (atEnd) {
            overview->verticalScrollBar()->setValue(overview->verticalScrollBar()->maximum());
            sidebar()->verticalScrollBar()->setValue(sidebar()->verticalScrollBar()->maximum());
        }
        rows.painted = cards.painted = 0;
        // Draws the window before it returns, so both counters are final on the next line.
        window->grab();
        EXPECT_GT(rows.painted, 0);
        EXPECT_LE(rows.painted, screenful(sidebar()->viewport()->height(), SidebarDelegate::rowHeight));
        EXPECT_GT(cards.painted, 0) << (atEnd ? "at the end" : "at the top");
        // Measured against the overview's viewport, because the card list is as tall as all its
        // cards and only the overview clips it.
        EXPECT_LE(cards.painted, screenful(overview->viewport()->height(),
                                           MachineCardDelegate::cardHeight + MachineCardDelegate::gap));
    }
    // Shows that few rows were painted although the model holds all 400.
    EXPECT_EQ(this->cards()->model()->rowCount(), count);
    EXPECT_EQ(stat("statMachines"), QString::number(count));
    sidebar()->setItemDelegate(nullptr);
    this->cards()->setItemDelegate(nullptr);
}

TEST_F(LibraryWindowTest, LeftoversOverAGigabyteOnDiskGetOneLine) {
    const auto machine = add("Ubuntu", GuestOS::linux);
    // Sparse: 8 GB long, next to nothing on disk.
    const auto pending = library->store().file(machine.id, BundleFiles::sessionPending);
    std::ofstream(pending).close();
    // Growing the file this way leaves a hole. The literal is unsigned long long because the
    // result, 8,589,934,592, does not fit in 32 bits.
    std::filesystem::resize_file(pending, 8ULL << 30);
    open();
    auto* notice = find<LeftoversNotice>("leftoversNotice");
    ASSERT_NE(notice, nullptr);
    // The size arrives later. The empty optional tells "not measured yet" from "measured and
    // small", so the hidden notice below is a real answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->measured().has_value(); }));
    EXPECT_LT(*notice->measured(), 1u << 20);
    EXPECT_FALSE(notice->isVisible()) << "holes take no space";

    // 1.1 GB really allocated, in a creation a crash interrupted.
    std::filesystem::create_directories(root / ".create-interrupted");
    const int fd = ::open((root / ".create-interrupted" / "Disk.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Reserves real disk blocks, unlike the resize above. It returns the error number itself and
    // does not set errno, so the result is kept for the check after the file is closed.
    const int allocated = ::posix_fallocate(fd, 0, 1'100'000'000);
    ::close(fd);
    if (allocated != 0) GTEST_SKIP() << "this file system cannot allocate ahead";
    library->reload();
    // The reload makes the notice measure again, and it appears only when that is done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }));
    // Sizes are shown in decimal units: 1,100,000,000 bytes read as 1.1 GB.
    EXPECT_EQ(notice->text(),
              "Interrupted work left 1.1 GB in your machine library. Review it with kestrel-vm check-library.");
    screenshot(*window, "library-leftovers");
}

}  // namespace
}  // namespace kestrel::ui::testing
