#include "ui/pick.h"

#include <QDesktopServices>
#include <QFileDialog>

namespace kestrel::ui {

void Pick::open(const QString& link) {
    if (const auto url = parse(link)) openUrl(*url);
}

void Pick::reveal(const std::filesystem::path& folder) {
    openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

std::optional<QUrl> Pick::parse(const QString& link) {
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

std::optional<std::filesystem::path> SystemPick::file(QWidget* parent, const QString& title,
                                                      const QStringList& extensions) {
    QString filter;
    if (!extensions.isEmpty()) {
        QStringList patterns;
        for (const QString& extension : extensions) patterns << QStringLiteral("*.") + extension;
        filter = patterns.join(QLatin1Char(' '));
    }
    const QString chosen = QFileDialog::getOpenFileName(parent, title, QString(), filter);
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

std::optional<std::filesystem::path> SystemPick::folder(QWidget* parent, const QString& title) {
    const QString chosen = QFileDialog::getExistingDirectory(parent, title);
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

void SystemPick::openUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace kestrel::ui
