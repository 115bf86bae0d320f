/*
 * Keeps the settings either in a QSettings INI file or, when constructed with an empty path, in
 * the QVariantMap memory_. Each method chooses by whether file_ is set. In memory a group is one
 * map value stored under its key plus a trailing '/', so a plain value and a group of the same
 * name do not overwrite each other.
 */
#include "settings.hpp"

#include "quillmere_base/paths.hpp"

namespace quillmere_shell {

std::unique_ptr<Settings> Settings::open_default() {
  const auto dir = quillmere_base::paths::config_dir();
  // With no config folder the path is empty, which gives the memory-only mode.
  return std::make_unique<Settings>(dir ? QString::fromStdString((*dir / "host.conf").string()) : QString());
}

Settings::Settings(const QString& path) {
  if (!path.isEmpty()) file_ = std::make_unique<QSettings>(path, QSettings::IniFormat);
}

bool Settings::contains(const QString& key) const { return file_ ? file_->contains(key) : memory_.contains(key); }

QVariant Settings::value(const QString& key) const { return file_ ? file_->value(key) : memory_.value(key); }

void Settings::set_value(const QString& key, const QVariant& value) {
  if (file_) {
    file_->setValue(key, value);
  } else {
    memory_.insert(key, value);
  }
}

void Settings::remove(const QString& key) {
  if (file_) {
    file_->remove(key);
  } else {
    memory_.remove(key);
    // The group form is removed as well, matching the file case, where removing a key also drops
    // its child keys.
    memory_.remove(key + '/');
  }
}

QVariantMap Settings::group(const QString& key) const {
  if (!file_) return memory_.value(key + '/').toMap();
  QVariantMap out;
  file_->beginGroup(key);
  // childKeys lists only the group's direct keys, so nested subgroups are not copied into the map.
  for (const QString& name : file_->childKeys()) out.insert(name, file_->value(name));
  file_->endGroup();
  return out;
}

void Settings::set_group(const QString& key, const QVariantMap& values) {
  if (!file_) {
    if (values.isEmpty()) {
      memory_.remove(key + '/');
    } else {
      memory_.insert(key + '/', values);
    }
    return;
  }
  // The old group is cleared first, so keys missing from `values` disappear and the call replaces
  // rather than merges.
  file_->remove(key);
  if (values.isEmpty()) return;
  file_->beginGroup(key);
  for (auto it = values.begin(); it != values.end(); ++it) file_->setValue(it.key(), it.value());
  file_->endGroup();
}

void Settings::sync() {
  if (file_) file_->sync();
}

}  // namespace quillmere_shell
