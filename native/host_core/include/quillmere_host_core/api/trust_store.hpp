#pragma once
// Whom the local user has approved: the trusted devices (ids of viewer
// devices) and the trusted accounts (the host's own signed-in e-mails), two
// text files of one entry per line under the data folder. A later session
// request from a trusted device, or while a trusted account is signed in, is
// approved without a prompt.
//
// Threads: any thread. Every operation reads the file afresh; one mutex per
// store covers each read-modify-write of both files, so an add racing a
// sign-out neither loses an entry nor brings a removed one back. A file is
// replaced whole (temp file, fsync, rename) and readable by its owner only.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_identity/uuid.hpp"

namespace quillmere_host_core::api::session_approval {

using quillmere_identity::Uuid;

enum class TrustMatch { Account, Device };
std::string_view to_string(TrustMatch match);  // "Account", "Device"

// Trimmed of Unicode white space, ASCII letters lower-cased; none when nothing remains.
std::optional<std::string> normalize_account(std::string_view email);

class TrustStores {
 public:
  // `folder` holds trusted_devices and trusted_accounts; none (HOME unset)
  // makes every read empty and every write a no-op.
  explicit TrustStores(std::optional<std::filesystem::path> folder);
  // The data folder's quillmere/ (from XDG_DATA_HOME or HOME).
  static TrustStores default_stores();

  std::optional<std::filesystem::path> devices_path() const;
  std::optional<std::filesystem::path> accounts_path() const;

  // Entries in file order; a missing, unreadable or non-UTF-8 file is empty.
  std::vector<Uuid> devices() const;
  std::vector<std::string> accounts() const;

  // Which list trusts this request: the signed-in account first, then the device.
  std::optional<TrustMatch> match(const std::optional<std::string>& signed_in_email, const Uuid& device) const;

  // Appends the entry unless listed already; failures are logged, not returned.
  void add_device(const Uuid& device);
  void add_account(std::string_view email);

  // Sign-out: the account leaves the accounts list (the file goes when it is
  // the last one) and the whole devices list is deleted.
  void clear_for_logout(const std::optional<std::string>& email);

 private:
  std::optional<std::filesystem::path> folder_;
  mutable std::mutex mutex_;
};

}  // namespace quillmere_host_core::api::session_approval
