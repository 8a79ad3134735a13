// Application start: the engine's services built in their fixed order, the
// core opened over them, start-up completed, and the application the
// session serves requests and notices against.
#pragma once

#include "engine/application.h"
#include "engine/bootstrap.h"

#include <memory>

namespace brackmoor::engine {

inline constexpr const char* kInvalidDirectoriesText = "Invalid native application directories.";
inline constexpr const char* kSeparateDirectoriesText = "Runtime and saved-work directories must be separate.";
inline constexpr const char* kReportingSkillMissingText = "The installed reporting skill is missing.";
inline constexpr const char* kReportingSkillEncodingText = "Invalid reporting skill encoding.";
inline constexpr std::size_t kReportingSkillLimit = 256'000;

/// Builds the application from what the handshake produced.
Task<Result<std::unique_ptr<Application>>> start_application(StartRequest request, DesktopLinkPtr link,
                                                             std::shared_ptr<const SessionServices> services,
                                                             common::async::BlockingPool& blocking_pool);

}  // namespace brackmoor::engine
