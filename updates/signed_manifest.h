// The gate every release passes each time either program acts on it: the
// Ed25519 signature over the manifest's canonical text, rebuilt from the
// parsed record, then identity, compatibility, file list, payload groups,
// archives and the delta plan. Pure: reads no file, changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "updates/file_record.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

struct Manifest;
struct SignedManifest;
struct UpdateRuntime;

/// Longest canonical manifest text, in bytes.
inline constexpr std::size_t kMaxCanonicalManifestBytes = 1'048'576;
/// The only manifest schema accepted.
inline constexpr std::uint32_t kManifestSchema = 2;
/// The only manifest kind accepted.
inline constexpr std::string_view kManifestKind = "brackmoor-native-update";
/// The file every release's front end must list.
inline constexpr std::string_view kFrontendEntry = "frontend/index.html";

/// The canonical signed JSON of `manifest`: the bytes its signature covers.
std::expected<std::string, UpdateError> signed_manifest_bytes(const Manifest& manifest);

/// Verifies `signed_manifest` against the runtime's trust key and installed
/// descriptor; the first failing check decides the error. Only the update
/// check sets `accept_baseline_version`, to see a release equal to the
/// installed baseline.
std::expected<void, UpdateError> verify_signed_manifest(const UpdateRuntime& runtime,
                                                        const SignedManifest& signed_manifest,
                                                        bool accept_baseline_version = false);

/// The three path lists and the agent name every key of `files` exactly
/// once, each under its group's folder; the agent is marked executable.
std::expected<void, UpdateError> check_payload_groups(const Manifest& manifest);

/// The record of "frontend/index.html", or null.
const FileRecord* find_frontend_entry(const FileRecordMap& files);

}  // namespace brackmoor::updates
