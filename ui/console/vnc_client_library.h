#pragma once
// libvncclient, opened when the first console connects rather than linked:
// with the libraries it pulls in (TLS, SASL, JPEG and more) it would slow
// every start of the window, though most starts never open a console. Its
// types and constants still come from its header; its functions and global
// hooks are reached only through this table.
#include <rfb/rfbclient.h>

#include <string>

namespace kestrel::ui {

struct VncClientLibrary {
    // The library of that file name with every entry below resolved, opened
    // once per process and kept open; null when the file or one of its
    // entries is missing. A failure is not remembered, so a library installed
    // meanwhile is found next time.
    static const VncClientLibrary* open(const std::string& fileName);

    decltype(&::rfbGetClient) rfbGetClient;
    decltype(&::rfbClientCleanup) rfbClientCleanup;
    decltype(&::ConnectToRFBServer) ConnectToRFBServer;
    decltype(&::InitialiseRFBConnection) InitialiseRFBConnection;
    decltype(&::HandleRFBServerMessage) HandleRFBServerMessage;
    decltype(&::SendFramebufferUpdateRequest) SendFramebufferUpdateRequest;
    decltype(&::WriteToRFBServer) WriteToRFBServer;
    // The library's global log and error hooks.
    rfbClientLogProc* rfbClientLog;
    rfbClientLogProc* rfbClientErr;
};

}  // namespace kestrel::ui
