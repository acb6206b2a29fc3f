#pragma once
// The outside web pages the views open. They are settings of the build
// (CMake cache variables of the ui module).
namespace kestrel::ui::WebAddresses {

// The stable VirtIO Windows driver ISO.
inline constexpr const char* virtioDrivers = KESTREL_VIRTIO_DRIVERS_URL;
// The Compass maker's software downloads.
inline constexpr const char* compassDownloads = KESTREL_COMPASS_DOWNLOADS_URL;
// The VDE switch's documentation, for the equipment LAN bridge.
inline constexpr const char* bridgeGuide = KESTREL_BRIDGE_GUIDE_URL;
// Official installation images: Windows 10 (for 32-bit Windows), Windows 11 on
// Arm, Windows 11 (Intel 64-bit), and Debian's network installer.
inline constexpr const char* windows10 = KESTREL_WINDOWS10_URL;
inline constexpr const char* windows11Arm = KESTREL_WINDOWS11_ARM_URL;
inline constexpr const char* windows11 = KESTREL_WINDOWS11_URL;
inline constexpr const char* debianNetinst = KESTREL_DEBIAN_NETINST_URL;
// The project's website.
inline constexpr const char* homepage = KESTREL_HOMEPAGE_URL;

}  // namespace kestrel::ui::WebAddresses
