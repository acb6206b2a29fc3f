/*
 * Runs a machine and turns the outcome into the right alert. A refusal for a missing installer
 * leads to offerMissingInstaller, whose buttons write a new path, or none, back to the library;
 * another failure, or a warning from a successful start, gets the plain error alert. Changing the
 * installer does not start the machine again. The library and the Pick are held by reference
 * across the wait and in the button handlers, so both must outlive them.
 */
#include "ui/machine/missing_media.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "library/start_refusals.h"
#include "library/vm_library.h"
#include "ui/sheets/error_alert.h"
#include "ui/shell/pick.h"

namespace kestrel::ui {

namespace {

// The controller's own refusal of a start for the image it could not read.
bool refusedForMissingInstaller(std::exception_ptr failure) {
    // Rethrowing is how the type behind an exception_ptr is found out; the pointer must not be
    // null.
    try {
        std::rethrow_exception(failure);
    } catch (const MissingInstallerError&) {
        return true;
    } catch (...) {
        return false;
    }
}

void replaceInstaller(QWidget* near, VMLibrary& library, const UUID& id, std::optional<std::string> path) {
    // Fetched afresh by id, so that edits made while the alert was open are kept, and nothing is
    // written if the machine has gone. An empty path means ejecting.
    auto machine = library.machine(id);
    if (!machine) return;
    machine->installerPath = std::move(path);
    alertOnFailure(near, library.update(*machine));
}

}  // namespace

QCoro::Task<> startOfferingMedia(QWidget* near, VMLibrary& library, Machine machine, Pick& pick) {
    // The widget may be destroyed while the start is awaited; the guard then reads null and
    // nothing is shown.
    QPointer<QWidget> guard(near);
    std::optional<std::string> shown;
    std::exception_ptr failure;
    try {
        shown = (co_await library.run(machine)).warning;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) co_return;
    if (failure) {
        const auto current = library.machine(machine.id);
        // A machine that left the library in the meantime has no installer to replace, so its
        // failure falls through to the plain alert.
        if (current && refusedForMissingInstaller(failure)) {
            offerMissingInstaller(guard, library, *current, pick, QString::fromStdString(describe(failure)));
            co_return;
        }
        shown = describe(failure);
    }
    if (shown) showErrorAlert(guard, QString::fromStdString(*shown));
}

QMessageBox* offerMissingInstaller(QWidget* near, VMLibrary& library, const Machine& machine, Pick& pick,
                                   const QString& text) {
    auto* alert = new QMessageBox(near->window());
    alert->setObjectName(QStringLiteral("missingInstaller"));
    alert->setWindowTitle(QStringLiteral("Kestrel VM"));
    // The text can contain a file path, whose characters must not be taken for markup.
    alert->setTextFormat(Qt::PlainText);
    alert->setText(text);
    auto* eject = alert->addButton(QStringLiteral("Eject"), QMessageBox::ActionRole);
    eject->setObjectName(QStringLiteral("ejectMissingInstaller"));
    auto* choose = alert->addButton(QStringLiteral("Choose\u2026"), QMessageBox::ActionRole);
    choose->setObjectName(QStringLiteral("chooseMissingInstaller"));
    alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // Copied out, because the handlers run after this function has returned and the machine
    // reference may no longer hold.
    const UUID id = machine.id;
    const QStringList extensions{machine.os == GuestOS::macOS ? QStringLiteral("ipsw") : QStringLiteral("iso")};
    QPointer<QWidget> guard(near);
    QObject::connect(eject, &QPushButton::clicked, near, [guard, &library, id] {
        if (guard) replaceInstaller(guard, library, id, std::nullopt);
    });
    QObject::connect(choose, &QPushButton::clicked, near, [guard, &library, &pick, id, extensions] {
        if (!guard) return;
        // Without a chosen file the installer stays as it was.
        if (const auto chosen = pick.file(guard, QStringLiteral("Choose installation media"), extensions))
            replaceInstaller(guard, library, id, chosen->string());
    });
    // Returns at once; the alert deletes itself on closing, so the returned pointer is good only
    // until then.
    alert->open();
    return alert;
}

}  // namespace kestrel::ui
