// The server's endpoints: each path as it follows the normalised server
// address. The few that name a resource end in "/" for the part appended.
#pragma once

namespace ledora::net {

inline constexpr const char* kConnectionPath = "/continuity/api/v1/connection";
inline constexpr const char* kPairPath = "/continuity/api/v1/pair";
inline constexpr const char* kDevicePath = "/continuity/api/v1/device";
// The sign-in page the browser opens (never requested by the engine).
inline constexpr const char* kSignInPath = "/continuity/enroll/";
inline constexpr const char* kCatalogBatchPath = "/continuity/api/v1/catalog-batch";
inline constexpr const char* kRegisterPath = "/continuity/api/v1/register";
inline constexpr const char* kCommandsPath = "/continuity/api/v1/commands";
inline constexpr const char* kWorkspacePath = "/continuity/api/v1/workspace/";
inline constexpr const char* kActionsPath = "/continuity/api/v1/workspace/actions/";
inline constexpr const char* kRejectedPath = "/continuity/api/v1/workspace/rejected/";
inline constexpr const char* kAssistantPath = "/continuity/api/v1/workspace/ai/stream";

}  // namespace ledora::net
