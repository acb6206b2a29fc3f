#pragma once
// The row of lifecycle buttons under the banner: pause or resume, save the
// session, shut down and force stop while the guest lives, and always "Show
// files" and "Edit" at the right end. Which of them are offered, and which
// may be pressed, follows the table of machine actions (machine_actions.h).
#include <QWidget>

#include "library/run_state.h"

class QPushButton;

namespace kestrel::ui {

class MachineDetailActions : public QWidget {
    Q_OBJECT

public:
    explicit MachineDetailActions(QWidget* parent = nullptr);

    void show(RunState state);

signals:
    void pauseOrResumeRequested();
    void saveSessionRequested();
    void shutDownRequested();
    void forceStopRequested();
    void showFilesRequested();
    void editRequested();

private:
    QPushButton* pause_;
    QPushButton* save_;
    QPushButton* shutDown_;
    QPushButton* forceStop_;
    QPushButton* showFiles_;
    QPushButton* edit_;
};

}  // namespace kestrel::ui
