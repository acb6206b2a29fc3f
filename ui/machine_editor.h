#pragma once
// The sheet in which the user changes an existing machine's settings. It
// edits a private copy of the record and hands the whole of it to the
// library's update on "Save changes"; a refused save keeps the sheet open
// with every edit, and "Cancel" drops the copy.
#include "core/uuid.h"
#include "ui/window_context.h"

class QWidget;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class MachineEditor;

// Opens the editor for the machine, window-modal on parent; the sheet
// deletes itself when it closes. Nothing opens (null) when the library no
// longer lists the machine.
MachineEditor* showMachineEditor(QWidget* parent, VMLibrary& library, const WindowContext& context, const Uuid& id);

}  // namespace kestrel::ui
