// An installation image dropped on the window (or named on its command
// line) opens the new-machine sheet with it chosen.
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>

#include "tests/ui/ui_fixture.h"
#include "ui/sheets/new_machine_sheet.h"

namespace kestrel::ui::testing {
namespace {

class DroppedImageTest : public UIFixture {
public:
    // The content is the same five bytes whatever the name, so the cases below differ in name,
    // number and existence and not in what the files hold.
    std::filesystem::path image(const char* name) {
        const auto path = directory.path() / name;
        std::ofstream(path) << "image";
        return path;
    }
    // The caller owns the result and wraps it in a unique_ptr. An empty list still gives data,
    // with no URLs in it.
    static QMimeData* files(std::initializer_list<std::filesystem::path> paths) {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const auto& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
        data->setUrls(urls);
        return data;
    }
};

TEST_F(DroppedImageTest, OnlyOneLocalImageFileIsTaken) {
    const auto iso = image("debian.ISO");
    const auto text = image("notes.txt");
    const struct {
        std::unique_ptr<QMimeData> data;
        bool taken;
    } cases[] = {
        {std::unique_ptr<QMimeData>(files({iso})), true},
        {std::unique_ptr<QMimeData>(files({image("Restore.ipsw")})), true},
        {std::unique_ptr<QMimeData>(files({iso, iso})), false},
        {std::unique_ptr<QMimeData>(files({text})), false},
        {std::unique_ptr<QMimeData>(files({directory.path() / "gone.iso"})), false},
        {std::unique_ptr<QMimeData>(files({})), false},
    };
    // The capital suffix of debian.ISO counts, while the same image given twice is refused like
    // two different ones. gone.iso is never created, so a fitting name alone is not enough.
    for (const auto& c : cases) EXPECT_EQ(MainWindow::droppedImage(*c.data).has_value(), c.taken);
    auto remote = std::make_unique<QMimeData>();
    // The name ends in .iso here too; only the scheme sets it apart from a local file.
    remote->setUrls({QUrl("https://example.test/debian.iso")});
    EXPECT_FALSE(MainWindow::droppedImage(*remote));
}

TEST_F(DroppedImageTest, ADroppedISOOpensTheNewMachineSheetWithItChosen) {
    const auto iso = image("debian-12-netinst.iso");
    open();
    // The events keep a bare pointer to this data, so it has to outlive both of them.
    std::unique_ptr<QMimeData> data(files({iso}));
    QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers before it returns, so the window's verdict can be read from the event
    // at once.
    QApplication::sendEvent(window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(300, 300), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &drop);
    // Checked before the sheet is looked up, so a drop that was ignored is told apart from a sheet
    // that did not appear.
    ASSERT_TRUE(window->libraryView().creating());
    NewMachineSheet* sheet = shown<NewMachineSheet>();
    ASSERT_NE(sheet, nullptr);
    auto* medium = sheet->findChild<QLabel*>(QStringLiteral("imageName"));
    ASSERT_NE(medium, nullptr);
    EXPECT_EQ(medium->text(), "debian-12-netinst.iso");
    EXPECT_NE(sheet->findChild<QAbstractButton*>(QStringLiteral("systemCard-linux")), nullptr);
    EXPECT_TRUE(sheet->findChild<QAbstractButton*>(QStringLiteral("systemCard-linux"))->isChecked())
        << "an ISO is not a macOS restore image";
    screenshot(*sheet, "new-machine-dropped-iso");
}

}  // namespace
}  // namespace kestrel::ui::testing
