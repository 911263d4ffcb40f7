// The program's compiled-in identity.
#pragma once

namespace ledora {

inline constexpr const char* kProductName = "Ledora Desktop";
inline constexpr const char* kVersion = "3.4.0-rc.3";
inline constexpr int kVersionMajor = 3;
inline constexpr int kVersionMinor = 4;
inline constexpr int kVersionPatch = 0;
inline constexpr const char* kVersionPreRelease = "rc.3";
inline constexpr const char* kPackageName = "ledora-desktop";
// Names the per-user application data folder; fixed for all versions.
inline constexpr const char* kAppIdentifier = "com.ledora.desktop";

}  // namespace ledora
