/*
 * Maps the updater's failure reasons to the fixed texts the toolbar receives, and registers the
 * one state object that the updater's steps share.
 */
#include "desktop_update/state.h"

#include "base/state_registry.h"

namespace qiv {

std::string_view update_failure_text(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::CheckFailed: return "check_failed";
    case UpdateFailure::InvalidResponse: return "invalid_response";
    case UpdateFailure::DownloadFailed: return "download_failed";
    case UpdateFailure::StorageFailed: return "storage_failed";
    case UpdateFailure::NotWritable: return "not_writable";
    case UpdateFailure::ChecksumMismatch: return "checksum_mismatch";
    case UpdateFailure::InvalidPackage: return "invalid_package";
    case UpdateFailure::SignatureInvalid: return "signature_invalid";
    case UpdateFailure::InstallFailed: return "install_failed";
    case UpdateFailure::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new reason lacks its text.
  return "install_failed";
}

void install_update_state(StateRegistry& states) { states.emplace<DesktopUpdateState>(); }

}  // namespace qiv
