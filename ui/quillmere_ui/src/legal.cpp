/*
 * Splits a notices text into package-and-licence entries and keeps a process-wide list of
 * producers. Each read of the registry calls every producer again and joins their entries in
 * registration order. The native library's producer reads the notices from a Qt resource and can
 * be registered once.
 */
#include "legal.hpp"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <functional>

namespace quillmere_ui {

std::vector<LicenceEntry> parse_licence_notices(const QString& notices) {
  static const QString kSeparator = QStringLiteral("\n\n=====\n\n");
  // The pattern is anchored to the whole chunk. The lazy group 1 takes the package lines up to the
  // first empty line, and group 2 takes everything after it, so the licence text may itself hold
  // empty lines.
  static const QRegularExpression kEntry(QStringLiteral("\\A(?:PACKAGES:\\n([\\s\\S]*?)\\n\\n([\\s\\S]*))\\z"));
  std::vector<LicenceEntry> entries;
  const QStringList chunks = notices.split(kSeparator);
  // The first chunk is the file's header.
  for (qsizetype i = 1; i < chunks.size(); ++i) {
    const auto match = kEntry.match(chunks[i]);
    if (!match.hasMatch()) continue;
    LicenceEntry entry;
    for (QString line : match.captured(1).split(QLatin1Char('\n'))) {
      // Cuts from " (" onward, so "libfoo (1.2-3)" keeps "libfoo", and " (9)" trims to empty and
      // is dropped.
      const auto version = line.indexOf(QStringLiteral(" ("));
      if (version >= 0) line.truncate(version);
      line = line.trimmed();
      if (!line.isEmpty()) entry.packages.push_back(line);
    }
    entry.text = match.captured(2);
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

using Producer = std::function<std::vector<LicenceEntry>()>;

std::vector<Producer>& producers() {
  // A function-local static exists on first use, whatever order static initialisation takes.
  static std::vector<Producer> instance;
  return instance;
}

std::vector<LicenceEntry> core_licences() {
  QFile file(kCoreLicencesResource);
  if (!file.open(QIODevice::ReadOnly)) {
    qDebug().noquote() << "the native library's licence notices are missing:" << file.errorString();
    return {};
  }
  return parse_licence_notices(QString::fromUtf8(file.readAll()));
}

}  // namespace

void registerCoreThirdPartyLicenses() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  producers().push_back(core_licences);
}

std::vector<LicenceEntry> registered_licences() {
  std::vector<LicenceEntry> all;
  for (const auto& produce : producers()) {
    // Nothing is cached here, so the core producer reopens and reparses the resource on every
    // read.
    auto entries = produce();
    all.insert(all.end(), entries.begin(), entries.end());
  }
  return all;
}

int registered_producers() { return static_cast<int>(producers().size()); }

}  // namespace quillmere_ui
