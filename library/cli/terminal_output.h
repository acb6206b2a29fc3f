#pragma once
// A command's output in the calling process: standard output and standard
// error as they are, and a progress bar that only a terminal gets.
#include <cstdio>

#include "library/cli/commands.h"

namespace kestrel::cli {

class TerminalOutput : public CommandOutput {
public:
    // A progress bar is drawn on errors only when it is a terminal.
    explicit TerminalOutput(std::FILE* out = stdout, std::FILE* errors = stderr);

    void out(const std::string& text) override;
    void err(const std::string& text) override;
    void progress(double fraction) override;
    void endProgress() override;

private:
    std::FILE* out_;
    std::FILE* errors_;
    bool terminal_;
    int shownPercent_ = -1;  // the bar on screen, -1 when none is
};

}  // namespace kestrel::cli
