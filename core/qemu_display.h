#pragma once
// Where QEMU shows a Windows guest's screen: its own gtk window, or nowhere
// (a headless run, for hosts or sessions without a desktop). A header of its
// own, so that the session's header can name it without the machine record.

namespace kestrel {

enum class QEMUDisplay { window, none };

}  // namespace kestrel
