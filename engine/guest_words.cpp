/*
 * Rewords the QMP client's typed failures for the user. The fault code picks the sentence, from
 * the table here for Windows or from the client itself for a VM, and the error's kind is carried
 * over.
 */
#include "engine/guest_words.h"

#include "engine/qmp.h"

namespace kestrel {

namespace {

std::string windowsSentence(QMP::Fault fault) {
    using QMP::Fault;
    switch (fault) {
        case Fault::openChannel:
            return "Could not open the Windows control channel.";
        case Fault::pathTooLong:
            return "The Windows control socket path is too long.";
        case Fault::notReady:
            return "Windows is not ready for controls yet. Try again in a moment.";
        case Fault::handshake:
            return "Invalid Windows control handshake.";
        case Fault::send:
            return "Could not send the Windows control command.";
        case Fault::closedOrTimedOut:
            return "The Windows control channel closed or timed out.";
        // Leaves the switch for the sentence after it, which also serves a value outside the
        // enumeration, so each path returns text.
        case Fault::refused:
            break;
        case Fault::unacknowledged:
            return "Windows did not acknowledge the control command.";
    }
    return "Windows rejected the command.";
}

}  // namespace

VMError describe(const VMError& error, GuestWords words) {
    // The cast yields null for an error that did not come from the client, and that error keeps
    // its own text.
    const auto* own = dynamic_cast<const QMP::Error*>(&error);
    if (!own) return error;
    // The client's own sentences speak of "the VM" already.
    return VMError(words == GuestWords::windows ? windowsSentence(own->fault()) : QMP::sentence(own->fault()),
                   own->kind());
}

}  // namespace kestrel
