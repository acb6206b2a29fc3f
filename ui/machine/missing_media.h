#pragma once
// Starting a machine whose installation image is gone: the alert names the
// image's old path and offers to eject it or to choose it again, so that the
// user need not find the editor to do so.
#include <QCoro/QCoroTask>
#include <QWidget>

#include "core/machine.h"

class QMessageBox;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class Pick;

// Start, by every road that leads to it (the detail's banner, the Machine
// menu, a machine's context menu, Return): runs the machine from near and
// shows its failure (or warning) in the window's alert; a start the
// controller refused for a missing installation image gets the alert with
// "Eject" and "Choose…", named "missingInstaller".
QCoro::Task<> startOfferingMedia(QWidget* near, VMLibrary& library, Machine machine, Pick& pick);

QMessageBox* offerMissingInstaller(QWidget* near, VMLibrary& library, const Machine& machine, Pick& pick,
                                   const QString& text);

}  // namespace kestrel::ui
