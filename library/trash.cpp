#include "library/trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/vm_error.h"

namespace kestrel::Trash {

namespace fs = std::filesystem;

namespace {

VMError unavailable(const fs::path& item, const std::string& reason) {
    return VMError("Could not move " + item.filename().string() +
                       " to the Trash, so nothing of it was deleted. Make sure the drive that holds your machines "
                       "has a Trash you can write to (" +
                       reason + ").",
                   VMError::Kind::io);
}

// A freedesktop Trash keeps items in <trash>/files, where <trash> is the
// user's "Trash" folder or a drive's ".Trash-<uid>" or ".Trash/<uid>".
bool insideATrash(const QString& pathInTrash) {
    const QDir files = QFileInfo(pathInTrash).absoluteDir();
    if (files.dirName() != QLatin1String("files")) return false;
    QDir trash = files;
    if (!trash.cdUp()) return false;
    const QString name = trash.dirName();
    if (name == QLatin1String("Trash") || name.startsWith(QLatin1String(".Trash-"))) return true;
    return trash.cdUp() && trash.dirName() == QLatin1String(".Trash");
}

}  // namespace

void moveToTrash(const std::vector<fs::path>& items) {
    // Without a usable data folder Qt picks a Trash relative to the working
    // directory: refuse before anything moves.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QDir::isAbsolutePath(data) || !QDir().mkpath(data))
        throw unavailable(items.empty() ? fs::path() : items.front(), "no data folder for the Trash");
    for (const auto& item : items) {
        const QString path = QString::fromStdString(item.string());
        QFile file(path);
        QString pathInTrash;
        if (!QFile::moveToTrash(path, &pathInTrash)) throw unavailable(item, file.errorString().toStdString());
        if (!pathInTrash.isEmpty() && !insideATrash(pathInTrash)) {
            // Not a Trash the user can find: put the item back.
            std::error_code ignored;
            fs::rename(pathInTrash.toStdString(), item, ignored);
            throw unavailable(item, "the Trash found is not usable");
        }
    }
}

}  // namespace kestrel::Trash
