/*
 * Decides whether a signed update manifest may be applied to the installed runtime. The parsed
 * manifest is written back as canonical JSON, and the signature is checked over that text before
 * any field is judged. The fields are then compared with the installed descriptor, followed by the
 * file list, its payload groups, the archive records and, for a delta-only update, the exact
 * baseline it starts from. The first failure is returned, so the order of the checks decides which
 * error a caller sees.
 */
#include "updates/signed_manifest.h"

#include <sodium.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <set>

#include "common/text/base64.h"
#include "updates/delta_plan.h"
#include "updates/digests.h"
#include "updates/manifest.h"
#include "updates/manifest_json.h"
#include "updates/payload_paths.h"
#include "updates/update_runtime.h"
#include "updates/versions.h"

namespace brackmoor::updates {

namespace signed_manifest_check {

constexpr std::string_view kTooLarge = "manifest is too large";
constexpr std::string_view kUnsupportedSchema = "unsupported native update schema";
constexpr std::string_view kNoFrontendEntry = "frontend entry point is missing";
constexpr std::string_view kMissingOrDuplicate = "payload group has missing or duplicate path";
constexpr std::string_view kFrontendMismatch = "frontend group path mismatch";
constexpr std::string_view kDataMismatch = "data group path mismatch";
constexpr std::string_view kSkillsMismatch = "skills group path mismatch";
constexpr std::string_view kBadAgent = "replacement agent must be a signed executable under agent/";
constexpr std::string_view kDuplicatePath = "duplicate payload path";
constexpr std::string_view kUngrouped = "every signed file must belong to exactly one payload group";
constexpr std::string_view kBadArchive = "invalid signed archive descriptor";
constexpr std::string_view kNeedsFullArchive = "full archive is required unless deltaOnly is signed";
constexpr std::string_view kWrongBase = "deltaOnly base must identify the exact immutable baseline";
constexpr std::string_view kEqualsBaseline = "update version equals baseline";
// An Ed25519 signature is two 32-byte halves, R and S.
constexpr std::size_t kSignatureBytes = 64;

// Returns a bare std::unexpected, which converts to the std::expected type of whichever check
// returns it.
std::unexpected<UpdateError> refuse(std::string_view text) {
  return std::unexpected(UpdateError::invalid_metadata(std::string(text)));
}

// Strict Base64 re-encoded byte-equal, then libsodium's strict Ed25519
// (S below the group order, neither R nor the key of small order): the
// lax check of OpenSSL 3.0 accepts forgeries with a small-order R.
bool signature_holds(const std::string& signature, const std::string& message,
                     const Ed25519PublicKey& key) {
  auto decoded = common::text::base64_decode(signature);
  if (!decoded || decoded->size() != kSignatureBytes) return false;
  // 64 bytes encode to 86 characters and "==", and the 86th character carries only 2 bits of data.
  // A decoder that ignored its 4 spare bits would take 16 texts for one signature; comparing the
  // re-encoding leaves one.
  if (common::text::base64_encode(*decoded) != signature) return false;
  // sodium_init returns 1 when the library is already initialised, so repeated calls pass and only
  // a negative result is a failure.
  if (sodium_init() < 0) return false;
  return crypto_sign_ed25519_verify_detached(decoded->data(),
                                             reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), key.data()) == 0;
}

}  // namespace signed_manifest_check

// The text is built from the parsed members, not from the bytes received. A change to
// build_manifest_value or write_canonical_json that alters the output makes signatures over the
// former text fail.
std::expected<std::string, UpdateError> signed_manifest_bytes(const Manifest& manifest) {
  std::string text;
  if (auto ok = write_canonical_json(build_manifest_value(manifest), text); !ok) {
    return std::unexpected(ok.error());
  }
  return text;
}

// The pointer refers into files and is valid only while that entry exists; null means the entry is
// absent.
const FileRecord* find_frontend_entry(const FileRecordMap& files) {
  const auto found = files.find(std::string(kFrontendEntry));
  return found == files.end() ? nullptr : &found->second;
}

