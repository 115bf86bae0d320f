/*
 * Keeps two plain-text lists in files under an optional folder: trusted device ids and trusted
 * account emails. Without a folder, every read is empty and every change does nothing. Every read
 * parses the file again under the mutex. Each add reads the list, returns early on a duplicate,
 * appends the entry and rewrites the whole file. match checks the account list before the device
 * list. clear_for_logout removes the signed-out account and deletes the device list.
 */
#include "quillmere_host_core/api/trust_store.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quillmere_base/ascii.hpp"
#include "quillmere_base/files.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/paths.hpp"
#include "quillmere_base/utf8.hpp"

namespace quillmere_host_core::api::session_approval {
namespace fs = std::filesystem;

namespace {

const quillmere_base::log::Logger log{"quillmere_host_core::api::session_approval"};

constexpr std::string_view kDevicesFile = "trusted_devices";
constexpr std::string_view kAccountsFile = "trusted_accounts";

// The file's trimmed lines; none of them when it is missing, unreadable or not UTF-8.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as an empty list, so the first add creates the file.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  const std::string contents = std::move(text).str();
  // The whole file counts as empty when any byte sequence is not valid UTF-8.
  if (!quillmere_base::utf8::valid(contents)) return {};

  std::vector<std::string> lines;
  std::string_view rest = contents;
  // "a\nb\n" splits into "a" and "b" with no empty last entry, because the loop stops once rest is
  // empty. A blank line in the middle stays an empty entry until parsing.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // When there is no newline, the last line is taken whole and the loop ends.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    lines.emplace_back(quillmere_base::utf8::trim(line));  // also drops a CR before the LF
  }
  return lines;
}

// Replaces the file with `entries`, one per line, through a private temp file
// renamed into place: a crash or a concurrent reader sees the old list or the
// new one, and who the user trusts is nobody else's business on a shared machine.
std::optional<std::string> write_list(const fs::path& path, const std::vector<std::string>& entries) {
  std::string text;
  // Every entry ends with a newline, so read_lines splits the text back into the same entries.
  for (const auto& entry : entries) text += entry + '\n';
  return quillmere_base::files::replace_private(path, text);
}

std::vector<Uuid> parse_devices(const std::vector<std::string>& lines) {
  std::vector<Uuid> devices;
  for (const auto& line : lines) {
    // Lines that do not parse as a UUID are skipped, so a later rewrite from this list leaves them
    // out.
    if (auto id = Uuid::parse(line)) devices.push_back(*id);
  }
  return devices;
}

std::vector<std::string> parse_accounts(const std::vector<std::string>& lines) {
  std::vector<std::string> accounts;
  for (const auto& line : lines) {
    // Blank lines give no account. Every stored email is normalized, so `find` compares normalized
    // forms.
    if (auto email = normalize_account(line)) accounts.push_back(std::move(*email));
  }
  return accounts;
}

}  // namespace

std::string_view to_string(TrustMatch match) { return match == TrustMatch::Account ? "Account" : "Device"; }

std::optional<std::string> normalize_account(std::string_view email) {
  const auto trimmed = quillmere_base::utf8::trim(email);
  if (trimmed.empty()) return std::nullopt;
  return quillmere_base::ascii::to_lower(trimmed);
}

TrustStores::TrustStores(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

TrustStores TrustStores::default_stores() { return TrustStores(quillmere_base::paths::data_dir()); }

std::optional<fs::path> TrustStores::devices_path() const {
  if (!folder_) return std::nullopt;
  return *folder_ / kDevicesFile;
}

std::optional<fs::path> TrustStores::accounts_path() const {
  if (!folder_) return std::nullopt;
  return *folder_ / kAccountsFile;
}

// The path depends only on folder_, which is set at construction, so it is computed before taking
// the lock.
std::vector<Uuid> TrustStores::devices() const {
  const auto path = devices_path();
  if (!path) return {};
  std::lock_guard lock(mutex_);
  return parse_devices(read_lines(*path));
}

std::vector<std::string> TrustStores::accounts() const {
  const auto path = accounts_path();
  if (!path) return {};
  std::lock_guard lock(mutex_);
  return parse_accounts(read_lines(*path));
}

std::optional<TrustMatch> TrustStores::match(const std::optional<std::string>& signed_in_email,
                                             const Uuid& device) const {
  // An email that is empty after trimming skips the account check, and only the device list is
  // consulted.
  if (auto email = signed_in_email ? normalize_account(*signed_in_email) : std::nullopt) {
    // accounts() and devices() each take the lock on their own, so the two lists are read as two
    // separate snapshots.
    const auto listed = accounts();
    if (std::ranges::find(listed, *email) != listed.end()) return TrustMatch::Account;
  }
  const auto listed = devices();
  if (std::ranges::find(listed, device) != listed.end()) return TrustMatch::Device;
  return std::nullopt;
}

void TrustStores::add_device(const Uuid& device) {
  const auto path = devices_path();
  if (!path) return;
  std::lock_guard lock(mutex_);
  auto listed = parse_devices(read_lines(*path));
  // A device already listed causes neither a write nor a log line.
  if (std::ranges::find(listed, device) != listed.end()) return;
  listed.push_back(device);
  std::vector<std::string> entries;
  for (const auto& id : listed) entries.push_back(id.to_string());
  // write_list returns the error text, or nothing on success.
  if (auto error = write_list(*path, entries)) {
    log.warn("could not save trusted device {}: {}", device.to_string(), *error);
  } else {
    log.info("device {} trusted for future sessions", device.to_string());
  }
}

void TrustStores::add_account(std::string_view email) {
  const auto path = accounts_path();
  const auto account = normalize_account(email);
  // A blank email is never stored.
  if (!path || !account) return;
  std::lock_guard lock(mutex_);
  auto listed = parse_accounts(read_lines(*path));
  if (std::ranges::find(listed, *account) != listed.end()) return;
  listed.push_back(*account);
  if (auto error = write_list(*path, listed)) {
    log.warn("could not save trusted account {}: {}", *account, *error);
  } else {
    log.info("account {} trusted for future sessions", *account);
  }
}

void TrustStores::clear_for_logout(const std::optional<std::string>& email) {
  if (!folder_) return;
  std::lock_guard lock(mutex_);
  if (auto account = email ? normalize_account(*email) : std::nullopt) {
    // folder_ was checked above, so accounts_path has a value here.
    const auto path = *accounts_path();
    auto listed = parse_accounts(read_lines(path));
    std::erase(listed, *account);
    // Removing the last account deletes the file instead of leaving it empty; a failure to remove
    // it is ignored.
    if (!listed.empty()) {
      if (auto error = write_list(path, listed)) log.warn("could not update trusted accounts after logout: {}", *error);
    } else {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
  std::error_code ec;
  // Whatever email is given, every logout deletes the device list.
  fs::remove(*devices_path(), ec);  // a missing file is no failure
  if (ec) log.warn("could not clear trusted devices: {}", ec.message());
}

}  // namespace quillmere_host_core::api::session_approval
