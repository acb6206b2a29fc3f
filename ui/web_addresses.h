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

}  // namespace kestrel::ui::WebAddresses
