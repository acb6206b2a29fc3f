/*
 * Sends links and folders to the desktop and runs the file panels, remembering where the user last
 * chose something. open() and reveal() both go through the virtual openURL() and raise an alert
 * when it answers false. In SystemPick, file() and folder() ask PickFolders for a starting folder
 * and report back only after a choice, so a cancelled panel leaves the remembered folder alone.
 */
#include "ui/shell/pick.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/settings_store.h"
#include "ui/sheets/error_alert.h"

namespace kestrel::ui {

namespace {

void alertOverActiveWindow(const QString& text) {
    // A modal widget comes first, since an alert over the window behind it could be blocked by it.
    // With neither a modal nor an active window, the last visible top-level widget is taken; with
    // none visible, no alert appears.
    QWidget* near = QApplication::activeModalWidget();
    if (!near) near = QApplication::activeWindow();
    if (!near) {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible()) near = window;
    }
    if (near) showErrorAlert(near, text);
}

}  // namespace

void Pick::open(const QString& link) {
    const auto url = parse(link);
    // The order matters: a text that did not parse returns here before it is dereferenced, and
    // without an alert.
    if (!url || openURL(*url)) return;
    alertOverActiveWindow(QStringLiteral("Could not open %1. Open it in your web browser.").arg(url->toString()));
}

void Pick::reveal(const std::filesystem::path& folder) {
    const QString path = QString::fromStdString(folder.string());
    if (openURL(QUrl::fromLocalFile(path))) return;
    alertOverActiveWindow(QStringLiteral("Could not open the folder %1. Open it in your file manager.").arg(path));
}

std::optional<QUrl> Pick::parse(const QString& link) {
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

QString PickFolders::start() const {
    QString last = last_;
    // The settings are read only until a choice is made in this run; after that last_ wins.
    if (last.isEmpty() && settings_)
        if (const auto stored = settings_->value(lastFolderKey)) last = QString::fromStdString(*stored);
    // A remembered folder may have been deleted or unmounted since, so it is checked each time
    // before the fallbacks.
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
    return QDir::homePath();
}

void PickFolders::used(const std::filesystem::path& chosen, bool isFolder) {
    // Choosing /data/isos/a.iso as a file remembers /data/isos; choosing /data/isos as a folder
    // remembers that folder itself.
    last_ = QString::fromStdString((isFolder ? chosen : chosen.parent_path()).string());
    if (settings_) settings_->setValue(lastFolderKey, last_.toStdString());
}

std::optional<std::filesystem::path> SystemPick::file(QWidget* parent, const QString& title,
                                                      const QStringList& extensions) {
    QString filter;
    if (!extensions.isEmpty()) {
        QStringList patterns;
        // The extensions come without a dot: "iso" and "img" give the filter "*.iso *.img".
        for (const QString& extension : extensions) patterns << QStringLiteral("*.") + extension;
        filter = patterns.join(QLatin1Char(' '));
    }
    const QString chosen = QFileDialog::getOpenFileName(parent, title, folders_.start(), filter);
    if (chosen.isEmpty()) return std::nullopt;
    const std::filesystem::path path(chosen.toStdString());
    folders_.used(path, false);
    return path;
}

std::optional<std::filesystem::path> SystemPick::saveFile(QWidget* parent, const QString& title,
                                                          const std::filesystem::path& suggested,
                                                          const QString& extension) {
    // Starts from the suggested path and neither reads nor changes the remembered folder.
    const QString chosen = QFileDialog::getSaveFileName(parent, title, QString::fromStdString(suggested.string()),
                                                        QStringLiteral("*.") + extension);
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

std::optional<std::filesystem::path> SystemPick::folder(QWidget* parent, const QString& title) {
    const QString chosen = QFileDialog::getExistingDirectory(parent, title, folders_.start());
    if (chosen.isEmpty()) return std::nullopt;
    const std::filesystem::path path(chosen.toStdString());
    folders_.used(path, true);
    return path;
}

bool SystemPick::openURL(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace kestrel::ui