// Requires the groups to divide the signed files without gap or overlap. taken holds views of
// strings owned by manifest, and a path enters it only if it is signed and not yet taken.
std::expected<void, UpdateError> check_payload_groups(const Manifest& manifest) {
  namespace sm = signed_manifest_check;
  const PayloadGroups& groups = manifest.payload;
  std::set<std::string_view> taken;
  for (const auto* list : {&groups.frontend, &groups.data, &groups.skills}) {
    for (const std::string& path : *list) {
      if (!manifest.files.contains(path) || !taken.insert(path).second) {
        return sm::refuse(sm::kMissingOrDuplicate);
      }
    }
  }
  struct Group {
    const std::vector<std::string>* paths;
    std::string_view folder;
    std::string_view mismatch;
  };
  for (const Group& group : {Group{&groups.frontend, "frontend/", sm::kFrontendMismatch},
                             Group{&groups.data, "data/", sm::kDataMismatch},
                             Group{&groups.skills, "skills/", sm::kSkillsMismatch}}) {
    for (const std::string& path : *group.paths) {
      if (!path.starts_with(group.folder)) return sm::refuse(group.mismatch);
    }
  }
  if (groups.agent) {
    const auto agent = manifest.files.find(*groups.agent);
    if (!groups.agent->starts_with("agent/") || agent == manifest.files.end() ||
        !agent->second.executable) {
      return sm::refuse(sm::kBadAgent);
    }
    // The agent must be entered as well, or the count below would come out one short.
    if (!taken.insert(*groups.agent).second) return sm::refuse(sm::kDuplicatePath);
  }
  // Since taken holds distinct signed paths only, equal sizes mean that no file was left out: five
  // signed files with four grouped paths are refused here.
  if (taken.size() != manifest.files.size()) return sm::refuse(sm::kUngrouped);
  return {};
}

std::expected<void, UpdateError> verify_signed_manifest(const UpdateRuntime& runtime,
                                                        const SignedManifest& signed_manifest,
                                                        bool accept_baseline_version) {
  namespace sm = signed_manifest_check;
  const Manifest& manifest = signed_manifest.payload;
  const RuntimeDescriptor& installed = runtime.descriptor;
  auto text = signed_manifest_bytes(manifest);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxCanonicalManifestBytes) return sm::refuse(sm::kTooLarge);
  // From here on, every manifest field read is covered by the signature, so later errors describe
  // what the signer wrote.
  if (!sm::signature_holds(signed_manifest.signature, *text, runtime.trust_key)) {
    return std::unexpected(UpdateError::signature());
  }
  if (manifest.schema != kManifestSchema || manifest.kind != kManifestKind) {
    return sm::refuse(sm::kUnsupportedSchema);
  }
  if (auto ok = check_strict_version(manifest.version); !ok) return ok;
  if (auto ok = check_sha256_hex(manifest.runtime_family); !ok) return ok;
  // A correctly signed release for another family, protocol, schema or machine is reported as
  // incompatible, not as invalid metadata.
  if (manifest.runtime_family != installed.runtime_family ||
      manifest.host_protocol != installed.host_protocol ||
      manifest.data_schema != installed.data_schema || manifest.platform != installed.platform ||
      manifest.architecture != installed.architecture) {
    return std::unexpected(UpdateError::incompatible());
  }
  if (auto ok = check_inventory_path(manifest.files, false); !ok) return ok;
  if (find_frontend_entry(manifest.files) == nullptr) return sm::refuse(sm::kNoFrontendEntry);
  if (auto ok = check_payload_groups(manifest); !ok) return ok;
  // The full archive may be absent only when delta_only is signed. When present, its record is
  // tested in either case, and both size limits are themselves accepted.
  if (manifest.archive) {
    const ArchiveRecord& archive = *manifest.archive;
    if (!is_zip_descriptor_name(archive.file) || !is_sha256_hex(archive.sha256) ||
        archive.bytes < kMinUpdateArchiveBytes || archive.bytes > kMaxUpdateArchiveBytes) {
      return sm::refuse(sm::kBadArchive);
    }
  } else if (!manifest.delta_only) {
    return sm::refuse(sm::kNeedsFullArchive);
  }
  if (auto ok = check_delta_plan(manifest); !ok) return ok;
  if (manifest.delta_only) {
    // delta_archive is optional and must be tested before the reference to its base is taken.
    if (!manifest.delta_archive) return std::unexpected(err_delta_only_requires_archive());
    const DeltaBaseRecord& base = manifest.delta_archive->base;
    // The base is compared with the installed baseline, not with a later active release: with
    // baseline 1.2.0, a delta-only update from 1.3.0 is refused.
    if (base.version != installed.baseline_version) return sm::refuse(sm::kWrongBase);
    // The costliest step, so only once the versions agree.
    auto digest = inventory_digest(installed.baseline_files);
    if (!digest) return std::unexpected(digest.error());
    if (base.inventory_sha256 != *digest) return sm::refuse(sm::kWrongBase);
  }
  // With baseline 2.1.0, a manifest for 2.1.0 passes only if the caller set
  // accept_baseline_version. Coming last, this refusal means that every other check has already
  // passed.
  if (!accept_baseline_version && manifest.version == installed.baseline_version) {
    return sm::refuse(sm::kEqualsBaseline);
  }
  return {};
}

}  // namespace brackmoor::updates
