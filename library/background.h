#pragma once
// Blocking work (copies, renames, the Trash) run on Qt's global thread pool
// and awaited from the main thread. The work's exception reaches the awaiting
// coroutine with its type intact (a QFuture would wrap it).
#include <QCoro/QCoroTask>
#include <functional>

namespace kestrel {

QCoro::Task<> inBackground(std::function<void()> work);

}  // namespace kestrel
