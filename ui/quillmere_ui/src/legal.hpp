#pragma once
// The open-source licence notices of the native library's packages. The
// notices file is made at build time from the Debian copyright files of the
// linked libraries: a header, then entries separated by "\n\n=====\n\n", each
// "PACKAGES:\n" + one package per line (name, then " (" and its version) +
// an empty line + the licence text.
//
// Threads: the UI's event loop only.
#include <QString>
#include <QStringList>

#include <vector>

namespace quillmere_ui {

struct LicenceEntry {
  QStringList packages;
  QString text;
  bool operator==(const LicenceEntry&) const = default;
};

// The entries of a notices file; chunks that do not have the entry's layout are skipped.
std::vector<LicenceEntry> parse_licence_notices(const QString& notices);

// The resource the kit ships the notices in.
inline const QString kCoreLicencesResource = QStringLiteral(":/quillmere_ui/licenses/core_third_party.txt");

// Adds the native library's notices to the app's licence registry; a second call does nothing.
void registerCoreThirdPartyLicenses();

// The registry: every producer's entries, read afresh.
std::vector<LicenceEntry> registered_licences();
int registered_producers();

}  // namespace quillmere_ui
