#pragma once
// The open panels and the link opener every view uses: one seam, so that
// tests answer the panels and see the links without a desktop.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <optional>

class QWidget;

namespace kestrel {
class SettingsStore;
}

namespace kestrel::ui {

class Pick {
public:
    virtual ~Pick() = default;

    // A modal panel for one file; with extensions, only files with one of
    // them. Nothing when the user cancels.
    virtual std::optional<std::filesystem::path> file(QWidget* parent, const QString& title,
                                                      const QStringList& extensions) = 0;
    virtual std::optional<std::filesystem::path> folder(QWidget* parent, const QString& title) = 0;
    // A modal panel that names a new file, proposing suggested (its folder
    // and name); the panel asks before an existing file is replaced.
    virtual std::optional<std::filesystem::path> saveFile(QWidget* parent, const QString& title,
                                                          const std::filesystem::path& suggested,
                                                          const QString& extension) = 0;

    // Hands a link to the default browser; a text that does not parse as a
    // link is ignored. When nothing on the desktop takes it, an alert over
    // the active window says so.
    void open(const QString& link);
    // Shows a folder in the file browser, or says that it could not.
    void reveal(const std::filesystem::path& folder);

    static std::optional<QUrl> parse(const QString& link);

protected:
    // Whether the desktop took the link.
    virtual bool openURL(const QUrl& url) = 0;
};

// Where a panel opens: the user's Downloads folder (installation images
// land there), else the home folder, and once the user has chosen something,
// the folder it was in, kept in the settings (when given) for the next start.
class PickFolders {
public:
    explicit PickFolders(SettingsStore* settings = nullptr) : settings_(settings) {}

    QString start() const;
    // A file's folder, or a chosen folder itself.
    void used(const std::filesystem::path& chosen, bool isFolder);

    static constexpr const char* lastFolderKey = "filePanels/lastFolder";

private:
    SettingsStore* settings_;
    QString last_;
};

// Qt's file dialogs and the desktop's URL handler (xdg-open).
class SystemPick : public Pick {
public:
    explicit SystemPick(SettingsStore* settings = nullptr) : folders_(settings) {}

    std::optional<std::filesystem::path> file(QWidget* parent, const QString& title,
                                              const QStringList& extensions) override;
    std::optional<std::filesystem::path> folder(QWidget* parent, const QString& title) override;
    std::optional<std::filesystem::path> saveFile(QWidget* parent, const QString& title,
                                                  const std::filesystem::path& suggested,
                                                  const QString& extension) override;

protected:
    bool openURL(const QUrl& url) override;

private:
    PickFolders folders_;
};

}  // namespace kestrel::ui
