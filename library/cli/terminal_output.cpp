/*
 * Writes a command's text to two C streams, flushing after each write, and keeps one progress line
 * on the error stream, which is erased before any text goes out.
 */
#include "library/cli/terminal_output.h"

#include <unistd.h>

#include <cmath>

#include "library/cli/command_output.h"

namespace kestrel::cli {

TerminalOutput::TerminalOutput(std::FILE* out, std::FILE* errors)
    : out_(out), errors_(errors), terminal_(::isatty(::fileno(errors)) == 1) {}

void TerminalOutput::out(const std::string& text) {
    endProgress();
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void TerminalOutput::err(const std::string& text) {
    endProgress();
    // Errors quote names and paths; their lines are the message's own.
    const std::string shown = visible(text, true);
    std::fwrite(shown.data(), 1, shown.size(), errors_);
    std::fflush(errors_);
}

void TerminalOutput::progress(double fraction) {
    if (!terminal_) return;
    // The bar is redrawn only when the whole percentage changes: 0.426 and 0.429 both give 42, so
    // the second call writes nothing.
    const int percent = static_cast<int>(std::floor(fraction * 100));
    if (percent == shownPercent_) return;
    shownPercent_ = percent;
    std::fprintf(errors_, "\r%s", progressBar(fraction).c_str());
    std::fflush(errors_);
}

void TerminalOutput::endProgress() {
    if (shownPercent_ < 0) return;
    shownPercent_ = -1;
    // Blanks overwrite the bar, and the last \r returns to column zero for the next text.
    std::fprintf(errors_, "\r%s\r", std::string(progressBar(0).size(), ' ').c_str());
    std::fflush(errors_);
}

}  // namespace kestrel::cli
