#pragma once
// The updater's records: its status, the offered build and the managed state the check, the
// download and the install share. Low, so the check's pure rules can name the offer.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace qiv {

class StateRegistry;

// Why a check, a download or an install failed; the status carries it to the toolbar.
enum class UpdateFailure : uint8_t {
  CheckFailed,
  InvalidResponse,
  DownloadFailed,
  StorageFailed,
  NotWritable,
  ChecksumMismatch,
  InvalidPackage,
  SignatureInvalid,
  InstallFailed,
  // Inside the download only: a cancel returns the status to available with no code.
  Cancelled,
};

// The code the toolbar receives ("check_failed", "signature_invalid", ...).
std::string_view update_failure_text(UpdateFailure failure);

enum class UpdateStatusKind : uint8_t {
  Idle,
  Checking,
  UpToDate,
  Available,
  Downloading,
  Installing,
  Restarting,
  Opened,
  Failed,
};

struct UpdateStatus {
  UpdateStatusKind kind = UpdateStatusKind::Idle;
  std::optional<UpdateFailure> error;  // when failed
};

struct UpdateOffer {
  std::string version;
  std::string file;
  std::string download_url;
  std::string sha256;
  uint64_t size = 0;
  std::string notes;
  bool mandatory = false;
};

struct UpdateRecord {
  std::optional<uint64_t> checked_at_ms;
  UpdateStatus status;
  std::optional<UpdateOffer> offer;
  uint64_t received = 0;
};

struct DesktopUpdateState {
  Guarded<UpdateRecord> record;
  std::atomic<bool> busy{false};
  std::atomic<bool> cancel_requested{false};
};

// Registers the updater's state at start-up.
void install_update_state(StateRegistry& states);

}  // namespace qiv
